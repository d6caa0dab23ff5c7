// What signing costs per message: the writer's side (digest, BIP-340 signature, and for a
// direct message sealing the signature to the recipient) and the reader's (checking it), beside
// the receive path of an unsigned message, which is what a signed one adds to.
//
//   kelvor-message-signature-bench [--benchmark_...]

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "brisel/message_signature.hpp"
#include "kelvor/connection.hpp"
#include "kelvor/direct.hpp"
#include "kelvor/identity.hpp"
#include "kelvor/message_check.hpp"
#include "velantra_pqc/kem.hpp"

namespace kelvor {
namespace {

// Four benchmarks share one Setup, whose keys, sealed body and message id 1 stay fixed for the
// run. The signing loops build, sign and frame a message in every iteration; the receive loops
// prepare one event beforehand and time message_from_event on it. A step that fails, or a line
// with an unexpected signature state, ends the process through fail, so a loop can't go on timing
// work that went wrong.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "message signature bench: %s\n", what);
  std::abort();
}

// A typical chat line.
const brisel::Bytes kBody(100, 'x');

struct Setup {
  std::unique_ptr<IdentityKey> writer = IdentityKey::make();
  brisel::Identity reader = make_identity();
  brisel::Bytes kem_public;
  brisel::Bytes kem_secret;
  brisel::Bytes sealed_body;

  Setup() {
    auto pair = velantra_pqc::kem::keypair(velantra_pqc::KemLevel::MlKem1024);
    if (!pair) fail("ML-KEM key pair");
    kem_public = pair->public_key.bytes;
    kem_secret.assign(pair->secret_key.bytes().begin(), pair->secret_key.bytes().end());
    // Sealed once here, so the direct benchmarks don't time the sealing of the body;
    // BM_SignDirectMessage times only that of the signature.
    auto body = seal_direct_payload(std::string(kBody.begin(), kBody.end()), kem_public);
    if (!body) fail("sealing the body");
    sealed_body = std::move(*body);
  }
  [[nodiscard]] brisel::SignedMessage channel() const {
    return {.direct = false,
            .channel = "kelvor",
            .recipient = {},
            .writer = writer->identity(),
            .id = brisel::MessageId{1},
            .body = kBody};
  }
  // The body is the sealed bytes, not the text: BM_ReceiveDirectMessage puts the same bytes in its
  // event, and the signature has to cover what the reader receives.
  [[nodiscard]] brisel::SignedMessage direct() const {
    return {.direct = true,
            .channel = {},
            .recipient = reader,
            .writer = writer->identity(),
            .id = brisel::MessageId{1},
            .body = sealed_body};
  }
  [[nodiscard]] brisel::MessageSignature signature(const brisel::SignedMessage& m) const {
    // The digest is computed anew on every call, so the signing loops pay for it as well as for
    // the signature.
    const auto signed_digest = writer->sign(brisel::message_digest(m));
    if (!signed_digest) fail("signing");
    return {.writer = m.writer, .id = m.id, .signature = *signed_digest};
  }
};

const Setup& setup() {
  // Built on the first call and then reused. Each benchmark calls setup() before its loop, which
  // keeps key generation out of the timings.
  static const Setup s;
  return s;
}

void BM_SignChannelMessage(benchmark::State& state) {
  const Setup& s = setup();
  for (auto _ : state) {
    const brisel::Frame frame = brisel::signature_frame(s.signature(s.channel()));
    benchmark::DoNotOptimize(frame.payload.data());
  }
}
BENCHMARK(BM_SignChannelMessage);

void BM_SignDirectMessage(benchmark::State& state) {
  const Setup& s = setup();
  for (auto _ : state) {
    auto sealed = brisel::seal_signature(s.signature(s.direct()), s.kem_public);
    if (!sealed) fail("sealing the signature");
    const brisel::Frame frame = brisel::signature_frame(*sealed);
    benchmark::DoNotOptimize(frame.payload.data());
  }
}
BENCHMARK(BM_SignDirectMessage);

// The reader's side, from the event recv gives to the chat line shown: unsigned, then signed.
void BM_ReceiveChannelMessage(benchmark::State& state) {
  const Setup& s = setup();
  // Channel, body, writer and id must equal those in channel(), or the signature made over that
  // message would not match this event.
  brisel::Event::Message message{"kelvor", kBody, s.writer->identity(),
                                 brisel::DeliveredAt{{1, 1}, false, brisel::MessageId{1}, 0}};
  if (state.range(0) != 0) message.signature = s.signature(s.channel());
  const brisel::Event event{message};
  for (auto _ : state) {
    auto line = message_from_event(event, s.kem_secret, s.reader);
    // Argument 0 must give NotSigned and 1 Signed; any other outcome aborts instead of being timed
    // as a valid receive.
    if (!line ||
        line->signature != (state.range(0) != 0 ? SignatureState::Signed : SignatureState::NotSigned))
      fail("channel check");
    benchmark::DoNotOptimize(line->text.data());
  }
}
// Runs twice, as signed:0 and signed:1; the difference between the two is the cost of checking the
// signature.
BENCHMARK(BM_ReceiveChannelMessage)->ArgName("signed")->Arg(0)->Arg(1);

void BM_ReceiveDirectMessage(benchmark::State& state) {
  const Setup& s = setup();
  brisel::Event::Dm dm{s.writer->identity(), s.sealed_body,
                       brisel::DeliveredAt{{1, 1}, false, brisel::MessageId{1}, 0}};
  if (state.range(0) != 0) {
    // Sealed to the public half of kem_secret, so the signed run also pays for opening the
    // signature before checking it.
    auto sealed = brisel::seal_signature(s.signature(s.direct()), s.kem_public);
    if (!sealed) fail("sealing the signature");
    dm.signature = *sealed;
  }
  const brisel::Event event{dm};
  for (auto _ : state) {
    auto line = message_from_event(event, s.kem_secret, s.reader);
    if (!line ||
        line->signature != (state.range(0) != 0 ? SignatureState::Signed : SignatureState::NotSigned))
      fail("direct check");
    benchmark::DoNotOptimize(line->text.data());
  }
}
BENCHMARK(BM_ReceiveDirectMessage)->ArgName("signed")->Arg(0)->Arg(1);

}  // namespace
}  // namespace kelvor

BENCHMARK_MAIN();
