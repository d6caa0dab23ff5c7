#pragma once

// The application model: every conversation, the conversation list, the input line and the
// connection status, changed only by the functions below and only on the front end's own
// thread. A front end draws from these fields and calls the actions for the user's intents;
// nothing here knows how it is drawn.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brisel/client.hpp"
#include "kelvor/cells.hpp"
#include "kelvor/chat.hpp"
#include "kelvor/connection.hpp"
#include "kelvor/history.hpp"
#include "kelvor/link.hpp"
#include "kelvor/nicknames.hpp"
#include "kelvor/relay_config.hpp"
#include "kelvor/safety.hpp"
#include "kelvor/send_queue.hpp"

namespace kelvor {

// Status texts, shown as they stand.
inline constexpr std::string_view kStatusConnecting = "CONNECTING";
inline constexpr std::string_view kStatusTarn = "TARN";
// Over Tarn with a relay that proved the pinned key.
inline constexpr std::string_view kStatusTarnAuthenticated = "TARN \u2713";
// In the status detail after the suite, with the fingerprint's first 8 hex digits.
inline constexpr std::string_view kDetailRelayAuthenticated = " - relay authenticated ";
inline constexpr std::string_view kStatusTcp = "TCP";
inline constexpr std::string_view kStatusOffline = "OFFLINE";
inline constexpr std::string_view kStatusReconnecting = "RECONNECTING";
inline constexpr std::string_view kDetailConnecting = "Connecting via TARN...";
inline constexpr std::string_view kDetailPlainTcp = "Plain TCP - not encrypted";
inline constexpr std::string_view kDetailKeyCopied = "Key copied to clipboard";
inline constexpr std::string_view kDetailSendFailed = "Send failed: ";
inline constexpr std::string_view kDetailConnectionLost = "Connection lost: ";
inline constexpr std::string_view kDetailNoRelay = "No relay reachable at ";
inline constexpr std::string_view kDetailNoSecureConnection = "No secure connection: ";
// After "Connection lost: " and the reason while the worker waits for its next attempt, with
// the whole seconds left and " s"; or, once the attempt is under way, the second text.
inline constexpr std::string_view kDetailRetryingIn = " - retrying in ";
inline constexpr std::string_view kDetailReconnecting = " - reconnecting...";
// A connection that ran over Tarn came back over plain TCP only.
inline constexpr std::string_view kDetailDowngraded = "Reconnected over plain TCP - NOT ENCRYPTED (was Tarn)";
// How long a notice (a refusal, a failed send, "Key copied to clipboard") stays in the
// status detail before the connection's own text returns.
inline constexpr std::chrono::seconds kNoticeShownFor{5};
// The send error when the outbox holds as much as it may.
inline constexpr std::string_view kOutboxFull = "outbox full: ";

// The outbox: what the user typed while the link was down, held in memory until it is back.
// Bounded, so that a long outage cannot take all the memory; beyond either limit a send fails.
inline constexpr std::size_t kOutboxMaxMessages = 1000;
// Direct conversations that others started and the user never took part in (never opened,
// wrote to or verified), kept at most: anyone may write from as many made-up identities as
// they like. Beyond it the one quiet longest goes, with its messages and its writer's key.
inline constexpr std::size_t kMaxUntouchedDirectConversations = 4096;
inline constexpr std::size_t kOutboxMaxBytes = std::size_t{4} << 20;
// How long a message written to the relay, on a connection that acknowledges messages, may
// wait there for its acknowledgement before it is marked not sent (kNoAcknowledgement). The
// time runs from the last write on a connection that is up: a message whose connection was
// lost waits for the next one, as everything typed meanwhile does, and is sent again there.
inline constexpr std::chrono::seconds kAckLimit{120};
// How many earlier messages the window asks for when it joins a channel.
inline constexpr std::uint32_t kWindowHistoryOnJoin = 50;
// How long after a reconnect a queued direct message waits for its recipient's key. The relay
// replays the keys it knows when the inbox is subscribed again, but they reach the receive
// thread some time after the connection is handed over.
inline constexpr std::chrono::milliseconds kKeyWaitAfterReconnect{3000};

// begin_frame's default: every message the receive thread delivered is filed at once.
inline constexpr std::size_t kFileEverything = std::numeric_limits<std::size_t>::max();

// Clipboard: where the copy key action puts the identity text.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual void set_text(const std::string& text) = 0;
};

