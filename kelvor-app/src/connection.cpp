#include "kelvor/connection.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>
#include <system_error>
#include <thread>
#include <variant>

#include "brisel/thread_name.hpp"
#include "brisel/utf8.hpp"
#include "kelvor/chat.hpp"
#include "kelvor/direct.hpp"
#include "kelvor/identity.hpp"
#include "kelvor/message_check.hpp"
#include "tarn/crypto/suites.hpp"

namespace kelvor {

bool spawn_detached(std::move_only_function<void()> f) noexcept {
  try {
    std::thread([f = std::move(f)]() mutable {
      brisel::name_this_thread("task");
      f();
    }).detach();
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
  if (!variable || variable->empty()) return TransportPolicy::SecureThenPlain;
  if (*variable == "0") return TransportPolicy::PlainAllowed;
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

std::expected<std::shared_ptr<brisel::Client>, std::string> connect_once(const RelayConfig& config,
                                                                         const brisel::Identity& identity,
                                                                         TransportPolicy policy,
                                                                         const brisel::ProofSigner& signer) {
  const std::string tarn_address = config.tarn_address();
  auto connected = brisel::Client::connect_tarn(tarn_address, identity, signer, config.relay_pin);
  if (connected) return std::move(*connected);
  std::string failure = concat({tarn_address, " over Tarn: ", connected.error().text()});
  // A pinned client wants that relay and no other: plain TCP could not prove who answers.
  if (policy == TransportPolicy::SecureOnly || config.relay_pin) return std::unexpected(std::move(failure));
  const std::string tcp_address = config.tcp_address();
  connected = brisel::Client::connect_tcp(tcp_address, identity, signer);
  if (connected) return std::move(*connected);
  return std::unexpected(concat({failure, "; ", tcp_address, " over TCP: ", connected.error().text()}));
}

namespace {

using SharedSecretKey = std::shared_ptr<const velantra_pqc::KemSecretKey>;

// How long a fresh connection waits for the relay's identity challenge before it subscribes
// anyway. A relay that proves identities sends it first thing; one that does not costs this
// wait once per connection.
constexpr std::chrono::seconds kChallengeWait{3};
// How long, after the challenge, a fresh connection waits for the relay's answer to the
// delivery hello. A relay that keeps a log answers at once; one that does not costs this once.
constexpr std::chrono::seconds kDeliveryHelloWait{1};

// proof_signer: signs the relay's challenges with the identity key; the key stays in it.
brisel::ProofSigner proof_signer(const std::shared_ptr<const IdentityKey>& key) {
  return [key](const brisel::ProofDigest& digest) { return key->sign(digest); };
}

// channels_to_join: the default channel, then every joined relay channel once, in order.
std::vector<std::string> channels_to_join(const std::vector<std::string>& joined) {
  std::vector<std::string> channels = {std::string(kDefaultChannel)};
  for (const std::string& name : joined) {
    if (is_dm_key(name) || std::find(channels.begin(), channels.end(), name) != channels.end()) continue;
    channels.push_back(name);
  }
  return channels;
}

// go_live subscribes a fresh connection, announces the key, starts its receive thread and
// hands it over as `generation`. False when the receive thread cannot be created.
bool go_live(const std::shared_ptr<brisel::Client>& client, std::uint64_t generation,
             const SharedCells& cells, const brisel::Bytes& public_key, const SharedSecretKey& secret_key,
             bool reconnecting, std::string node) {
  // The end of the receive thread is the loss of this generation; a reconnecting worker
  // waits for it, otherwise the front end reads it. The receive thread starts before the
  // connection is handed over (it answers the relay's challenge), so a loss it meets waits
  // until the handover, which the loss must follow.
  std::promise<void> handed_over;
  std::shared_future<void> after_handover = handed_over.get_future().share();
  std::function<void(std::string)> ended;
  if (reconnecting) {
    ended = [link = cells.link, generation, after_handover](std::string reason) {
      after_handover.wait();
      link->report_lost(generation, std::move(reason));
    };
  } else {
    ended = [lost = cells.connection_lost, after_handover](std::string reason) {
      after_handover.wait();
      lost->set(std::move(reason));
    };
  }
  const bool receiving = spawn_detached([client, secret_key, inbox = cells.inbox, delivery = cells.delivery,
                                         acks = cells.acks, ended = std::move(ended)] {
    run_receive_loop(client, secret_key->bytes(), inbox, ended, delivery, acks);
  });
  if (!receiving) return false;

  // The proof goes out before anything that names the identity, so the relay takes the key
  // announcement and the inbox subscription from a connection that holds the identity.
  (void)client->wait_for_challenge(kChallengeWait);
  // Asked after the proof, so that the answer also says the relay has taken the proof (and
  // replays the inbox to this connection), and everything sent so far has been received: the
  // subscriptions then leave at once instead of waiting behind an unanswered write.
  (void)client->say_delivery_hello();
  const std::optional<std::uint64_t> epoch = client->wait_for_delivery_hello(kDeliveryHelloWait);

  // Subscriptions and the key announcement are fire and forget: a failed one shows up as a
  // lost connection. The key goes out after the inbox subscription, so that the relay's
  // replay of the keys it knows reaches this connection before its own announcement.
  // A relay that keeps a log is asked for what each conversation missed since the last
  // message held; any other is subscribed to as before.
  // A channel that nothing was received in yet asks for its last messages, so that a window
  // started late sees the conversation it joins.
  std::vector<std::string> channels = channels_to_join(cells.joined->get());
  const std::uint32_t history = cells.history_on_join ? cells.history_on_join->load() : 0;
  const auto since = [&](const brisel::Conversation& conversation) -> std::optional<brisel::ReplaySince> {
    if (!epoch || *epoch == 0) return std::nullopt;
    return cells.delivery->update([&](brisel::DeliveryTracker& tracker) {
      auto from = tracker.resume_from(conversation, conversation.direct ? 0 : history);
      tracker.joined(conversation, *epoch);
      return from;
    });
  };
  for (const std::string& channel : channels) {
    if (const auto from = since(brisel::Conversation{false, channel, {}})) {
      (void)client->subscribe_channel_since(channel, *from);
    } else {
      (void)client->subscribe_channel(channel);
    }
  }
  if (const auto from = since(brisel::Conversation{true, {}, client->identity()})) {
    (void)client->subscribe_dm_since(*from);
  } else {
    (void)client->subscribe_dm();
  }
  (void)client->publish_key(public_key);

  cells.client_slot->set(client);
  cells.link->hand_over(
      Handover{.generation = generation, .channels = std::move(channels), .node = std::move(node)});
  handed_over.set_value();
  return true;
}

// Jitter: the backoff's random numbers, from the settings or a generator of the worker's own.
class Jitter {
 public:
  explicit Jitter(std::function<double()> source) : source_(std::move(source)) {}
  double operator()() {
    if (source_) return source_();
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine_);
  }

 private:
  std::function<double()> source_;
  std::mt19937_64 engine_{std::random_device{}()};
};

// node_address: where client reached node `index` of config, for the user, when config names
// several nodes; empty for a single relay.
std::string node_address(const RelayConfig& config, std::size_t index, const brisel::Client& client) {
  if (config.node_count() == 1) return {};
  const RelayConfig at = config.node(index);
  return client.transport_info().secure ? at.tarn_address() : at.tcp_address();
}

}  // namespace

void run_connection_worker(const RelayConfig& config, const SharedCells& cells, TransportPolicy policy,
                           const KemKeypairSource& make_keypair, const ReconnectSettings& reconnect,
                           const std::shared_ptr<const OwnKeys>& own) {
  // The key pair comes first: without it no direct message could be opened, so there is no
  // point in connecting. The window is not told and keeps saying it is connecting.
  auto keypair = own ? velantra_pqc::Result<velantra_pqc::KemKeypair>(own->kem) : make_keypair();
  if (!keypair) {
    const std::string fatal = concat({"ML-KEM keygen failed: ", keypair.error().diagnostic(), "\n"});
    std::fputs(fatal.c_str(), stderr);
    return;
  }
  cells.own_kem_public_key->set(keypair->public_key.bytes);

  // The identity key lives as long as the worker: every connection, reconnections included,
  // proves the same identity with it.
  const std::shared_ptr<const IdentityKey> identity_key =
      own && own->identity ? own->identity : std::shared_ptr<const IdentityKey>(IdentityKey::make());
  const brisel::Identity identity = identity_key->identity();
  const brisel::ProofSigner signer = proof_signer(identity_key);
  cells.identity_slot->set(identity_text(identity));

  ReconnectSchedule schedule(reconnect.backoff);
  Jitter jitter(reconnect.jitter);
  const auto now = [] { return std::chrono::steady_clock::now(); };
  // The node the client is on, or was on last.
  std::size_t node = 0;
  // retry: attempts with the given policy on the backoff's schedule (sooner on retry_now)
  // until one connects, each failure told to the front end; nothing once the link is stopped.
  std::uint32_t attempt = 0;
  const auto retry = [&](TransportPolicy attempt_policy) -> std::shared_ptr<brisel::Client> {
    attempt = 0;
    for (;;) {
      if (cells.link->wait_until(*schedule.next_attempt()) == LinkControl::Wake::Stopped) return nullptr;
      ++attempt;
      // Each attempt goes to the next node: the one that was lost is likely still down, and a
      // cluster's other nodes serve the same channels, inboxes and keys.
      node = (node + 1) % config.node_count();
      auto next = connect_once(config.node(node), identity, attempt_policy, signer);
      if (next) return std::move(*next);
      if (attempt_policy != policy) next.error() += kStayOnTarnNote;
      schedule.attempt_failed(now(), jitter());
      cells.link->push_event(
          LinkEvent{LinkEvent::AttemptFailed{attempt, std::move(next.error()), *schedule.next_attempt()}});
    }
  };

  cells.link->set_reconnects(reconnect.enabled);
  // The first connection tries each node once, in the order given; the node that answers is
  // the one the client stays on until that connection is lost.
  auto connected = connect_once(config.node(node), identity, policy, signer);
  for (std::size_t tried = 1; !connected && tried < config.node_count(); ++tried) {
    auto next = connect_once(config.node(tried), identity, policy, signer);
    if (next) {
      node = tried;
      connected = std::move(next);
    } else {
      connected = std::unexpected(concat({connected.error(), "; ", next.error()}));
    }
  }
  std::shared_ptr<brisel::Client> client;
  if (connected) {
    client = std::move(*connected);
  } else if (reconnect.enabled && reconnect.from_start) {
    // A relay that is not up yet is a link lost before it began: generation 0, retried on
    // the same schedule, so the user sees the countdown and can ask for an attempt at once.
    cells.link->report_lost(0, connected.error());
    schedule.link_lost(now(), jitter());
    cells.link->push_event(
        LinkEvent{LinkEvent::Lost{0, std::move(connected.error()), *schedule.next_attempt()}});
    client = retry(policy);
    if (!client) return;
    schedule.connected();
  } else {
    cells.connect_failure->set(std::move(connected.error()));
    // Release: whoever reads relay_unreachable == true with acquire also sees the reason.
    cells.relay_unreachable->store(true, std::memory_order_release);
    return;
  }

  // One copy of the secret key, shared by the worker (for the connections to come) and the
  // receive thread of the current one; wiped when the last of them lets go.
  const SharedSecretKey secret_key =
      std::make_shared<const velantra_pqc::KemSecretKey>(std::move(keypair->secret_key));
  const brisel::Bytes& public_key = keypair->public_key.bytes;
  std::uint64_t generation = 1;
  if (!go_live(client, generation, cells, public_key, secret_key, reconnect.enabled,
               node_address(config, node, *client))) {
    return;
  }
  // Release: whoever reads connected == true with acquire also sees the filled client_slot.
  cells.connected->store(true, std::memory_order_release);
  if (!reconnect.enabled) return;
  if (attempt != 0) {
    cells.link->push_event(LinkEvent{LinkEvent::Reconnected{generation, attempt, client->transport_info(),
                                                            false, node_address(config, node, *client)}});
  }

  bool spoke_tarn = false;
  for (;;) {
    const std::optional<std::string> reason = cells.link->wait_lost();
    if (!reason) return;
    const bool was_secure = client->transport_info().secure;
    spoke_tarn = spoke_tarn || was_secure;
    const TransportPolicy next_policy = reconnect_policy(policy, spoke_tarn);
    client.reset();  // the receive thread lets go of its share as it ends
    schedule.link_lost(now(), jitter());
    cells.link->push_event(LinkEvent{LinkEvent::Lost{generation, *reason, *schedule.next_attempt()}});
    client = retry(next_policy);
    if (!client) return;
    schedule.connected();
    ++generation;
    std::string reached = node_address(config, node, *client);
    if (!go_live(client, generation, cells, public_key, secret_key, true, reached)) return;
    const brisel::TransportInfo info = client->transport_info();
    const bool downgraded = was_secure && !info.secure;
    cells.link->push_event(
        LinkEvent{LinkEvent::Reconnected{generation, attempt, info, downgraded, std::move(reached)}});
  }
}

void start_connection_worker(const RelayConfig& config, const SharedCells& cells, TransportPolicy policy,
                             ReconnectSettings reconnect, std::shared_ptr<const OwnKeys> own) {
  if (!spawn_detached([config, cells, policy, reconnect = std::move(reconnect), own = std::move(own)] {
        run_connection_worker(config, cells, policy, make_kem_keypair, reconnect, own);
      })) {
    fatal_spawn_failure();
  }
}

std::string body_text(brisel::ByteView body, brisel::ByteView secret_key) {
  // Channel messages are tried too: what a body is shown as depends on its bytes alone, not
  // on the frame that carried it.
  if (auto opened = try_decrypt_envelope(body, secret_key)) return std::move(*opened);
  return brisel::decode_utf8_lossy(body);
}

namespace {

// failed_line: a message whose signature failed, as the warning shown in its place. Its text
// is not shown: nothing says who wrote it, and a forger's words must not pass for anyone's.
ChatMessage failed_line(const brisel::Identity& claimed, std::string channel, bool is_dm, bool earlier) {
  return ChatMessage{.sender = std::string(kSignatureWarningSender),
                     .text = signature_failure_text(claimed == brisel::Identity{} ? std::string("nobody")
                                                                                  : short_sender(claimed)),
                     .time = {},
                     .channel = std::move(channel),
                     .own = false,
                     .is_dm = is_dm,
                     .sender_identity = {},
                     .earlier = earlier,
                     .signature = SignatureState::Failed};
}

}  // namespace

std::optional<ChatMessage> message_from_event(const brisel::Event& event, brisel::ByteView secret_key,
                                              const brisel::Identity& own) {
  if (const auto* message = std::get_if<brisel::Event::Message>(&event.value)) {
    const bool earlier = message->at && message->at->earlier;
    const CheckedWriter writer = check_channel_message(*message);
    if (writer.state == SignatureState::Failed)
      return failed_line(message->from, message->channel, false, earlier);
    return ChatMessage{.sender = short_sender(writer.writer),
                       .text = body_text(message->body, secret_key),
                       .time = {},
                       .channel = message->channel,
                       .own = false,
                       .is_dm = false,
                       .sender_identity = named_identity(writer.writer),
                       .earlier = earlier,
                       .signature = writer.state};
  }
  if (const auto* dm = std::get_if<brisel::Event::Dm>(&event.value)) {
    const bool earlier = dm->at && dm->at->earlier;
    const CheckedWriter writer = check_direct_message(*dm, own, secret_key);
    if (writer.state == SignatureState::Failed) return failed_line(dm->from, dm_key(dm->from), true, earlier);
    return ChatMessage{.sender = short_sender(dm->from),
                       .text = body_text(dm->body, secret_key),
                       .time = {},
                       .channel = dm_key(dm->from),
                       .own = false,
                       .is_dm = true,
                       .sender_identity = identity_text(dm->from),
                       .earlier = earlier,
                       .signature = writer.state};
  }
  return std::nullopt;
}

namespace {

// fresh: whether a received message is new to its conversation (a relay that restarted may
// send a resent message a second time); it moves the conversation's position on.
bool fresh(const brisel::Event& event, const brisel::Identity& own, brisel::DeliveryTracker& tracker) {
  if (const auto* message = std::get_if<brisel::Event::Message>(&event.value)) {
    return !message->at || tracker.received(brisel::Conversation{false, message->channel, {}}, *message->at);
  }
  if (const auto* dm = std::get_if<brisel::Event::Dm>(&event.value)) {
    return !dm->at || tracker.received(brisel::Conversation{true, {}, own}, *dm->at);
  }
  return true;
}

}  // namespace

void run_receive_loop(const std::shared_ptr<brisel::Client>& client, brisel::ByteView secret_key,
                      const std::shared_ptr<Inbox>& inbox, const std::function<void(std::string)>& ended,
                      const std::shared_ptr<Cell<brisel::DeliveryTracker>>& delivery,
                      const std::shared_ptr<AckInbox>& acks) {
  for (;;) {
    auto event = client->recv();
    if (!event) {
      ended(event.error().text());
      return;
    }
    if (const auto* ack = std::get_if<brisel::Event::Ack>(&event->value)) {
      if (acks) {
        acks->update([&](std::vector<brisel::SendAck>& pending) {
          if (pending.size() >= kMaxPendingAcks) pending.erase(pending.begin());
          pending.push_back(ack->ack);
        });
      }
      continue;
    }
    if (delivery && !delivery->update([&](brisel::DeliveryTracker& tracker) {
          return fresh(*event, client->identity(), tracker);
        })) {
      continue;
    }
    // The relay's log holds this client's own messages too, and a resume after one written
    // late on a lost connection brings it back; it is in the conversation already, as own.
    if (const auto* channel = std::get_if<brisel::Event::Message>(&event->value);
        channel != nullptr && channel->at && channel->at->earlier && channel->from == client->identity()) {
      continue;
    }
    auto message = message_from_event(*event, secret_key, client->identity());
    if (!message) continue;
    // The text is worked out above; the lock covers only the time stamp and the append.
    inbox->update([&](std::vector<ChatMessage>& pending) {
      message->time = local_time_text();
      pending.push_back(std::move(*message));
    });
  }
}

std::string suite_display_text(std::string_view suite) {
  // Names the suite table does not know (none yet, or a newer peer's) are shown as they are.
  const auto known = tarn::crypto::suite_from_name(suite);
  return std::string(known ? tarn::crypto::suite_display_name(*known) : suite);
}

}  // namespace kelvor
