#include "kelvor/app.hpp"

#include <algorithm>
#include <chrono>
#include <span>
#include <utility>

#include "kelvor/compose.hpp"
#include "kelvor/connection.hpp"
#include "kelvor/direct.hpp"
#include "kelvor/identity.hpp"
#include "kelvor/plain_words.hpp"

namespace kelvor {

void ThreadSubscriber::subscribe(std::shared_ptr<brisel::Client> client, std::string channel,
                                 std::optional<brisel::ReplaySince> since) {
  const bool started = spawn_detached([client = std::move(client), channel = std::move(channel), since] {
    if (since) {
      (void)client->subscribe_channel_since(channel, *since);
    } else {
      (void)client->subscribe_channel(channel);
    }
  });
  if (!started) fatal_spawn_failure();
}

void QueueSubscriber::subscribe(std::shared_ptr<brisel::Client> client, std::string channel,
                                std::optional<brisel::ReplaySince> since) {
  OutgoingSend send{.ticket = 0,
                    .client = client,
                    .channel = channel,
                    .recipient = {},
                    .body = {},
                    .subscription = true,
                    .id = {},
                    .since = since};
  if (!queue_->submit(std::move(send))) fallback_.subscribe(std::move(client), std::move(channel), since);
}

App::App(SharedCells shared, std::string relay_host, AppServices services, TransportPolicy policy)
    : cells(std::move(shared)),
      relay_host_(std::move(relay_host)),
      services_(std::move(services)),
      policy_(policy) {
  // Before the worker's first subscriptions, which read it.
  if (cells.history_on_join) cells.history_on_join->store(services_.history_on_join);
  history.add_conversation(std::string(kDefaultChannel));
  channels.push_back(Channel{.name = std::string(kDefaultChannel),
                             .label = channel_label(kDefaultChannel, false),
                             .unread = 0,
                             .is_dm = false});
}

std::string tried_addresses(const RelayConfig& config, TransportPolicy policy) {
  if (policy == TransportPolicy::SecureOnly || config.relay_pin) return config.tarn_address();
  return concat({config.tarn_address(), " or ", config.tcp_address()});
}

std::unique_ptr<App> App::start(const RelayConfig& config, AppServices services, TransportPolicy policy,
                                ReconnectSettings reconnect) {
  // A pinned relay is reached over Tarn or not at all, and a failure is explained as one of
  // the secure transport (the pin's own error included), not as an unreachable host.
  if (config.relay_pin) policy = TransportPolicy::SecureOnly;
  // A front end's thread never writes to the relay itself.
  if (!services.send_queue) services.send_queue = SendQueue::start();
  std::shared_ptr<const OwnKeys> own = std::move(services.own_keys);
  SharedCells cells = SharedCells::make();
  cells.joined->set(std::move(services.joined));
  cells.delivery->update([&](brisel::DeliveryTracker& tracker) {
    for (const auto& [conversation, position] : services.delivery_positions) tracker.restore(conversation, position);
  });
  auto app =
      std::make_unique<App>(std::move(cells), tried_addresses(config, policy), std::move(services), policy);
  start_connection_worker(config, app->cells, policy, std::move(reconnect), std::move(own));
  return app;
}

SteadyTime App::now() const {
  return services_.clock ? services_.clock() : std::chrono::steady_clock::now();
}

std::vector<ChatMessage> App::begin_frame(std::size_t max_filed) {
  link_news_.clear();
  outbox_news_.clear();
  expire_notice();
  adopt_connection();
  // The link state goes before the intake: the receive thread delivers every message before
  // it reports its end, so whatever it received is taken in this frame.
  notice_link_state();
  collect_outcomes();
  take_acks();
  expire_unacknowledged();
  std::vector<ChatMessage> filed = take_inbox(max_filed);
  watch_peer_keys();
  // After the intake: the keys the new connection was told about are in by now, if they came.
  flush_outbox();
  if (reconnecting && countdown_shown_) show_countdown(true);
  return filed;
}

void App::adopt_connection() {
  // The identity is made before the first attempt, so that it can be shown and copied while
  // no relay answers yet.
  if (own_key_text.empty()) own_key_text = cells.identity_slot->get();
  // Acquire pairs with the worker's release: the client is in its slot once this reads true.
  if (!cells.connected->load(std::memory_order_acquire)) return;
  // The handover is read before the slot: the worker fills the slot first, so the client
  // read here is at least as new as the generation.
  const Handover handover = cells.link->handover();
  if (connection_seen && handover.generation == adopted_generation_) return;
  // A first connection that came after failed attempts ends a wait just as a reconnection
  // does.
  const bool reconnected = connection_seen || reconnecting;
  adopted_generation_ = handover.generation;
  client = cells.client_slot->get();
  relay_node = handover.node;
  own_key_text = cells.identity_slot->get();
  connection_seen = true;
  if (reconnected) {
    link_down = false;
    reconnecting = false;
    link_error.clear();
    retry_at.reset();
    countdown_shown_ = false;
    key_wait_until_ = now() + kKeyWaitAfterReconnect;
    // A channel joined while the worker was subscribing the new connection may have missed
    // it; the worker says which it subscribed.
    for (const std::string& name : cells.joined->get()) {
      const auto& done = handover.channels;
      if (std::find(done.begin(), done.end(), name) != done.end()) continue;
      if (services_.subscriber) services_.subscriber->subscribe(client, name, join_since(name));
    }
  }
  // Tell the user the truth about the link: a plain TCP connection is not encrypted, and
  // over Tarn the suite shown is the one the handshake agreed.
  const brisel::TransportInfo info = client ? client->transport_info() : brisel::TransportInfo{};
  link_secure = info.secure;
  if (info.secure && !info.relay_fingerprint.empty()) {
    status = kStatusTarnAuthenticated;
    set_detail(concat({suite_display_text(info.cipher_suite), kDetailRelayAuthenticated,
                       std::string_view(info.relay_fingerprint).substr(0, 8)}),
               false);
  } else if (info.secure) {
    status = kStatusTarn;
    set_detail(suite_display_text(info.cipher_suite), false);
  } else {
    status = kStatusTcp;
    set_detail(std::string(kDetailPlainTcp), true);
  }
}

void App::notice_link_state() {
  for (LinkEvent& event : cells.link->take_events()) {
    apply_link_event(event);
    link_news_.push_back(std::move(event));
  }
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
    // Secure only: plain TCP was never tried, so the reason is the secure transport's own
    // error, and the user is told it rather than a bare "unreachable".
    if (policy_ == TransportPolicy::SecureOnly) {
      set_detail(concat({kDetailNoSecureConnection, link_error}), true);
    } else {
      set_detail(concat({kDetailNoRelay, relay_host_}), true);
    }
  }
}