// ChannelSubscriber: how the select action subscribes to a channel without blocking the
// front end's thread.
// since, when given, asks the relay's log first for what it holds of the channel from there
// (a relay that keeps no log is never asked).
class ChannelSubscriber {
 public:
  virtual ~ChannelSubscriber() = default;
  virtual void subscribe(std::shared_ptr<brisel::Client> client, std::string channel,
                         std::optional<brisel::ReplaySince> since) = 0;
};

// ThreadSubscriber makes the subscription on a short-lived detached thread that holds a copy
// of the name and a share of the client; the result is discarded. A thread that cannot be
// created is fatal.
class ThreadSubscriber final : public ChannelSubscriber {
 public:
  void subscribe(std::shared_ptr<brisel::Client> client, std::string channel,
                 std::optional<brisel::ReplaySince> since) override;
};

// QueueSubscriber makes the subscription through the send queue, behind the messages handed
// to it already and ahead of those typed later, so that the relay has it before it routes
// them; its outcome is not looked at. When the queue is full it falls back to a thread of its
// own, as ThreadSubscriber does.
class QueueSubscriber final : public ChannelSubscriber {
 public:
  explicit QueueSubscriber(std::shared_ptr<SendQueue> queue) noexcept : queue_(std::move(queue)) {}
  void subscribe(std::shared_ptr<brisel::Client> client, std::string channel,
                 std::optional<brisel::ReplaySince> since) override;

 private:
  std::shared_ptr<SendQueue> queue_;
  ThreadSubscriber fallback_;
};

// Conversations with the position their relay log was read up to.
using DeliveryPositions = std::vector<std::pair<brisel::Conversation, brisel::LogPosition>>;

struct AppServices {
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<ChannelSubscriber> subscriber;
  // The steady clock, for the reconnect countdown and the outbox; tests put their own.
  std::function<SteadyTime()> clock{};
  // Where sends are written, off the front end's thread; App::start makes one. Without it
  // every send is written on the calling thread (the model's tests, which script the link).
  std::shared_ptr<SendQueue> send_queue{};
  // A kept identity and key pair (a profile) for App::start's worker; empty: fresh ones.
  std::shared_ptr<const OwnKeys> own_keys{};
  // Channels joined in an earlier run, for App::start's worker to subscribe from the start.
  std::vector<std::string> joined{};
  // How many earlier messages joining a channel asks the relay's log for (0: none), shown
  // marked earlier; a channel already followed resumes after its last message instead.
  std::uint32_t history_on_join = 0;
  // Where each conversation was read up to in an earlier run (a profile), so the first
  // connection resumes there instead of being sent the whole log again.
  DeliveryPositions delivery_positions{};
};

// What became of a send: it left the machine, it waits in the outbox for the link, or it is
// held until the user accepts the recipient's new key.
enum class Delivery { Sent, Queued, Held };

// One message that left the outbox (error empty), or that the outbox gave up on.
struct OutboxResult {
  ChatMessage message;
  std::optional<brisel::IoError> error;
  // It did not go: its recipient announced a new key, and it is held until that is accepted.
  bool held = false;
  // The relay's answer to a message that went out tagged (message.message_id): routed or
  // refused. Nothing when the relay acknowledges nothing, or gave no answer in time (then
  // error says so).
  std::optional<brisel::AckStatus> ack;
};

// What a direct conversation's header shows about the peer's key.
struct SafetyView {
  std::string conversation;  // "dm:" and the peer's identity
  std::string code;          // over the key announced last
  bool verified = false;
  // The peer's key changed and the user has not accepted the new one: the warning text.
  std::optional<std::string> warning;
};

