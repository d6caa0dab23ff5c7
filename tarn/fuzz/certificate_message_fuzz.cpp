// Fuzzes the CertificateMessage decoder: arbitrary bytes from the peer must decode or fail cleanly.

#include "fuzz_support.hpp"
#include "tarn/core/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tarn::fuzz::check_message<tarn::core::CertificateMessage>(data, size);
}