void App::apply_link_event(const LinkEvent& event) {
  if (const auto* lost = std::get_if<LinkEvent::Lost>(&event.value)) {
    // A connection older than the adopted one was replaced already.
    if (lost->generation < adopted_generation_) return;
    link_down = true;
    reconnecting = true;
    link_error = lost->reason;
    retry_at = lost->retry_at;
    status = connection_seen ? kStatusReconnecting : kStatusOffline;
    show_countdown();
  } else if (const auto* failed = std::get_if<LinkEvent::AttemptFailed>(&event.value)) {
    if (!reconnecting) return;
    retry_at = failed->retry_at;
    show_countdown();
  } else if (const auto* back = std::get_if<LinkEvent::Reconnected>(&event.value)) {
    if (back->generation != adopted_generation_ || !back->downgraded) return;
    // Said loudly: the user chose a secure link and has lost it.
    set_detail(std::string(kDetailDowngraded), true);
  }
}

void App::link_broken(std::string reason) {
  cells.link->report_lost(adopted_generation_, reason);
  link_down = true;
  reconnecting = true;
  link_error = std::move(reason);
  retry_at.reset();  // the worker names the time with its event
  status = kStatusReconnecting;
  show_countdown();
}

void App::show_countdown(bool refresh) {
  const SteadyTime at = now();
  const std::string when =
      retry_at && *retry_at > at
          ? concat({kDetailRetryingIn, std::to_string(seconds_until(at, *retry_at)), " s"})
          : std::string(kDetailReconnecting);
  std::string text = connection_seen ? concat({kDetailConnectionLost, link_error, when})
                     : policy_ == TransportPolicy::SecureOnly
                         ? concat({kDetailNoSecureConnection, link_error, when})
                         : concat({kDetailNoRelay, relay_host_, when});
  if (refresh && notice_until_) {
    lasting_detail_ = std::move(text);
    lasting_warning_ = true;
  } else {
    set_detail(std::move(text), true);
  }
  countdown_shown_ = true;
}