// tried_addresses: the relay's addresses a worker with this policy tries, ports and all, as
// the user is told them when none answers ("host:tarnport or host:tcpport").
[[nodiscard]] std::string tried_addresses(const RelayConfig& config, TransportPolicy policy);

struct App {
  // App over existing cells; starts nothing. relay_host is named when no relay answers; the
  // policy is the one the worker connects with, and decides how a failure is explained.
  App(SharedCells shared, std::string relay_host, AppServices services,
      TransportPolicy policy = TransportPolicy::SecureThenPlain);

  // start: fresh cells, the connection worker started on them, and the App that watches them.
  [[nodiscard]] static std::unique_ptr<App> start(const RelayConfig& config, AppServices services,
                                                  TransportPolicy policy = TransportPolicy::SecureThenPlain,
                                                  ReconnectSettings reconnect = ReconnectSettings::on());

  // Every conversation's messages, oldest first, within the history limits.
  History history;
  std::vector<Channel> channels;
  std::string current_channel{kDefaultChannel};
  std::string input;
  // The identity typed or pasted to start a direct conversation (the DM button's line).
  std::string identity_input;
  std::string own_key_text;
  std::string status{kStatusConnecting};
  std::string status_detail{kDetailConnecting};
  std::shared_ptr<brisel::Client> client;
  // The relay node the adopted connection reached ("host:port") when several are configured;
  // empty for a single relay.
  std::string relay_node;
  SharedCells cells;
  bool connection_seen = false;
  // The adopted connection runs over the Tarn secure transport.
  bool link_secure = false;
  // The receive thread has ended, or the worker gave up: no message can arrive any more.
  bool link_down = false;
  // Why the link is down: the error that ended the receive thread, or the worker's account
  // of the addresses it tried. Empty while the link is up.
  std::string link_error;
  // status_detail is a warning (plain TCP, lost or unreachable relay) rather than news.
  bool detail_is_warning = false;
  // The link is down and the worker reconnects; sends go to the outbox meanwhile.
  bool reconnecting = false;
  // When the worker's next attempt is due; nothing while one is under way or the link is up.
  std::optional<SteadyTime> retry_at;
  // Received messages whose signature failed, this run: each was filed as a warning in place
  // of the message.
  std::size_t signature_failures = 0;

  // begin_frame runs what every frame starts with: adopting the connection once the worker
  // has handed it over, noticing a receive thread that ended or a worker that gave up, and
  // filing the messages the receive thread delivered, at most max_filed of them; the rest
  // wait, in order, for the next frames (intake_pending). Returns the messages filed, in
  // order, for a front end that shows each one as it arrives.
  // It also applies the worker's link events and, once the link is back, sends what waits in
  // the outbox.
  std::vector<ChatMessage> begin_frame(std::size_t max_filed = kFileEverything);
  void adopt_connection();
  void notice_link_state();
  std::vector<ChatMessage> take_inbox(std::size_t max_filed = kFileEverything);
  // intake_pending: delivered messages are still waiting to be filed; the front end should
  // run the next frame at once rather than wait.
  [[nodiscard]] bool intake_pending() const noexcept { return !backlog_.empty(); }

  // take_link_news: the worker's link events applied since the last call (or since the start
  // of the frame), for a front end that reports each one. take_outbox_news: likewise, the
  // messages that left the outbox or were given up. Both are emptied at every frame start.
  [[nodiscard]] std::vector<LinkEvent> take_link_news() { return std::exchange(link_news_, {}); }
  [[nodiscard]] std::vector<OutboxResult> take_outbox_news() { return std::exchange(outbox_news_, {}); }
  // take_key_news: the direct conversations whose peer announced a new key since the last
  // call, each once; kept across frames until taken.
  [[nodiscard]] std::vector<std::string> take_key_news() { return std::exchange(key_news_, {}); }

