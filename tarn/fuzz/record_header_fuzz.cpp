// Fuzzes the record header decoder and the receiver's size check.

#include <algorithm>

#include "fuzz_support.hpp"
#include "tarn/record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tarn::ByteView input(data, size);
  const auto header = tarn::RecordHeader::from_bytes(input);
  const auto incoming = tarn::parse_incoming_header(input);
  if (!header) {
    // The receiver may be stricter than the decoder but not looser, so a header refused there must
    // be refused here too.
    if (incoming) tarn::fuzz::fail("the receiver accepted a header the decoder refused");
    return 0;
  }
  const tarn::RecordHeaderBytes again = header->to_bytes();
  // Only the header's own bytes are compared; input after them is ignored.
  if (!std::equal(again.begin(), again.end(), input.begin()))
    tarn::fuzz::fail("header does not re-encode exactly");
  // Checks both directions: a length of exactly kMaxRecordPayload must pass and one more must
  // fail.
  if (incoming.has_value() != (header->length <= tarn::kMaxRecordPayload)) {
    tarn::fuzz::fail("the receiver's size limit is wrong");
  }
  return 0;
}
