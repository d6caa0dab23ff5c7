/*
 * Checks the challenge and proof exchange at two levels. The first tests call the frame builders,
 * the readers and the digest function directly and pin their bytes. The later ones run a Client
 * over an in-memory connection: relay_sends queues frames in a shared Wire, the test calls recv so
 * that the client reads them, and the frames and digests that result are compared. Receiving on an
 * empty Wire blocks until it is closed, so a test that reads to the end closes it with the last
 * frame.
 */
#include "brisel/proof.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "brisel/client.hpp"
#include "velantra_pqc/secure.hpp"

namespace brisel {
namespace {

using namespace std::chrono_literals;

Bytes text_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

Bytes join(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t value) {
  std::array<std::uint8_t, N> out;
  out.fill(value);
  return out;
}

// A payload is the label followed directly by its fields, with no length or separator: 19 + 32 =
// 51 bytes for a challenge, 15 + 32 + 64 = 111 for a proof. Comparing with bytes joined by hand
// catches a mistake that builder and reader share.
TEST(ProofFrames, carry_the_labels_and_fields_in_a_type_8_frame) {
  const ChallengeNonce nonce = filled<32>(0xA5);
  const Frame challenge = challenge_frame(nonce);
  EXPECT_EQ(challenge.frame_type, 8);
  EXPECT_EQ(challenge.flags, 0);
  EXPECT_EQ(challenge.trailer, Trailer{});
  EXPECT_EQ(challenge.payload, join({text_bytes("kelvor-challenge-v1"), nonce}));
  EXPECT_EQ(read_challenge(challenge.payload), nonce);

  const IdentityProof proof{filled<32>(0x11), filled<64>(0x22)};
  const Frame answer = proof_frame(proof);
  EXPECT_EQ(answer.frame_type, 8);
  EXPECT_EQ(answer.payload, join({text_bytes("kelvor-proof-v1"), proof.identity, proof.signature}));
  const ReadProof read = read_proof(answer.payload);
  EXPECT_EQ(read.kind, ProofPayload::Proof);
  EXPECT_EQ(read.proof, proof);
}

TEST(ProofFrames, readers_take_only_exact_payloads) {
  const Bytes nonce(32, 7);
  const Bytes signed_part(96, 9);
  // Each payload goes through both readers, so a challenge must not pass as a proof, nor a proof
  // as a challenge. The full proof label separates the two failures: with it, a wrong length is
  // Malformed; without it, as with the 14-byte cut label, the payload is NotAProof.
  struct Row {
    const char* what;
    Bytes payload;
    bool challenge;
    ProofPayload proof;
  };
  const Row rows[] = {
      {"empty", {}, false, ProofPayload::NotAProof},
      {"challenge", join({text_bytes("kelvor-challenge-v1"), nonce}), true, ProofPayload::NotAProof},
      {"challenge one byte short", join({text_bytes("kelvor-challenge-v1"), ByteView(nonce).first(31)}), false,
       ProofPayload::NotAProof},
      {"challenge one byte long", join({text_bytes("kelvor-challenge-v1"), nonce, Bytes{0}}), false,
       ProofPayload::NotAProof},
      {"other label", join({text_bytes("kelvor-challenge-v2"), nonce}), false, ProofPayload::NotAProof},
      {"label alone", text_bytes("kelvor-proof-v1"), false, ProofPayload::Malformed},
      {"proof one byte short", join({text_bytes("kelvor-proof-v1"), ByteView(signed_part).first(95)}), false,
       ProofPayload::Malformed},
      {"proof one byte long", join({text_bytes("kelvor-proof-v1"), signed_part, Bytes{0}}), false,
       ProofPayload::Malformed},
      {"proof", join({text_bytes("kelvor-proof-v1"), signed_part}), false, ProofPayload::Proof},
      {"label cut short", text_bytes("kelvor-proof-v"), false, ProofPayload::NotAProof},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(read_challenge(row.payload).has_value(), row.challenge);
    EXPECT_EQ(read_proof(row.payload).kind, row.proof);
  }
}

// Fixed digests make a change of label or field order fail here. The client test below gets its
// expected value from proof_digest itself and would not notice.
TEST(ProofDigest, is_sha256_of_label_nonce_identity_and_binding) {
  // Expected values computed independently: SHA-256 over the concatenated fields.
  const ChallengeNonce nonce = filled<32>(1);
  const Identity identity = filled<32>(2);
  const Bytes binding(48, 3);
  EXPECT_EQ(velantra_pqc::to_hex(proof_digest(nonce, identity, {})),
            "e8d9668a34e9fbbd443240363308606357455450a2371ea8209efabf058dbd02");
  EXPECT_EQ(velantra_pqc::to_hex(proof_digest(nonce, identity, binding)),
            "353343d69e024f681088a7332ab9507ab4b1e6aaabc51cc37d26225e97ed96c7");
}

// An in-memory connection: frames the relay side queued for the client, frames the client
// sent, and the channel binding the reader reports.
struct Wire {
  // Guards the members below, since a test may call recv on a second thread.
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<Frame> to_client;
  bool closed = false;
  std::vector<Frame> from_client;
};

class WireTransport final : public Transport {
 public:
  WireTransport(std::shared_ptr<Wire> wire, Bytes binding) : wire_(std::move(wire)), binding_(std::move(binding)) {}
  Result<void> send_frame(const Frame& frame) override {
    std::lock_guard lock(wire_->mutex);
    wire_->from_client.push_back(frame);
    return {};
  }
  Result<Frame> recv_frame() override {
    std::unique_lock lock(wire_->mutex);
    wire_->arrived.wait(lock, [&] { return wire_->closed || !wire_->to_client.empty(); });
    // Testing for an empty queue rather than for closed delivers the frames queued before the end
    // first.
    if (wire_->to_client.empty()) return io_error(IoErrorKind::UnexpectedEof, "closed");
    Frame f = std::move(wire_->to_client.front());
    wire_->to_client.pop_front();
    return f;
  }
  Result<void> close() override { return {}; }
  TransportInfo info() const override { return {}; }
  Bytes channel_binding() const override { return binding_; }