  // reconnect_now asks the worker for an attempt at once; true when the link is down and the
  // worker reconnects, false (nothing done) otherwise.
  bool reconnect_now();
  // outbox_size: messages waiting for the link, or handed to the network side and not yet
  // known to have gone (on a relay that acknowledges messages: not yet acknowledged).
  [[nodiscard]] std::size_t outbox_size() const noexcept {
    return outbox_.size() + in_flight_.size() + awaiting_ack_.size();
  }
  // sending: messages handed to the network side whose outcome is not known yet, the
  // acknowledgement included where the relay gives one.
  [[nodiscard]] std::size_t sending() const noexcept { return in_flight_.size() + awaiting_ack_.size(); }
  // acks_supported: the adopted connection's relay answered the delivery hello, so every
  // message goes out tagged and is "sent" only once acknowledged.
  [[nodiscard]] bool acks_supported() const;

  // file_message adds one received message to its conversation, creating the conversation
  // when it is new and counting it as unread unless it is current and seen.
  void file_message(ChatMessage message);

  // send: the input line goes to the current conversation. Nothing happens while the input
  // is empty or before the connection is adopted. A text longer than the relay accepts is
  // refused ("Message too long: N bytes, at most M" in status_detail) and stays in the input.
  // A failed send is reported in status_detail; the message is added to the conversation
  // either way.
  void send();
  // send_to sends a text to the conversation with the given key: a relay channel, or a
  // direct message when the key begins with "dm:". The message is added to that
  // conversation (created when new) whether or not it left the machine, marked not_sent when
  // it did not; the result says whether it did. Before the connection is adopted it fails
  // with kind not connected and adds nothing; a text longer than max_text_bytes allows fails
  // with kind invalid input and the refusal text, and adds nothing either.
  //
  // A direct message is sealed to the recipient's ML-KEM-1024 key as the relay announced it
  // and never goes out in clear. Its steps run in this order: the address ("bad hex", "bad
  // pubkey"), the recipient's key ("no key for recipient", kind not found), the sealing
  // (seal's error), the send. The address comes before the sealing because the key to seal
  // to is looked up by it.
  //
  // With a send queue every message goes through the outbox (Queued), marked pending
  // ("sending…") until the network side has written it; a failure then marks it not sent,
  // except that a broken connection puts it back in the outbox, in order, for the next one.
  //
  // On a connection whose relay acknowledges messages, every message goes through the outbox
  // (Queued) under a random id of its own and stays there, pending, until the relay answers:
  // routed marks it acked ("sent"), refused marks it not sent with the reason in plain words,
  // and no answer within kAckLimit marks it not sent (kNoAcknowledgement). When the
  // connection is lost first, it goes out again on the next one under the same id, in order,
  // and the relay routes it once.
  //
  // While the worker reconnects, and while earlier messages still wait, the message goes to
  // the outbox instead (Queued), marked pending, and leaves in order once the link is back; a
  // direct message is sealed only then, to the key announced on the new connection. A send
  // that finds the connection broken reports the loss and queues the message the same way.
  // A full outbox fails the send ("outbox full: ..."). The address of a direct message is
  // checked before anything is queued.
  [[nodiscard]] brisel::Result<Delivery> send_to(const std::string& key, std::string text);
  // open_direct starts, or returns to, the direct conversation with the identity in text (64
  // hexadecimal digits in either case, blanks around them and "dm:" parts ignored): creates
  // it when new, makes it current and returns its key, "dm:" and the identity in lower case.
  // Text that the direct send could not address fails with its error ("bad hex", "bad
  // pubkey") and changes nothing. Works before the connection too.
  [[nodiscard]] brisel::Result<std::string> open_direct(std::string_view text);
  // open_direct_input is the DM button: open_direct with identity_input, which is cleared on
  // success; a failure's text goes to status_detail. True when the conversation is open.
  bool open_direct_input();
  // open_writer is a click on a message's sender: when another user wrote it and named an
  // identity, starts or returns to the direct conversation with that identity, as
  // open_direct does. An identity the direct send could not address puts its error's text in
  // status_detail. True when the conversation is open.
  bool open_writer(const ChatMessage& message);
  // writer_is_another_user: the message names a writer other than this user, so that a
  // direct conversation can start from it.
  [[nodiscard]] bool writer_is_another_user(const ChatMessage& message) const;
  // safety gives the safety code of the direct conversation with the identity in text (as
  // open_direct reads it, so a conversation key does too), over the own key and the peer's
  // key announced last, with its verified mark and key warning. Errors: those of the address
  // ("bad hex", "bad pubkey"), not connected before the connection is adopted, "no key for
  // recipient" (kind not found) when no key of the peer was ever seen.
  [[nodiscard]] brisel::Result<SafetyView> safety(std::string_view text);
  // trust marks the peer verified, accepting its new key first if there is one; accept_new_key
  // only accepts. Either way the direct messages held for the peer go out, sealed to the key
  // now accepted, behind what waits in the outbox. Errors as for safety.
  [[nodiscard]] brisel::Result<void> trust(std::string_view text);
  [[nodiscard]] brisel::Result<void> accept_new_key(std::string_view text);
  // key_warning: "<8 hex> announced a new key" for a direct conversation whose peer changed
  // its key without the user accepting it; nothing otherwise (and for relay channels).
  [[nodiscard]] std::optional<std::string> key_warning(std::string_view conversation) const;
  // is_verified: the direct conversation's peer is marked verified for its current key.
  [[nodiscard]] bool is_verified(std::string_view conversation) const;
  // send_again is the user's "Send again" on an own message marked not sent: the message
  // goes back in the outbox, behind what waits there, under the id it went out with before,
  // and is marked "sending…" again in its place. False (nothing done) for any other message,
  // before the connection, and when the outbox is full (said in status_detail).
  bool send_again(const ChatMessage& message);
  // unproven_from_verified: a received message in a verified direct conversation, or naming
  // a verified peer as its writer, that no signature proves (unsigned, or a failed signature's
  // warning): the front ends warn of it beside the line.
  [[nodiscard]] bool unproven_from_verified(const ChatMessage& message) const;
  // held_count: direct messages held for unaccepted keys.
  [[nodiscard]] std::size_t held_count() const noexcept { return held_.size(); }

