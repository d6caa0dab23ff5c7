// Fuzzes the responder's handshake: the fuzzer's bytes are everything the initiator sends
// (ClientHello, KeyExchange and Finished records on the wire, headers included). No input
// may complete the handshake; see handshake_driver.hpp.

#include <velantra_pqc/sign.hpp>

#include "handshake_driver.hpp"
#include "tarn/core/signing_identity.hpp"

namespace {

// One key pair and certificate for the whole run: making a Falcon key pair per input would
// leave the fuzzer little time for anything else. Each run gets its own copy, which the
// handshake wipes as it would a pool's identity.
const tarn::core::SigningIdentity& prototype() {
  static const tarn::core::SigningIdentity identity = [] {
    auto made = tarn::core::make_signing_identity([] { return tarn::fuzz::kFuzzNow; });
    if (!made) tarn::fuzz::handshake_check_failed("no signing identity for the responder");
    return std::move(*made);
  }();
  return identity;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tarn::core::SigningIdentity& base = prototype();
  tarn::fuzz::run_against(
      tarn::core::Handshake::responder(tarn::fuzz::fuzz_random()), {data, size},
      tarn::core::SigningIdentity(velantra_pqc::SignKeypair(base.keypair()), base.certificate()));
  return 0;
}
