#pragma once

// The network side of the application, usable by any front end: the connection worker that
// makes the identity, reaches the relay and hands the client over, and the receive thread
// that turns relay events into chat lines. Both talk to the front end only through the
// shared cells.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brisel/client.hpp"
#include "kelvor/backoff.hpp"
#include "kelvor/cells.hpp"
#include "kelvor/identity.hpp"
#include "kelvor/relay_config.hpp"
#include "velantra_pqc/kem.hpp"

namespace kelvor {

// spawn_detached starts f on a new thread that nobody joins. Returns false when the thread
// cannot be created. f may own what it captures outright (a secret key moved in): it is
// moved, never copied, and destroyed on the new thread when it returns.
[[nodiscard]] bool spawn_detached(std::move_only_function<void()> f) noexcept;

// fatal_spawn_failure reports the fatal "failed to spawn thread" and ends the process; for
// the window thread, which cannot go on without the thread it asked for.
[[noreturn]] void fatal_spawn_failure();

// Which transports the connection worker may use.
enum class TransportPolicy {
  // The Tarn secure transport, and plain TCP when that fails; but once Tarn has worked with
  // the relay in this run, reconnections stay on Tarn (see reconnect_policy).
  SecureThenPlain,
  SecureOnly,    // the Tarn secure transport or nothing: never a silent downgrade
  PlainAllowed,  // the user allowed plain TCP explicitly: the fallback on every connection
};

// reconnect_policy is the policy for the next connection after one was lost. A client that
// has spoken Tarn with the relay does not fall back to plain TCP on its own: an attacker who
// can make Tarn fail for a moment (a flood of handshakes, a few dropped packets) would
// otherwise move it onto an unencrypted connection, where it stays.
[[nodiscard]] constexpr TransportPolicy reconnect_policy(TransportPolicy policy, bool spoke_tarn) noexcept {
  return policy == TransportPolicy::SecureThenPlain && spoke_tarn ? TransportPolicy::SecureOnly : policy;
}

// kStayOnTarnNote ends the text of a reconnection attempt that did not try plain TCP for that
// reason.
inline constexpr std::string_view kStayOnTarnNote =
    " (plain TCP not tried: the Tarn secure transport worked with this relay earlier; "
    "VELANTRA_SECURE_ONLY=0 allows the fallback)";

// VELANTRA_SECURE_ONLY=1 makes a front end use the Tarn secure transport or nothing.
inline constexpr std::string_view kSecureOnlyEnvironmentVariable = "VELANTRA_SECURE_ONLY";

// transport_policy_from reads a VELANTRA_SECURE_ONLY value: "1" is SecureOnly, "0" is
// PlainAllowed (the user's explicit choice); unset or empty is SecureThenPlain. Any other value is refused
// (kind invalid input) rather than guessed at: a misspelt request for secure-only must not quietly allow
// plain TCP.
[[nodiscard]] brisel::Result<TransportPolicy> transport_policy_from(std::optional<std::string_view> variable);

// transport_policy_from_environment: transport_policy_from with the process environment.
[[nodiscard]] brisel::Result<TransportPolicy> transport_policy_from_environment();

// KemKeypairSource makes the own ML-KEM-1024 key pair for the worker; tests put a failing
// one in its place.
using KemKeypairSource = std::function<velantra_pqc::Result<velantra_pqc::KemKeypair>()>;

// make_kem_keypair: a fresh ML-KEM-1024 key pair, the secret key being its 64-byte seed.
[[nodiscard]] velantra_pqc::Result<velantra_pqc::KemKeypair> make_kem_keypair();

// OwnKeys: an identity and ML-KEM-1024 key pair kept from an earlier run (a profile), for
// the worker to use in place of fresh ones.
struct OwnKeys {
  std::shared_ptr<const IdentityKey> identity;
  velantra_pqc::KemKeypair kem;
};

// ReconnectSettings: whether and how the worker reconnects after the link is lost.
struct ReconnectSettings {
  bool enabled = false;
  BackoffSettings backoff{};
  // jitter gives the backoff's random numbers in [0, 1); empty: a generator of the worker's
  // own, seeded from the operating system.
  std::function<double()> jitter{};
  // from_start: a first connection that fails is retried on the same schedule, as a link
  // lost before it began (generation 0), instead of ending the worker. For a window that the
  // user may open before the relay; a one-shot client wants the failure at once.
  bool from_start = false;