bool App::reconnect_now() {
  if (!reconnecting) return false;
  cells.link->retry_now();
  retry_at.reset();
  show_countdown();
  return true;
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
    if (is_dm) make_room_for_direct();
    channels.push_back(Channel{.name = key, .label = channel_label(key, is_dm), .unread = 0, .is_dm = is_dm});
    channel = &channels.back();
  }
  history.add_conversation(key);
  return *channel;
}

void App::make_room_for_direct() {
  if (untouched_by_news_.size() < kMaxUntouchedDirectConversations) return;
  const auto holds = [](const std::deque<OutboxEntry>& q, const std::string& key) {
    return std::any_of(q.begin(), q.end(), [&](const OutboxEntry& e) { return e.key == key; });
  };
  for (auto it = untouched_by_news_.begin(); it != untouched_by_news_.end();) {
    const std::string key = it->second;
    const auto peer = dm_address(key);
    const PeerKeyRecord* record = peer ? keys.find(*peer) : nullptr;
    if (record != nullptr && record->verified) {
      // Verified (as in a profile kept from an earlier run): the user took part after all.
      it = untouched_by_news_.erase(it);
      touched_.insert(key);
      if (untouched_by_news_.size() < kMaxUntouchedDirectConversations) return;
      continue;
    }
    // Kept whatever its age: the one on screen, and one with messages waiting to go.
    if (key == current_channel || holds(outbox_, key) || holds(in_flight_, key) || holds(held_, key)) {
      ++it;
      continue;
    }
    untouched_by_news_.erase(it);
    last_news_.erase(key);
    if (peer) keys.forget(*peer);
    history.remove_conversation(key);
    std::erase_if(channels, [&](const Channel& c) { return c.name == key; });
    return;
  }
}

void App::touch(const std::string& key) {
  if (!is_dm_key(key) || !touched_.insert(key).second) return;
  if (const auto news = last_news_.find(key); news != last_news_.end()) untouched_by_news_.erase(news->second);
}

void App::note_news(const std::string& key, bool is_dm) {
  const std::uint64_t now = ++news_clock_;
  auto [at, added] = last_news_.try_emplace(key, now);
  const bool untouched = is_dm && !touched_.contains(key);
  if (!added) {
    if (untouched) untouched_by_news_.erase(at->second);
    at->second = now;
  }
  if (untouched) untouched_by_news_.emplace(now, key);
}

void App::file_message(ChatMessage message) {
  // The relay keeps sending a left channel until the connection ends.
  if (std::find(left_.begin(), left_.end(), message.channel) != left_.end()) return;
  Channel& channel = ensure_conversation(message.channel, message.is_dm);
  note_news(message.channel, message.is_dm);
  if (message.channel != current_channel || !seen_) ++channel.unread;
  if (message.signature == SignatureState::Failed) ++signature_failures;
  const std::string key = message.channel;
  history.append(key, std::move(message));
}

std::optional<brisel::Bytes> App::recipient_key(const brisel::Identity& recipient) {
  // The relay forwards an announcement to the other connections only, so the own key never
  // comes back as a peer's; a note to oneself is sealed to the key announced at start.
  if (recipient == client->identity()) return cells.own_kem_public_key->get();
  std::optional<brisel::Bytes> announced = client->peer_key(recipient);
  if (announced) observe_key(recipient, *announced);
  return announced;
}

