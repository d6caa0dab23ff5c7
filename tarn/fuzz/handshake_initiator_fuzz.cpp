// Fuzzes the initiator's handshake: the fuzzer's bytes are everything the responder sends
// (ServerHello, Certificate, KeyExchange and Finished records on the wire, headers included),
// read by a client whose clock is fixed within the seed certificate's validity. No input may
// complete the handshake; see handshake_driver.hpp.

#include "handshake_driver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarn::fuzz::run_against(tarn::core::Handshake::initiator(tarn::fuzz::fuzz_random()), {data, size});
  return 0;
}