 private:
  std::shared_ptr<Wire> wire_;
  Bytes binding_;
};

struct SignedDigests {
  std::mutex mutex;
  std::vector<ProofDigest> seen;
};

class ClientChallenge : public ::testing::Test {
 protected:
  // Both transports share the Wire that wire_ points to at this moment, so a test that replaces
  // wire_ has to do so before this call.
  std::shared_ptr<Client> client(Bytes binding, ProofSigner signer) {
    return std::make_shared<Client>(identity_, std::make_unique<WireTransport>(wire_, binding),
                                    std::make_unique<WireTransport>(wire_, binding), std::move(signer));
  }
  // The closure holds its own shared_ptr to the digests, so they live as long as the signer does.
  // The 64-byte signature is just the 32-byte digest written twice, which lets a test read from it
  // what was signed.
  ProofSigner recording_signer() {
    return [digests = digests_](const ProofDigest& digest) -> std::optional<ProofSignature> {
      std::lock_guard lock(digests->mutex);
      digests->seen.push_back(digest);
      ProofSignature signature;
      std::copy_n(digest.begin(), 32, signature.begin());
      std::copy_n(digest.begin(), 32, signature.begin() + 32);
      return signature;
    };
  }
  // The frame and the closed flag change under one lock, so a reader never sees the end without
  // the frame before it. Each call overwrites closed, so the closing call has to come last.
  void relay_sends(Frame frame, bool then_close = false) {
    {
      std::lock_guard lock(wire_->mutex);
      wire_->to_client.push_back(std::move(frame));
      wire_->closed = then_close;
    }
    wire_->arrived.notify_all();
  }
  std::vector<Frame> sent() {
    std::lock_guard lock(wire_->mutex);
    return wire_->from_client;
  }

  const Identity identity_ = filled<32>(0x42);
  std::shared_ptr<Wire> wire_ = std::make_shared<Wire>();
  std::shared_ptr<SignedDigests> digests_ = std::make_shared<SignedDigests>();
};

TEST_F(ClientChallenge, answers_the_first_challenge_with_the_bound_digest_and_nothing_more) {
  const Bytes binding(48, 0x5C);
  auto c = client(binding, recording_signer());
  const ChallengeNonce first = filled<32>(1);
  relay_sends(challenge_frame(first));
  relay_sends(challenge_frame(filled<32>(2)));  // a second challenge is not signed
  relay_sends(msg_frame("general", text_bytes("hi")), true);
  auto event = c->recv();
  ASSERT_TRUE(event);
  EXPECT_TRUE(std::holds_alternative<Event::Message>(event->value));
  // The message was queued behind both challenges, so they have been handled once recv returns it,
  // and a wait of 0ms is enough.
  EXPECT_EQ(c->wait_for_challenge(0ms), ChallengeState::Answered);

  const ProofDigest expected = proof_digest(first, identity_, binding);
  ASSERT_EQ(digests_->seen.size(), 1u);
  EXPECT_EQ(digests_->seen[0], expected);
  const auto frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  const ReadProof proof = read_proof(frames[0].payload);
  ASSERT_EQ(proof.kind, ProofPayload::Proof);
  EXPECT_EQ(proof.proof.identity, identity_);
  // The first 32 signature bytes are where recording_signer puts the digest.
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), proof.proof.signature.begin()));
}

TEST_F(ClientChallenge, reports_what_became_of_the_challenge) {
  struct Row {
    const char* what;
    bool has_signer;
    bool signer_fails;
    bool challenge_sent;
    ChallengeState expected;
  };
  const Row rows[] = {
      {"no signer", false, false, true, ChallengeState::Unanswered},
      {"signer fails", true, true, true, ChallengeState::Unanswered},
      {"connection ends first", true, false, false, ChallengeState::Ended},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The previous row left its Wire closed and with its sent frames recorded, so each row needs a
    // fresh one.
    wire_ = std::make_shared<Wire>();
    ProofSigner signer;
    if (row.has_signer) {
      signer = row.signer_fails ? ProofSigner([](const ProofDigest&) { return std::optional<ProofSignature>(); })
                                : recording_signer();
    }
    auto c = client({}, signer);
    EXPECT_EQ(c->challenge_state(), ChallengeState::Waiting);
    if (row.challenge_sent) relay_sends(challenge_frame(filled<32>(9)));
    relay_sends(ping_frame(), true);
    (void)c->recv();  // the ping
    (void)c->recv();  // the end
    EXPECT_EQ(c->wait_for_challenge(0ms), row.expected);
    // Looks for type 8 instead of an empty list, so other frames the client may send do not
    // matter.
    for (const Frame& f : sent()) EXPECT_NE(f.frame_type, 8);
  }
}

TEST_F(ClientChallenge, wait_gives_up_after_its_timeout_when_no_challenge_comes) {
  auto c = client({}, recording_signer());
  EXPECT_EQ(c->wait_for_challenge(20ms), ChallengeState::Waiting);
  std::thread reader([&] { (void)c->recv(); });
  // Closing along with the challenge lets recv return after it has been handled; otherwise the
  // join below would hang.
  relay_sends(challenge_frame(filled<32>(3)), true);
  // An EXPECT, not an ASSERT: returning early would destroy a joinable thread, which terminates
  // the process.
  EXPECT_EQ(c->wait_for_challenge(10s), ChallengeState::Answered);
  reader.join();
}

}  // namespace
}  // namespace brisel
