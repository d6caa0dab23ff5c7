#pragma once

// The network side of the application, usable by any front end: the connection worker that
// makes the identity, reaches the relay and hands the client over, and the receive thread
// that turns relay events into chat lines. Both talk to the front end only through the
// shared cells.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brisel/client.hpp"
#include "kelvor/cells.hpp"
#include "kelvor/relay_config.hpp"

namespace kelvor {

// spawn_detached starts f on a new thread that nobody joins. Returns false when the thread
// cannot be created.
[[nodiscard]] bool spawn_detached(std::function<void()> f) noexcept;

// fatal_spawn_failure reports the fatal "failed to spawn thread" and ends the process; for
// the window thread, which cannot go on without the thread it asked for.
[[noreturn]] void fatal_spawn_failure();

// Which transports the connection worker may use.
enum class TransportPolicy {
  SecureThenPlain,  // the Tarn secure transport, and plain TCP when that fails
  SecureOnly,       // the Tarn secure transport or nothing: never a silent downgrade
};

// run_connection_worker runs the start-up sequence once, on the calling thread:
//  1. makes the identity and stores its text in identity_slot;
//  2. connects over Tarn (config.tarn_address()), else, unless the policy is SecureOnly, over
//     plain TCP (config.tcp_address()); if none connects it stores the errors in
//     connect_failure, sets relay_unreachable and returns;
//  3. subscribes to the default channel and to the own inbox (results ignored);
//  4. starts the receive thread, then fills client_slot and sets connected.
// If the receive thread cannot be created it reports "failed to spawn thread" and returns
// without handing the client over.
void run_connection_worker(const RelayConfig& config, const SharedCells& cells,
                           TransportPolicy policy = TransportPolicy::SecureThenPlain);

// start_connection_worker runs run_connection_worker on a detached thread. A thread that
// cannot be created is fatal.
void start_connection_worker(const RelayConfig& config, const SharedCells& cells,
                             TransportPolicy policy = TransportPolicy::SecureThenPlain);

// body_text: the displayed text of a received body, the body's UTF-8 with every invalid
// sequence replaced by U+FFFD.
[[nodiscard]] std::string body_text(brisel::ByteView body);

// message_from_event: the chat line an event becomes (time left empty for the receiver to
// stamp), or nothing for key publications, notices and pings.
[[nodiscard]] std::optional<ChatMessage> message_from_event(const brisel::Event& event);

// run_receive_loop delivers every event of the client to the inbox until recv fails; the
// failure's text then goes to connection_lost and the loop returns.
void run_receive_loop(const std::shared_ptr<brisel::Client>& client, const std::shared_ptr<Inbox>& inbox,
                      const std::shared_ptr<Cell<std::optional<std::string>>>& connection_lost);

// suite_display_text turns a cipher suite's name into what the user reads, one part per
// algorithm: "Kyber768Falcon512Aes256" -> "Kyber768 + Falcon512 + AES256".
[[nodiscard]] std::string suite_display_text(std::string_view suite);

}  // namespace kelvor
