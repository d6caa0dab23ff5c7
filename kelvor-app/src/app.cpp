#include "kelvor/app.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "kelvor/connection.hpp"
#include "kelvor/direct.hpp"

namespace kelvor {

void ThreadSubscriber::subscribe(std::shared_ptr<brisel::Client> client, std::string channel) {
  const bool started = spawn_detached([client = std::move(client), channel = std::move(channel)] {
    (void)client->subscribe_channel(channel);
  });
  if (!started) fatal_spawn_failure();
}

App::App(SharedCells shared, std::string relay_host, AppServices services)
    : cells(std::move(shared)), relay_host_(std::move(relay_host)), services_(std::move(services)) {
  history.add_conversation(std::string(kDefaultChannel));
  channels.push_back(Channel{.name = std::string(kDefaultChannel),
                             .label = channel_label(kDefaultChannel, false),
                             .unread = 0,
                             .is_dm = false});
}

std::unique_ptr<App> App::start(const RelayConfig& config, AppServices services, TransportPolicy policy) {
  auto app = std::make_unique<App>(SharedCells::make(), config.host, std::move(services));
  start_connection_worker(config, app->cells, policy);
  return app;
}

std::vector<ChatMessage> App::begin_frame(std::size_t max_filed) {
  adopt_connection();
  // The link state goes before the intake: the receive thread delivers every message before
  // it reports its end, so whatever it received is taken in this frame.
  notice_link_state();
  return take_inbox(max_filed);
}

void App::adopt_connection() {
  // Acquire pairs with the worker's release: the client is in its slot once this reads true.
  if (connection_seen || !cells.connected->load(std::memory_order_acquire)) return;
  client = cells.client_slot->get();
  own_key_text = cells.identity_slot->get();
  connection_seen = true;
  // Tell the user the truth about the link: a plain TCP connection is not encrypted, and
  // over Tarn the suite shown is the one the handshake agreed.
  const brisel::TransportInfo info = client ? client->transport_info() : brisel::TransportInfo{};
  link_secure = info.secure;
  if (info.secure) {
    status = kStatusTarn;
    set_detail(suite_display_text(info.cipher_suite), false);
  } else {
    status = kStatusTcp;
    set_detail(std::string(kDetailPlainTcp), true);
  }
}

void App::notice_link_state() {
  if (link_down) return;
  if (connection_seen) {
    // A receive thread that ended means nothing arrives any more; saying so beats a
    // status that still claims a live connection.
    auto error = cells.connection_lost->get();
    if (!error) return;
    link_down = true;
    link_error = *error;
    status = kStatusOffline;
    set_detail(concat({kDetailConnectionLost, *error}), true);
  } else if (!unreachable_seen_ && cells.relay_unreachable->load(std::memory_order_acquire)) {
    unreachable_seen_ = true;
    link_down = true;
    link_error = cells.connect_failure->get();
    status = kStatusOffline;
    set_detail(concat({kDetailNoRelay, relay_host_}), true);
  }
}

std::vector<ChatMessage> App::take_inbox(std::size_t max_filed) {
  // Everything pending is moved out under the lock; the filing happens after it is released,
  // so the receive thread waits for one move at most, whatever the window is doing.
  std::vector<ChatMessage> pending = cells.inbox->take();
  std::vector<ChatMessage> filed;
  if (backlog_.empty() && pending.size() <= max_filed) {
    filed = std::move(pending);
  } else {
    backlog_.insert(backlog_.end(), std::make_move_iterator(pending.begin()),
                    std::make_move_iterator(pending.end()));
    const std::size_t overflow = backlog_.size() > history.limits().total_messages
                                     ? backlog_.size() - history.limits().total_messages
                                     : 0;
    const std::size_t count = std::min(backlog_.size(), std::max(max_filed, overflow));
    filed.assign(std::make_move_iterator(backlog_.begin()),
                 std::make_move_iterator(backlog_.begin() + static_cast<std::ptrdiff_t>(count)));
    backlog_.erase(backlog_.begin(), backlog_.begin() + static_cast<std::ptrdiff_t>(count));
  }
  for (const ChatMessage& message : filed) file_message(message);
  return filed;
}

Channel* App::find_channel(std::string_view name) {
  const auto found = std::find_if(channels.begin(), channels.end(),
                                  [&](const Channel& channel) { return channel.name == name; });
  return found == channels.end() ? nullptr : &*found;
}

Channel& App::ensure_conversation(const std::string& key, bool is_dm) {
  Channel* channel = find_channel(key);
  if (channel == nullptr) {
    channels.push_back(Channel{.name = key, .label = channel_label(key, is_dm), .unread = 0, .is_dm = is_dm});
    channel = &channels.back();
  }
  history.add_conversation(key);
  return *channel;
}

void App::file_message(ChatMessage message) {
  Channel& channel = ensure_conversation(message.channel, message.is_dm);
  if (message.channel != current_channel) ++channel.unread;
  const std::string key = message.channel;
  history.append(key, std::move(message));
}

std::optional<brisel::Bytes> App::recipient_key(const brisel::Identity& recipient) const {
  // The relay forwards an announcement to the other connections only, so the own key never
  // comes back as a peer's; a note to oneself is sealed to the key announced at start.
  if (recipient == client->identity()) return cells.own_kem_public_key->get();
  return client->peer_key(recipient);
}

brisel::Result<void> App::send_direct(const std::string& key, const std::string& text) {
  // The address is read before anything is sealed: the key to seal to is looked up by it.
  const auto recipient = dm_address(key);
  if (!recipient) return std::unexpected(recipient.error());
  const std::optional<brisel::Bytes> public_key = recipient_key(*recipient);
  if (!public_key) return brisel::io_error(brisel::IoErrorKind::NotFound, std::string(kNoRecipientKey));
  const auto payload = seal_direct_payload(text, *public_key);
  if (!payload) return std::unexpected(payload.error());
  return client->send_dm(*recipient, *payload);
}

void App::send() {
  if (input.empty() || !client) return;
  const brisel::Result<void> sent = send_to(current_channel, std::exchange(input, std::string{}));
  if (!sent) set_detail(concat({kDetailSendFailed, sent.error().text()}), false);
}

brisel::Result<void> App::send_to(const std::string& key, std::string text) {
  if (!client) return brisel::io_error(brisel::IoErrorKind::NotConnected, "not connected to the relay yet");
  const bool dm = is_dm_key(key);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  brisel::Result<void> sent =
      dm ? send_direct(key, text) : client->send_msg(key, std::span<const std::uint8_t>(bytes, text.size()));

  // Kept locally whether or not it left the machine, so a failed send loses nothing; marked,
  // so that it does not look delivered.
  ensure_conversation(key, dm);
  history.append(key, ChatMessage{.sender = own_sender(),
                                  .text = std::move(text),
                                  .time = local_time_text(),
                                  .channel = key,
                                  .own = true,
                                  .is_dm = dm,
                                  .not_sent = !sent.has_value(),
                                  .sender_identity = own_key_text});
  return sent;
}

brisel::Result<std::string> App::open_direct(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const auto first = text.find_first_not_of(kBlanks);
  text = first == std::string_view::npos ? std::string_view{}
                                         : text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
  const auto peer = dm_address(text);
  if (!peer) return std::unexpected(peer.error());
  std::string key = dm_key(*peer);
  ensure_conversation(key, true);
  select_channel(key);
  return key;
}

bool App::open_writer(const ChatMessage& message) {
  if (!writer_is_another_user(message)) return false;
  const auto opened = open_direct(message.sender_identity);
  if (!opened) {
    set_detail(opened.error().text(), false);
    return false;
  }
  return true;
}

bool App::writer_is_another_user(const ChatMessage& message) const {
  return !message.own && !message.sender_identity.empty() && message.sender_identity != own_key_text;
}

bool App::open_direct_input() {
  const auto opened = open_direct(identity_input);
  if (!opened) {
    set_detail(opened.error().text(), false);
    return false;
  }
  identity_input.clear();
  return true;
}

void App::copy_key() {
  if (services_.clipboard) services_.clipboard->set_text(own_key_text);
  set_detail(std::string(kDetailKeyCopied), false);
}

void App::select_channel(const std::string& name) {
  current_channel = name;
  if (Channel* channel = find_channel(name)) channel->unread = 0;
  if (client && !is_dm_key(name) && services_.subscriber) services_.subscriber->subscribe(client, name);
}

void App::forget_messages() {
  history.clear_messages();
}

std::string App::current_label() const {
  const auto found = std::find_if(channels.begin(), channels.end(),
                                  [&](const Channel& channel) { return channel.name == current_channel; });
  return found == channels.end() ? channel_label(kDefaultChannel, false) : found->label;
}

std::string App::own_sender() const {
  return own_key_text.size() >= 8 ? own_key_text.substr(0, 8) : std::string("me");
}

void App::set_detail(std::string text, bool warning) {
  status_detail = std::move(text);
  detail_is_warning = warning;
}

}  // namespace kelvor