brisel::Result<std::optional<OutgoingSend>> App::prepare(const std::string& key, const std::string& text) {
  OutgoingSend send{
      .ticket = 0, .client = client, .channel = {}, .recipient = {}, .body = {}, .subscription = false};
  if (!is_dm_key(key)) {
    send.channel = key;
    send.body.assign(text.begin(), text.end());
    return std::optional<OutgoingSend>(std::move(send));
  }
  // The address is read before anything is sealed: the key to seal to is looked up by it.
  const auto recipient = dm_address(key);
  if (!recipient) return std::unexpected(recipient.error());
  const std::optional<brisel::Bytes> public_key = recipient_key(*recipient);
  if (!public_key) return brisel::io_error(brisel::IoErrorKind::NotFound, std::string(kNoRecipientKey));
  // A key other than the one the user accepted may be an attacker's: nothing is sealed to it
  // until the user has looked. What is sealed is always the accepted key, which recipient_key
  // has just compared with the announced one.
  if (keys.change_pending(*recipient)) return std::optional<OutgoingSend>();
  const PeerKeyRecord* record = keys.find(*recipient);
  const brisel::Bytes& seal_key = record != nullptr ? record->accepted : *public_key;
  auto payload = seal_direct_payload(text, seal_key);
  if (!payload) return std::unexpected(payload.error());
  send.recipient = *recipient;
  send.body = std::move(*payload);
  send.seal_key = seal_key;
  return std::optional<OutgoingSend>(std::move(send));
}

void App::send() {
  if (input.empty() || (!client && !reconnecting)) return;
  // Refused whole and left in the input, for the user to shorten or split.
  if (auto refusal = too_long_text(current_channel, input)) {
    show_notice(std::move(*refusal), true);
    return;
  }
  const brisel::Result<Delivery> sent = send_to(current_channel, std::exchange(input, std::string{}));
  if (!sent) show_notice(concat({kDetailSendFailed, sent.error().text()}), true);
}

brisel::Result<Delivery> App::transmit(const std::string& key, const std::string& text,
                                       const std::optional<brisel::MessageId>& id) {
  auto prepared = prepare(key, text);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (!*prepared) return Delivery::Held;
  (*prepared)->id = id;
  const brisel::Result<void> sent = write_now(**prepared);
  if (!sent) return std::unexpected(sent.error());
  return Delivery::Sent;
}

ChatMessage* App::add_own_message(const std::string& key, std::string text, bool dm) {
  ensure_conversation(key, dm);
  return history.append(key, ChatMessage{.sender = own_sender(),
                                         .text = std::move(text),
                                         .time = local_time_text(),
                                         .channel = key,
                                         .own = true,
                                         .is_dm = dm,
                                         .not_sent = false,
                                         .sender_identity = own_key_text});
}