  // on: reconnecting with the usual backoff (1 s, 2 s, 4 s, ... up to 30 s).
  [[nodiscard]] static ReconnectSettings on() { return ReconnectSettings{.enabled = true}; }
  // on_from_start: on, and the first connection too.
  [[nodiscard]] static ReconnectSettings on_from_start() {
    return ReconnectSettings{.enabled = true, .from_start = true};
  }
};

// connect_once makes one attempt to reach the relay: over Tarn (config.tarn_address()), else,
// unless the policy is SecureOnly, over plain TCP (config.tcp_address()). The error names
// each address tried with its error: "<addr> over Tarn: <error>; <addr> over TCP: <error>".
// signer, when given, answers the relay's identity challenge on the new connection.
[[nodiscard]] std::expected<std::shared_ptr<brisel::Client>, std::string> connect_once(
    const RelayConfig& config, const brisel::Identity& identity, TransportPolicy policy,
    const brisel::ProofSigner& signer = {});

// run_connection_worker runs the start-up sequence on the calling thread:
//  1. makes the ML-KEM-1024 key pair; if that fails it reports the fatal
//     "ML-KEM keygen failed" with the error's diagnostic on standard error and returns,
//     connecting nothing and leaving every cell as it was;
//  2. stores a copy of the public key in own_kem_public_key;
//  3. makes the identity key pair and stores the identity's text in identity_slot;
//  4. connect_once, answering the relay's identity challenge with the identity key; if it
//     fails it stores the errors in connect_failure, sets relay_unreachable and returns;
//     with reconnect.from_start it reports instead the loss of generation 0 (a Lost event)
//     and retries as after a lost link until an attempt connects or the link is stopped;
//  5. starts the receive thread, sharing the secret key with it, and waits a few seconds at
//     most for the relay's identity challenge to be answered;
//  6. subscribes to the default channel, to every channel in joined and to the own inbox,
//     then announces the public key (results ignored); fills client_slot, hands the
//     connection over as generation 1 and sets connected.
// Without reconnecting it returns here, and a lost connection shows up in connection_lost.
// With reconnecting it stays: it waits for link to report the loss, then tries connect_once
// on the schedule of the backoff (sooner on retry_now), and on success runs steps 5 and 6
// for the next generation, with the same identity and key pairs; it tells the front end
// through link's events. It returns when link is stopped.
// With own, steps 1 and 3 take its key pair and identity instead of making new ones.
// If a receive thread cannot be created it reports "failed to spawn thread" and returns
// without handing that connection over. The secret key is wiped on every way out; only the
// worker and the receive thread hold it.
void run_connection_worker(const RelayConfig& config, const SharedCells& cells,
                           TransportPolicy policy = TransportPolicy::SecureThenPlain,
                           const KemKeypairSource& make_keypair = make_kem_keypair,
                           const ReconnectSettings& reconnect = {},
                           const std::shared_ptr<const OwnKeys>& own = nullptr);

// start_connection_worker runs run_connection_worker on a detached thread. A thread that
// cannot be created is fatal.
void start_connection_worker(const RelayConfig& config, const SharedCells& cells,
                             TransportPolicy policy = TransportPolicy::SecureThenPlain,
                             ReconnectSettings reconnect = {}, std::shared_ptr<const OwnKeys> own = nullptr);

// body_text: the displayed text of a received body: a sealed message for the own secret key
// opened (try_decrypt_envelope), anything else as its UTF-8 with every invalid sequence
// replaced by U+FFFD.
[[nodiscard]] std::string body_text(brisel::ByteView body, brisel::ByteView secret_key);

// message_from_event: the chat line an event becomes (time left empty for the receiver to
// stamp), or nothing for key publications, notices and pings. Channel and direct messages
// alike are opened with the own secret key when they are sealed to it. The writer shown is
// the one the message's signature proves (check_channel_message, check_direct_message; own
// is this client's identity, the recipient a direct message's signature names); a message
// whose signature fails becomes a warning line naming nobody as its writer.
[[nodiscard]] std::optional<ChatMessage> message_from_event(const brisel::Event& event,
                                                            brisel::ByteView secret_key,
                                                            const brisel::Identity& own = brisel::Identity{});

// run_receive_loop delivers every event of the client to the inbox until recv fails; the
// failure's text then goes to ended and the loop returns. secret_key is the own ML-KEM-1024
// secret key, held by the caller while the loop runs. delivery, when given, takes each
// message's position and drops one received already. acks, when given, takes the relay's
// acknowledgements of tagged messages (beyond kMaxPendingAcks waiting, the oldest go).
void run_receive_loop(const std::shared_ptr<brisel::Client>& client, brisel::ByteView secret_key,
                      const std::shared_ptr<Inbox>& inbox, const std::function<void(std::string)>& ended,
                      const std::shared_ptr<Cell<brisel::DeliveryTracker>>& delivery = nullptr,
                      const std::shared_ptr<AckInbox>& acks = nullptr);

// suite_display_text turns a cipher suite's name into what the user reads, one part per
// algorithm: "Kyber768Falcon512Aes256" -> "Kyber768 + Falcon512 + AES256", from the suite
// table; a name the table lacks is returned unchanged.
[[nodiscard]] std::string suite_display_text(std::string_view suite);

}  // namespace kelvor
