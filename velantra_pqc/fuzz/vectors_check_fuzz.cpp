// Fuzzes the known-answer checker on arbitrary files: reading records and checking them must
// count every record as passed or failed, never crash, whatever the text holds.

#include <sstream>
#include <string>

#include "vectors.hpp"
#include "velantra_testing/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  const auto records = velantra_pqc::vectors::read_records(in, "fuzz.rsp");
  std::ostringstream failures;
  const auto totals = velantra_pqc::vectors::check_records(records, failures);
  velantra_testing::fuzz::require(totals.passed + totals.failed == records.size(),
                                  "a record neither passed nor failed");
  return 0;
}