  // The peers' keys seen during this run (first seen, changes, verified marks).
  KeyBook keys;
  // The user's names for identities, for this session only.
  Nicknames nicknames;

  // copy_key puts the own identity text on the clipboard.
  void copy_key();
  // select_channel makes the conversation current, clears its unread count and, for a relay
  // channel with a connection, subscribes to it again.
  void select_channel(const std::string& name);
  // join_channel creates the relay channel's conversation when new, makes it current and
  // subscribes to it (as select_channel); a channel left before is taken back.
  void join_channel(const std::string& name);
  // leave_conversation takes the conversation off the list and makes the default channel
  // current. A relay channel is no longer subscribed on new connections, and what the relay
  // still delivers for it this connection is dropped. The default channel stays. False when
  // nothing was left.
  bool leave_conversation(const std::string& key);
  // set_seen tells whether the user can see the conversation on screen (the window has the
  // focus). While not, its new messages count as unread like any other's; once seen again,
  // its count is cleared.
  void set_seen(bool seen);
  [[nodiscard]] bool seen() const noexcept { return seen_; }
  // show_notice puts a text for the user in status_detail, a warning or news, for
  // kNoticeShownFor; then the connection's own text returns. A change of the link's state
  // replaces it at once.
  void show_notice(std::string text, bool warning);

  // forget_messages empties every conversation's message list and keeps the conversations,
  // for a front end that prints each message once and has no use for the history.
  void forget_messages();

  // status_is_good: the header may show the status as healthy: connected, encrypted, alive.
  [[nodiscard]] bool status_is_good() const noexcept { return connection_seen && link_secure && !link_down; }
  // current_label: the current conversation's label, "#kelvor" when it has no entry.
  [[nodiscard]] std::string current_label() const;
  // label_of: the conversation's label, a direct one with its peer's nickname as
  // "DM name (1a2b3c4d)" when the peer has one.
  [[nodiscard]] std::string label_of(const Channel& channel) const;
  // own_sender: how the own messages are signed: the first 8 identity characters, or "me".
  [[nodiscard]] std::string own_sender() const;

