#include "kelvor/connection.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <variant>

#include "brisel/utf8.hpp"
#include "kelvor/chat.hpp"
#include "kelvor/direct.hpp"
#include "kelvor/identity.hpp"

namespace kelvor {

bool spawn_detached(std::move_only_function<void()> f) noexcept {
  try {
    std::thread(std::move(f)).detach();
    return true;
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", error.what());
    return false;
  }
}

void fatal_spawn_failure() {
  std::fputs("failed to spawn thread\n", stderr);
  std::quick_exit(EXIT_FAILURE);
}

brisel::Result<TransportPolicy> transport_policy_from(std::optional<std::string_view> variable) {
  if (!variable || variable->empty() || *variable == "0") return TransportPolicy::SecureThenPlain;
  if (*variable == "1") return TransportPolicy::SecureOnly;
  return brisel::io_error(brisel::IoErrorKind::InvalidInput,
                          concat({kSecureOnlyEnvironmentVariable, "=\"", *variable, "\": expected 1 or 0"}));
}

brisel::Result<TransportPolicy> transport_policy_from_environment() {
  const char* value = std::getenv(std::string(kSecureOnlyEnvironmentVariable).c_str());
  if (value == nullptr) return transport_policy_from(std::nullopt);
  return transport_policy_from(std::string_view(value));
}

velantra_pqc::Result<velantra_pqc::KemKeypair> make_kem_keypair() {
  return velantra_pqc::kem::keypair(velantra_pqc::KemLevel::MlKem1024);
}

void run_connection_worker(const RelayConfig& config, const SharedCells& cells, TransportPolicy policy,
                           const KemKeypairSource& make_keypair) {
  // The key pair comes first: without it no direct message could be opened, so there is no
  // point in connecting. The window is not told and keeps saying it is connecting.
  auto keypair = make_keypair();
  if (!keypair) {
    const std::string fatal = concat({"ML-KEM keygen failed: ", keypair.error().diagnostic(), "\n"});
    std::fputs(fatal.c_str(), stderr);
    return;
  }
  cells.own_kem_public_key->set(keypair->public_key.bytes);

  const brisel::Identity identity = make_identity();
  cells.identity_slot->set(identity_text(identity));

  const std::string tarn_address = config.tarn_address();
  auto connected = brisel::Client::connect_tarn(tarn_address, identity);
  std::string failure;
  if (!connected) {
    failure = concat({tarn_address, " over Tarn: ", connected.error().text()});
    if (policy == TransportPolicy::SecureThenPlain) {
      const std::string tcp_address = config.tcp_address();
      connected = brisel::Client::connect_tcp(tcp_address, identity);
      if (!connected) failure = concat({failure, "; ", tcp_address, " over TCP: ", connected.error().text()});
    }
  }
  if (!connected) {
    cells.connect_failure->set(std::move(failure));
    // Release: whoever reads relay_unreachable == true with acquire also sees the reason.
    cells.relay_unreachable->store(true, std::memory_order_release);
    return;
  }
  std::shared_ptr<brisel::Client> client = std::move(*connected);

  // Subscriptions and the key announcement are fire and forget: a failed one shows up as a
  // lost connection. The key goes out after the inbox subscription, so that the relay's
  // replay of the keys it knows reaches this connection before its own announcement.
  (void)client->subscribe_channel(kDefaultChannel);
  (void)client->subscribe_dm();
  (void)client->publish_key(keypair->public_key.bytes);

  // The secret key moves into the receive thread, which alone opens sealed bodies; it is
  // wiped when that thread ends, or here if the thread cannot be created.
  const bool receiving = spawn_detached(
      [client, secret_key = std::move(keypair->secret_key), inbox = cells.inbox,
       lost = cells.connection_lost] { run_receive_loop(client, secret_key.bytes(), inbox, lost); });
  if (!receiving) return;

  cells.client_slot->set(client);
  // Release: whoever reads connected == true with acquire also sees the filled client_slot.
  cells.connected->store(true, std::memory_order_release);
}

void start_connection_worker(const RelayConfig& config, const SharedCells& cells, TransportPolicy policy) {
  if (!spawn_detached([config, cells, policy] { run_connection_worker(config, cells, policy); })) {
    fatal_spawn_failure();
  }
}

std::string body_text(brisel::ByteView body, brisel::ByteView secret_key) {
  // Channel messages are tried too: what a body is shown as depends on its bytes alone, not
  // on the frame that carried it.
  if (auto opened = try_decrypt_envelope(body, secret_key)) return std::move(*opened);
  return brisel::decode_utf8_lossy(body);
}

std::optional<ChatMessage> message_from_event(const brisel::Event& event, brisel::ByteView secret_key) {
  if (const auto* message = std::get_if<brisel::Event::Message>(&event.value)) {
    return ChatMessage{.sender = short_sender(message->from),
                       .text = body_text(message->body, secret_key),
                       .time = {},
                       .channel = message->channel,
                       .own = false,
                       .is_dm = false,
                       .sender_identity = named_identity(message->from)};
  }
  if (const auto* dm = std::get_if<brisel::Event::Dm>(&event.value)) {
    return ChatMessage{.sender = short_sender(dm->from),
                       .text = body_text(dm->body, secret_key),
                       .time = {},
                       .channel = dm_key(dm->from),
                       .own = false,
                       .is_dm = true,
                       .sender_identity = identity_text(dm->from)};
  }
  return std::nullopt;
}

void run_receive_loop(const std::shared_ptr<brisel::Client>& client, brisel::ByteView secret_key,
                      const std::shared_ptr<Inbox>& inbox,
                      const std::shared_ptr<Cell<std::optional<std::string>>>& connection_lost) {
  for (;;) {
    auto event = client->recv();
    if (!event) {
      connection_lost->set(event.error().text());
      return;
    }
    auto message = message_from_event(*event, secret_key);
    if (!message) continue;
    // The text is worked out above; the lock covers only the time stamp and the append.
    inbox->update([&](std::vector<ChatMessage>& pending) {
      message->time = local_time_text();
      pending.push_back(std::move(*message));
    });
  }
}

std::string suite_display_text(std::string_view suite) {
  // Algorithm families that start a new part of a suite name; "Kem" in "SphincsKem" does not.
  static constexpr std::array<std::string_view, 6> kFamilies = {"Kyber",     "Falcon", "Sphincs",
                                                                "Dilithium", "Aes",    "ChaCha"};
  std::string text;
  std::size_t at = 0;
  while (at < suite.size()) {
    const std::string_view rest = suite.substr(at);
    const auto family = std::find_if(kFamilies.begin(), kFamilies.end(),
                                     [&](std::string_view name) { return rest.starts_with(name); });
    if (family != kFamilies.end() && at != 0) text += " + ";
    if (family != kFamilies.end() && *family == "Aes") {
      text += "AES";
      at += family->size();
      continue;
    }
    text += suite[at++];
  }
  return text;
}

}  // namespace kelvor