brisel::Result<Delivery> App::send_to(const std::string& key, std::string text) {
  // Before the first connection a worker that retries it keeps what is typed for it.
  if (!client && !reconnecting) {
    return brisel::io_error(brisel::IoErrorKind::NotConnected, "not connected to the relay yet");
  }
  if (auto refusal = too_long_text(key, text))
    return brisel::io_error(brisel::IoErrorKind::InvalidInput, *refusal);
  const bool dm = is_dm_key(key);
  touch(key);
  brisel::Result<void> sent;
  if (dm) {
    // A wrong address will not get better by waiting: it fails now, queued or not.
    if (const auto address = dm_address(key); !address) sent = std::unexpected(address.error());
  }
  if (sent && !reconnecting && cells.link->reconnects()) {
    // The receive thread may have seen the end of the connection since this frame began; a
    // write into it now could still succeed and be lost.
    if (auto loss = cells.link->loss_of(adopted_generation_)) link_broken(std::move(*loss));
  }
  if (sent) {
    // Behind messages that still wait, so that the conversation keeps its order; and kept in
    // the outbox until the relay answers, where it does.
    if (reconnecting || !outbox_.empty() || !in_flight_.empty() || services_.send_queue || acks_supported()) {
      brisel::Result<Delivery> queued = enqueue(key, std::move(text), dm);
      flush_outbox();
      return queued;
    }
    const brisel::Result<Delivery> delivered = transmit(key, text);
    if (delivered && *delivered == Delivery::Held) return hold(key, std::move(text));
    if (!delivered) sent = std::unexpected(delivered.error());
    if (!sent && is_broken_connection(sent.error()) && cells.link->reconnects()) {
      link_broken(sent.error().text());
      return enqueue(key, std::move(text), dm);
    }
  }

  // Kept locally whether or not it left the machine, so a failed send loses nothing; marked,
  // so that it does not look delivered.
  if (ChatMessage* shown = add_own_message(key, std::move(text), dm)) {
    shown->not_sent = !sent.has_value();
    if (!sent) shown->not_sent_reason = plain_words(sent.error().text());
  }
  if (!sent) return std::unexpected(std::move(sent.error()));
  return Delivery::Sent;
}

std::optional<brisel::IoError> App::outbox_room(std::size_t cost) const {
  const std::size_t waiting = outbox_.size() + in_flight_.size() + held_.size();
  if (waiting < kOutboxMaxMessages && outbox_bytes_ + cost <= kOutboxMaxBytes) return std::nullopt;
  const std::string why = waiting >= kOutboxMaxMessages
                              ? concat({std::to_string(kOutboxMaxMessages), " messages wait to be sent"})
                              : concat({std::to_string(kOutboxMaxBytes >> 20), " MiB wait to be sent"});
  return brisel::IoError{brisel::IoErrorKind::Other, concat({kOutboxFull, why})};
}

brisel::Result<Delivery> App::hold(const std::string& key, std::string text) {
  auto kept = keep(held_, &ChatMessage::held, key, std::move(text), true);
  if (!kept) return std::unexpected(std::move(kept.error()));
  return Delivery::Held;
}

brisel::Result<Delivery> App::enqueue(const std::string& key, std::string text, bool dm) {
  auto kept = keep(outbox_, &ChatMessage::pending, key, std::move(text), dm);
  if (!kept) return std::unexpected(std::move(kept.error()));
  return Delivery::Queued;
}

brisel::Result<std::uint64_t> App::keep(std::deque<OutboxEntry>& queue, bool ChatMessage::*mark,
                                        const std::string& key, std::string text, bool dm) {
  const std::size_t cost = key.size() + text.size();
  if (auto full = outbox_room(cost)) {
    if (ChatMessage* shown = add_own_message(key, std::move(text), dm)) {
      shown->not_sent = true;
      shown->not_sent_reason = full->text();
    }
    return std::unexpected(std::move(*full));
  }
  const std::uint64_t id = ++last_outbox_id_;
  // Marked so that the flush (or the release) finds it in place; one the history could not
  // keep still goes.
  if (ChatMessage* shown = add_own_message(key, text, dm)) {
    shown->*mark = true;
    shown->outbox_id = id;
  }
  queue.push_back(OutboxEntry{.id = id, .key = key, .text = std::move(text)});
  outbox_bytes_ += cost;
  return id;
}

