#pragma once

// Identity proofs on the relay's side. Every new connection is sent a challenge of 32 fresh
// random bytes; a client that answers with a valid BIP-340 signature by an identity's key
// holds that identity for as long as the connection lives. What that holding allows and
// refuses is decided here, from values alone, so every rule is testable without a socket; the
// registry keeps who holds what, and the session carries the decisions out.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "brisel/frame.hpp"
#include "brisel/proof.hpp"
#include "kelvor_relay/options.hpp"

namespace kelvor_relay {

using brisel::ByteView;
using brisel::Identity;

// verify_signature: whether signature is a valid BIP-340 signature of the 32-byte digest by
// the x-only public key. A key that is not on the curve is simply not valid.
[[nodiscard]] bool verify_signature(const Identity& key, const brisel::ProofDigest& digest,
                                    const brisel::ProofSignature& signature) noexcept;

// Everything the relay refuses for the sake of identities, one counter each.
enum class Refusal : std::size_t {
  ProofMalformed,           // a proof payload of the wrong length
  ProofBadSignature,        // the signature does not verify (wrong key, challenge or connection)
  ProofRepeated,            // a second proof on one connection: only one is ever verified
  ProofLate,                // a proof after the connection's time to answer ran out
  ProofTimeout,             // no proof in time
  KeyNotProven,             // required mode: key announced for an identity not proven here
  KeyProvenByAnother,       // key announced for an identity another connection proved
  InboxNotProven,           // required mode: inbox subscription without its proof
  InboxProvenByAnother,     // inbox of an identity another connection proved
  DmNotProven,              // required mode: direct message from a connection without a proof
  DmWrongSender,            // direct message whose sender is not the connection's proven identity
  DmSenderProvenByAnother,  // direct message in the name of an identity another connection proved
  TrailerZeroed,            // a channel message's writer trailer the relay would not vouch for
  kCount,
};
inline constexpr std::size_t kRefusalKinds = static_cast<std::size_t>(Refusal::kCount);

// refusal_name: a short stable name for logs and metrics ("dm_wrong_sender").
[[nodiscard]] std::string_view refusal_name(Refusal refusal) noexcept;

struct ProofStats {
  std::uint64_t proven = 0;  // connections that proved an identity
  std::array<std::uint64_t, kRefusalKinds> refusals{};

  [[nodiscard]] std::uint64_t refused(Refusal r) const noexcept { return refusals[static_cast<std::size_t>(r)]; }
};

// ProofCounters: the relay-wide counts, bumped from any thread.
class ProofCounters {
 public:
  void proven() noexcept { proven_.fetch_add(1, std::memory_order_relaxed); }
  void refused(Refusal r) noexcept { refusals_[static_cast<std::size_t>(r)].fetch_add(1, std::memory_order_relaxed); }
  [[nodiscard]] ProofStats snapshot() const noexcept;

 private:
  std::atomic<std::uint64_t> proven_{0};
  std::array<std::atomic<std::uint64_t>, kRefusalKinds> refusals_{};
};

// What the relay makes of a proof frame.
struct ProofCheck {
  std::optional<Refusal> refusal;  // none: the proof holds
  Identity identity{};             // the identity proven (or claimed, when refused)
};

// check_proof verifies a proof payload (read_proof said Proof or Malformed) against the
// connection's challenge and channel binding.
[[nodiscard]] ProofCheck check_proof(ByteView payload, const brisel::ChallengeNonce& nonce, ByteView binding);

// What a connection is, as far as one identity is concerned.
struct Standing {
  ProofPolicy policy = ProofPolicy::Optional;
  std::optional<Identity> own;  // the identity this connection proved, if any
};

// dm_refusal: why a direct message naming sender must be dropped, or nothing to deliver it.
// sender_proven_elsewhere: another live connection has proven sender.
[[nodiscard]] std::optional<Refusal> dm_refusal(const Standing& standing, const Identity& sender,
                                                bool sender_proven_elsewhere) noexcept;

// keep_trailer: whether a channel message's writer trailer is forwarded as it is (true) or
// zeroed. A zero trailer names nobody and is always kept.
[[nodiscard]] bool keep_trailer(const Standing& standing, const brisel::Trailer& trailer,
                                bool trailer_proven_elsewhere) noexcept;

}  // namespace kelvor_relay