 private:
  struct OutboxEntry {
    std::uint64_t id = 0;
    std::string key;
    std::string text;
    // While it is in flight: the send queue's ticket, and the connection it went out on.
    std::uint64_t ticket = 0;
    std::uint64_t generation = 0;
    // The id it goes out under on connections that acknowledge messages: drawn at its first
    // tagged write and kept for every one after.
    std::optional<brisel::MessageId> message_id{};
    // The write in flight (or the last one) was tagged: its outcome waits for the answer.
    bool tagged = false;
    // When it was written last; the answer is due within kAckLimit.
    SteadyTime written_at{};
    // The answer, when it came before the send queue reported the write.
    std::optional<brisel::SendAck> early_ack{};
  };

  // set_detail: the connection's own text, shown at once (ending a notice) and kept.
  void set_detail(std::string text, bool warning);
  // expire_notice brings the connection's text back once a notice's time is up.
  void expire_notice();
  [[nodiscard]] SteadyTime now() const;
  // apply_link_event changes the link state as one of the worker's events says.
  void apply_link_event(const LinkEvent& event);
  // link_broken: a send found the adopted connection broken; the worker is told.
  void link_broken(std::string reason);
  // show_countdown puts the reconnect state in status_detail; a refresh of the seconds
  // leaves a notice in place and updates the text that returns after it.
  void show_countdown(bool refresh = false);
  // transmit sends one text now: a channel message, or a direct message sealed now; Held
  // (nothing sent) for a direct message whose recipient's new key is not accepted.
  [[nodiscard]] brisel::Result<Delivery> transmit(const std::string& key, const std::string& text,
                                                  const std::optional<brisel::MessageId>& id = std::nullopt);
  // prepare builds the send of one text: the channel message, or the direct message sealed
  // now; nothing (Held) for a direct message whose recipient's new key is not accepted.
  [[nodiscard]] brisel::Result<std::optional<OutgoingSend>> prepare(const std::string& key,
                                                                    const std::string& text);
  // tag_for_sending gives the entry its id when the connection acknowledges messages (a new
  // one the first time) and says so; nothing for a connection that does not.
  [[nodiscard]] std::optional<brisel::MessageId> tag_for_sending(OutboxEntry& entry);
  // await_ack keeps a tagged entry that was just written until its answer comes (settled at
  // once when the answer came already).
  void await_ack(OutboxEntry entry);
  // take_acks applies the relay's answers the receive thread delivered.
  void take_acks();
  // expire_unacknowledged gives up the messages on the connection that is up whose answer is
  // overdue.
  void expire_unacknowledged();
  // requeue_unacknowledged puts what waits for an answer from an earlier connection first in
  // the outbox again, in order, to go out under the same ids; false while writes to an earlier
  // connection are still under way, whose outcomes must come first to keep the order.
  [[nodiscard]] bool requeue_unacknowledged();
  // settle_answer settles an entry by the relay's answer.
  void settle_answer(const OutboxEntry& entry, const brisel::SendAck& ack);
  // join_since: what to ask the relay's log for when subscribing to a channel now.
  [[nodiscard]] std::optional<brisel::ReplaySince> join_since(const std::string& channel);
  // collect_outcomes applies what the send queue reports about the messages in flight.
  void collect_outcomes();
  // settle marks an outbox entry's message as gone, held or not sent, and reports it; ack is
  // the relay's answer to it, when it gave one.
  void settle(const OutboxEntry& entry, bool held, const brisel::Result<void>& sent,
              std::optional<brisel::AckStatus> ack = std::nullopt);
  // hold keeps an own direct message back for an unaccepted key, shown marked held.
  [[nodiscard]] brisel::Result<Delivery> hold(const std::string& key, std::string text);
  // outbox_room: whether one more message of that cost fits beside what waits and is held;
  // the error when not.
  [[nodiscard]] std::optional<brisel::IoError> outbox_room(std::size_t cost) const;
  // watch_peer_keys takes in the keys currently announced for the peers of direct
  // conversations, so that a change shows even before anything is sent.
  void watch_peer_keys();
  // peer_of resolves text to a peer the book knows, taking in its current key first.
  [[nodiscard]] brisel::Result<brisel::Identity> peer_of(std::string_view text);
  // release sends, or queues, the messages held for the peer once its key is accepted.
  void release_held(const brisel::Identity& peer);
  [[nodiscard]] brisel::Result<Delivery> enqueue(const std::string& key, std::string text, bool dm);
  // keep puts an own message in queue (the outbox, or the held ones) and shows it with mark
  // set; when the outbox is full it is shown not sent and the error returned.
  [[nodiscard]] brisel::Result<std::uint64_t> keep(std::deque<OutboxEntry>& queue, bool ChatMessage::*mark,
                                                   const std::string& key, std::string text, bool dm);
  void flush_outbox();
  // add_own_message adds an own message to its conversation and returns it as kept, or
  // nullptr when the history could not keep it (larger than its whole byte budget).
  ChatMessage* add_own_message(const std::string& key, std::string text, bool dm);
  // recipient_key: the key the relay announces now for the recipient (the own key for a note
  // to oneself), taken into the key book.
  [[nodiscard]] std::optional<brisel::Bytes> recipient_key(const brisel::Identity& recipient);
  [[nodiscard]] Channel* find_channel(std::string_view name);
  // ensure_conversation gives the conversation's entry, creating it and its history when new.
  Channel& ensure_conversation(const std::string& key, bool is_dm);
  // make_room_for_direct drops the untouched direct conversation quiet longest when there are
  // kMaxUntouchedDirectConversations of them; one with messages waiting to go stays.
  void make_room_for_direct();
  // touch: the user took part in the direct conversation (opened, wrote to or verified it).
  void touch(const std::string& key);
  // note_news: the conversation has a new message now.
  void note_news(const std::string& key, bool is_dm);