void App::flush_outbox() {
  if (!client || reconnecting) return;
  if (!requeue_unacknowledged()) return;
  while (!outbox_.empty()) {
    OutboxEntry& entry = outbox_.front();
    if (entry.early_ack) {
      // Answered before its connection was lost: it is not sent again.
      const OutboxEntry answered = std::move(entry);
      outbox_.pop_front();
      settle_answer(answered, *answered.early_ack);
      continue;
    }
    if (is_dm_key(entry.key) && now() < key_wait_until_) {
      // The recipient's key may still be on its way from the relay; everything behind this
      // message waits too, so that nothing overtakes it.
      const auto recipient = dm_address(entry.key);
      if (recipient && !recipient_key(*recipient)) return;
    }
    brisel::Result<Delivery> delivered;
    if (services_.send_queue) {
      auto prepared = prepare(entry.key, entry.text);
      if (prepared && *prepared) {
        (*prepared)->ticket = last_ticket_ + 1;
        (*prepared)->id = tag_for_sending(entry);
        // A full queue: it waits, first in the outbox, for the next frame.
        if (!services_.send_queue->submit(std::move(**prepared))) return;
        entry.ticket = ++last_ticket_;
        entry.generation = adopted_generation_;
        in_flight_.push_back(std::move(entry));
        outbox_.pop_front();
        continue;
      }
      // Held, or a failure of its own (no key, the sealing): settled now.
      if (prepared) {
        delivered = Delivery::Held;
      } else {
        delivered = std::unexpected(std::move(prepared.error()));
      }
    } else {
      const std::optional<brisel::MessageId> id = tag_for_sending(entry);
      delivered = transmit(entry.key, entry.text, id);
      if (!delivered && is_broken_connection(delivered.error()) && cells.link->reconnects()) {
        link_broken(delivered.error().text());
        return;  // it stays first in the outbox
      }
      if (delivered && *delivered == Delivery::Sent && id) {
        entry.generation = adopted_generation_;
        OutboxEntry written = std::move(entry);
        outbox_.pop_front();
        await_ack(std::move(written));
        continue;
      }
    }
    const bool held = delivered && *delivered == Delivery::Held;
    brisel::Result<void> sent;
    if (!delivered) sent = std::unexpected(delivered.error());
    settle(entry, held, sent);
    if (held) {
      // Still counted against the limits: it waits, only for the user now.
      held_.push_back(std::move(entry));
      outbox_.pop_front();
      continue;
    }
    outbox_bytes_ -= entry.key.size() + entry.text.size();
    outbox_.pop_front();
  }
}

void App::collect_outcomes() {
  if (!services_.send_queue) return;
  for (const SendOutcome& outcome : services_.send_queue->take_outcomes()) {
    // Outcomes come in the order of the sends. One of a send already put back in the outbox
    // after a broken connection is late: its fate is decided.
    if (in_flight_.empty() || outcome.ticket != in_flight_.front().ticket) continue;
    if (!outcome.result && is_broken_connection(outcome.result.error()) && cells.link->reconnects()) {
      // Only the connection the send went out on is reported lost: a newer one may be up.
      if (in_flight_.front().generation == adopted_generation_ && !reconnecting) {
        link_broken(outcome.result.error().text());
      }
      // It and everything sent behind it go first in the outbox again, in order, for the
      // next connection; they stay marked "sending…".
      while (!in_flight_.empty()) {
        outbox_.push_front(std::move(in_flight_.back()));
        in_flight_.pop_back();
      }
      continue;
    }
    OutboxEntry entry = std::move(in_flight_.front());
    in_flight_.pop_front();
    if (outcome.result && entry.tagged) {
      // Written; gone only once the relay says so.
      await_ack(std::move(entry));
      continue;
    }
    settle(entry, false, outcome.result);
    outbox_bytes_ -= entry.key.size() + entry.text.size();
  }
}

void App::settle(const OutboxEntry& entry, bool held, const brisel::Result<void>& sent,
                 std::optional<brisel::AckStatus> ack) {
  OutboxResult result;
  result.held = held;
  result.ack = ack;
  const brisel::MessageId message_id = entry.message_id.value_or(brisel::MessageId{});
  const std::string reason = sent ? std::string() : plain_words(sent.error().text());
  bool shown = false;
  if (History::Messages* found = history.find(entry.key)) {
    // A front end that forgets printed messages, or the history's bounds, may have let it go
    // already.
    for (auto it = found->rbegin(); it != found->rend() && !shown; ++it) {
      if (it->outbox_id != entry.id) continue;
      it->pending = false;
      it->held = held;
      it->not_sent = !sent.has_value();
      it->acked = ack == brisel::AckStatus::Routed;
      it->not_sent_reason = reason;
      it->message_id = message_id;
      result.message = *it;
      shown = true;
    }
  }
  if (!shown) {
    result.message = ChatMessage{.sender = own_sender(),
                                 .text = entry.text,
                                 .time = local_time_text(),
                                 .channel = entry.key,
                                 .own = true,
                                 .is_dm = is_dm_key(entry.key),
                                 .not_sent = !sent.has_value(),
                                 .sender_identity = own_key_text,
                                 .held = held,
                                 .acked = ack == brisel::AckStatus::Routed,
                                 .not_sent_reason = reason,
                                 .message_id = message_id};
  }
  if (!sent) {
    show_notice(concat({kDetailSendFailed, sent.error().text()}), true);
    result.error = sent.error();
  }
  outbox_news_.push_back(std::move(result));
}

brisel::Result<std::string> App::open_direct(std::string_view text) {
  text = trimmed(text);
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
    show_notice(opened.error().text(), true);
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
    show_notice(opened.error().text(), true);
    return false;
  }
  identity_input.clear();
  return true;
}

void App::watch_peer_keys() {
  if (!client) return;
  for (const Channel& channel : channels) {
    if (!channel.is_dm) continue;
    const auto peer = dm_address(channel.name);
    if (!peer || *peer == client->identity()) continue;
    // The client's store forgets keys strangers push out; a conversation's peer stays.
    (void)client->keep_peer_key(*peer);
    if (auto announced = client->peer_key(*peer)) observe_key(*peer, *announced);
  }
}

void App::observe_key(const brisel::Identity& peer, brisel::ByteView key) {
  const KeyNews news = keys.observe(peer, key);
  if (news == KeyNews::Restored) {
    // The owner is back with the key the user accepted: what waited goes out to it.
    std::erase(key_news_, dm_key(peer));
    release_held(peer);
    return;
  }
  if (news != KeyNews::Changed) return;
  std::string conversation = dm_key(peer);
  // Bounded by the peers there are: each appears at most once until taken.
  if (std::find(key_news_.begin(), key_news_.end(), conversation) == key_news_.end()) {
    key_news_.push_back(std::move(conversation));
  }
}

brisel::Result<brisel::Identity> App::peer_of(std::string_view text) {
  text = trimmed(text);
  const auto peer = dm_address(text);
  if (!peer) return std::unexpected(peer.error());
  if (!client) return brisel::io_error(brisel::IoErrorKind::NotConnected, "not connected to the relay yet");
  const std::optional<brisel::Bytes> announced = recipient_key(*peer);
  // The own identity is not in the book: a note to oneself always uses the own key.
  if (*peer != client->identity() && keys.find(*peer) == nullptr) {
    return brisel::io_error(brisel::IoErrorKind::NotFound, std::string(kNoRecipientKey));
  }
  if (*peer == client->identity() && !announced) {
    return brisel::io_error(brisel::IoErrorKind::NotFound, std::string(kNoRecipientKey));
  }
  return *peer;
}

brisel::Result<SafetyView> App::safety(std::string_view text) {
  const auto peer = peer_of(text);
  if (!peer) return std::unexpected(peer.error());
  const std::optional<brisel::Bytes> own_key = cells.own_kem_public_key->get();
  if (!own_key) return brisel::io_error(brisel::IoErrorKind::NotFound, std::string(kNoRecipientKey));
  SafetyView view;
  view.conversation = dm_key(*peer);
  if (const PeerKeyRecord* record = keys.find(*peer)) {
    view.code = safety_code(client->identity(), *own_key, *peer, record->latest());
    view.verified = record->verified;
  } else {
    view.code = safety_code(client->identity(), *own_key, *peer, *own_key);
  }
  view.warning = key_warning(view.conversation);
  return view;
}

brisel::Result<void> App::trust(std::string_view text) {
  const auto peer = peer_of(text);
  if (!peer) return std::unexpected(peer.error());
  (void)keys.trust(*peer);
  touch(dm_key(*peer));
  release_held(*peer);
  return {};
}