  std::string relay_host_;
  AppServices services_;
  bool seen_ = true;
  // The connection's text under a notice, and when the notice ends (nothing: none shown).
  std::string lasting_detail_{kDetailConnecting};
  bool lasting_warning_ = false;
  std::optional<SteadyTime> notice_until_;
  // Relay channels the user left during this connection; their messages are not filed.
  std::vector<std::string> left_;
  TransportPolicy policy_;
  // Taken from the inbox and not filed yet. Beyond the history's total message limit the
  // oldest are filed at once, whatever the slice: they would be dropped from the history
  // anyway, and the backlog stays bounded however fast messages come.
  std::deque<ChatMessage> backlog_;
  bool unreachable_seen_ = false;
  // The generation of the adopted connection (0: handed over without a worker's number).
  std::uint64_t adopted_generation_ = 0;
  // status_detail shows the countdown, to be brought up to date every frame.
  bool countdown_shown_ = false;
  // Direct conversations the user took part in; the others by when they last had news, the
  // quietest first, and that time for each.
  std::set<std::string, std::less<>> touched_;
  std::map<std::uint64_t, std::string> untouched_by_news_;
  std::unordered_map<std::string, std::uint64_t> last_news_;
  std::uint64_t news_clock_ = 0;
  std::deque<OutboxEntry> outbox_;
  // Handed to the send queue, oldest first, until its outcome comes; counted with the outbox.
  std::deque<OutboxEntry> in_flight_;
  // Written tagged, oldest first, until the relay answers; counted with the outbox.
  std::deque<OutboxEntry> awaiting_ack_;
  std::uint64_t last_ticket_ = 0;
  // Direct messages held for unaccepted keys; counted with the outbox against its limits.
  std::deque<OutboxEntry> held_;
  // The bytes of the outbox and of the held messages together.
  std::size_t outbox_bytes_ = 0;
  std::uint64_t last_outbox_id_ = 0;
  // Until then a queued direct message waits for its recipient's key to be replayed.
  SteadyTime key_wait_until_{};
  std::vector<LinkEvent> link_news_;
  std::vector<OutboxResult> outbox_news_;
  std::vector<std::string> key_news_;
  // observe_key takes an announced key into the book and notes a change in key_news_.
  void observe_key(const brisel::Identity& peer, brisel::ByteView key);
};

}  // namespace kelvor