brisel::Result<void> App::accept_new_key(std::string_view text) {
  const auto peer = peer_of(text);
  if (!peer) return std::unexpected(peer.error());
  (void)keys.accept(*peer);
  release_held(*peer);
  return {};
}

void App::release_held(const brisel::Identity& peer) {
  std::deque<OutboxEntry> keep;
  for (OutboxEntry& entry : held_) {
    const auto address = dm_address(entry.key);
    if (!address || *address != peer) {
      keep.push_back(std::move(entry));
      continue;
    }
    if (History::Messages* found = history.find(entry.key)) {
      for (auto it = found->rbegin(); it != found->rend(); ++it) {
        if (it->outbox_id != entry.id) continue;
        it->held = false;
        it->pending = true;
        break;
      }
    }
    // Through the outbox, which seals each one now, to the accepted key, and reports each.
    outbox_.push_back(std::move(entry));
  }
  held_ = std::move(keep);
  flush_outbox();
}

std::optional<std::string> App::key_warning(std::string_view conversation) const {
  if (!is_dm_key(conversation)) return std::nullopt;
  const auto peer = dm_address(conversation);
  if (!peer || !keys.change_pending(*peer)) return std::nullopt;
  return concat({identity_text(*peer).substr(0, 8), kNewKeyWarning});
}

bool App::is_verified(std::string_view conversation) const {
  if (!is_dm_key(conversation)) return false;
  const auto peer = dm_address(conversation);
  if (!peer) return false;
  const PeerKeyRecord* record = keys.find(*peer);
  return record != nullptr && record->verified;
}

bool App::unproven_from_verified(const ChatMessage& message) const {
  if (message.own || message.signature == SignatureState::Signed) return false;
  if (message.is_dm) return is_verified(message.channel);
  return !message.sender_identity.empty() && is_verified(concat({kDmPrefix, message.sender_identity}));
}

void App::copy_key() {
  if (services_.clipboard) services_.clipboard->set_text(own_key_text);
  show_notice(std::string(kDetailKeyCopied), false);
}

void App::select_channel(const std::string& name) {
  current_channel = name;
  touch(name);
  if (Channel* channel = find_channel(name)) channel->unread = 0;
  if (is_dm_key(name)) return;
  // Remembered for the connections to come, which the worker subscribes again.
  cells.joined->update([&](std::vector<std::string>& joined) {
    if (name != kDefaultChannel && std::find(joined.begin(), joined.end(), name) == joined.end()) {
      joined.push_back(name);
    }
  });
  if (client && !link_down && services_.subscriber)
    services_.subscriber->subscribe(client, name, join_since(name));
}

void App::forget_messages() {
  history.clear_messages();
}

std::string App::current_label() const {
  const auto found = std::find_if(channels.begin(), channels.end(),
                                  [&](const Channel& channel) { return channel.name == current_channel; });
  return found == channels.end() ? channel_label(kDefaultChannel, false) : label_of(*found);
}

std::string App::label_of(const Channel& channel) const {
  if (!channel.is_dm) return channel.label;
  const auto peer = nicknames.find(channel.name);
  return peer ? concat({"DM ", nicknames.display(channel.name)}) : channel.label;
}

std::string App::own_sender() const {
  return own_key_text.size() >= 8 ? own_key_text.substr(0, 8) : std::string("me");
}

void App::set_detail(std::string text, bool warning) {
  lasting_detail_ = text;
  lasting_warning_ = warning;
  status_detail = std::move(text);
  detail_is_warning = warning;
  countdown_shown_ = false;
  notice_until_.reset();
}

void App::show_notice(std::string text, bool warning) {
  status_detail = std::move(text);
  detail_is_warning = warning;
  notice_until_ = now() + kNoticeShownFor;
}

void App::expire_notice() {
  if (!notice_until_ || now() < *notice_until_) return;
  notice_until_.reset();
  status_detail = lasting_detail_;
  detail_is_warning = lasting_warning_;
}

}  // namespace kelvor
