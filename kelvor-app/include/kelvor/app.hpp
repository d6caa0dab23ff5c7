#pragma once

// The application model: every conversation, the conversation list, the input line and the
// connection status, changed only by the functions below and only on the front end's own
// thread. A front end draws from these fields and calls the actions for the user's intents;
// nothing here knows how it is drawn.

#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brisel/client.hpp"
#include "kelvor/cells.hpp"
#include "kelvor/chat.hpp"
#include "kelvor/connection.hpp"
#include "kelvor/history.hpp"
#include "kelvor/relay_config.hpp"

namespace kelvor {

// Status texts, shown as they stand.
inline constexpr std::string_view kStatusConnecting = "CONNECTING";
inline constexpr std::string_view kStatusTarn = "TARN";
inline constexpr std::string_view kStatusTcp = "TCP";
inline constexpr std::string_view kStatusOffline = "OFFLINE";
inline constexpr std::string_view kDetailConnecting = "Connecting via TARN...";
inline constexpr std::string_view kDetailPlainTcp = "Plain TCP - not encrypted";
inline constexpr std::string_view kDetailKeyCopied = "Key copied to clipboard";
inline constexpr std::string_view kDetailSendFailed = "Send failed: ";
inline constexpr std::string_view kDetailConnectionLost = "Connection lost: ";
inline constexpr std::string_view kDetailNoRelay = "No relay reachable at ";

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
class ChannelSubscriber {
 public:
  virtual ~ChannelSubscriber() = default;
  virtual void subscribe(std::shared_ptr<brisel::Client> client, std::string channel) = 0;
};

// ThreadSubscriber makes the subscription on a short-lived detached thread that holds a copy
// of the name and a share of the client; the result is discarded. A thread that cannot be
// created is fatal.
class ThreadSubscriber final : public ChannelSubscriber {
 public:
  void subscribe(std::shared_ptr<brisel::Client> client, std::string channel) override;
};

struct AppServices {
  std::shared_ptr<Clipboard> clipboard;
  std::shared_ptr<ChannelSubscriber> subscriber;
};

struct App {
  // App over existing cells; starts nothing. relay_host is named when no relay answers.
  App(SharedCells shared, std::string relay_host, AppServices services);

  // start: fresh cells, the connection worker started on them, and the App that watches them.
  [[nodiscard]] static std::unique_ptr<App> start(const RelayConfig& config, AppServices services,
                                                  TransportPolicy policy = TransportPolicy::SecureThenPlain);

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

  // begin_frame runs what every frame starts with: adopting the connection once the worker
  // has handed it over, noticing a receive thread that ended or a worker that gave up, and
  // filing the messages the receive thread delivered, at most max_filed of them; the rest
  // wait, in order, for the next frames (intake_pending). Returns the messages filed, in
  // order, for a front end that shows each one as it arrives.
  std::vector<ChatMessage> begin_frame(std::size_t max_filed = kFileEverything);
  void adopt_connection();
  void notice_link_state();
  std::vector<ChatMessage> take_inbox(std::size_t max_filed = kFileEverything);
  // intake_pending: delivered messages are still waiting to be filed; the front end should
  // run the next frame at once rather than wait.
  [[nodiscard]] bool intake_pending() const noexcept { return !backlog_.empty(); }

  // file_message adds one received message to its conversation, creating the conversation
  // when it is new and counting it as unread unless it is current.
  void file_message(ChatMessage message);

  // send: the input line goes to the current conversation. Nothing happens while the input
  // is empty or before the connection is adopted. A failed send is reported in
  // status_detail; the message is added to the conversation either way.
  void send();
  // send_to sends a text to the conversation with the given key: a relay channel, or a
  // direct message when the key begins with "dm:". The message is added to that
  // conversation (created when new) whether or not it left the machine, marked not_sent when
  // it did not; the result says whether it did. Before the connection is adopted it fails
  // with kind not connected and adds nothing.
  //
  // A direct message is sealed to the recipient's ML-KEM-1024 key as the relay announced it
  // and never goes out in clear. Its steps run in this order: the address ("bad hex", "bad
  // pubkey"), the recipient's key ("no key for recipient", kind not found), the sealing
  // (seal's error), the send. The address comes before the sealing because the key to seal
  // to is looked up by it.
  [[nodiscard]] brisel::Result<void> send_to(const std::string& key, std::string text);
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
  // copy_key puts the own identity text on the clipboard.
  void copy_key();
  // select_channel makes the conversation current, clears its unread count and, for a relay
  // channel with a connection, subscribes to it again.
  void select_channel(const std::string& name);
  // forget_messages empties every conversation's message list and keeps the conversations,
  // for a front end that prints each message once and has no use for the history.
  void forget_messages();

  // status_is_good: the header may show the status as healthy: connected, encrypted, alive.
  [[nodiscard]] bool status_is_good() const noexcept { return connection_seen && link_secure && !link_down; }
  // current_label: the current conversation's label, "#kelvor" when it has no entry.
  [[nodiscard]] std::string current_label() const;
  // own_sender: how the own messages are signed: the first 8 identity characters, or "me".
  [[nodiscard]] std::string own_sender() const;

 private:
  void set_detail(std::string text, bool warning);
  [[nodiscard]] brisel::Result<void> send_direct(const std::string& key, const std::string& text);
  [[nodiscard]] std::optional<brisel::Bytes> recipient_key(const brisel::Identity& recipient) const;
  [[nodiscard]] Channel* find_channel(std::string_view name);
  // ensure_conversation gives the conversation's entry, creating it and its history when new.
  Channel& ensure_conversation(const std::string& key, bool is_dm);

  std::string relay_host_;
  AppServices services_;
  // Taken from the inbox and not filed yet. Beyond the history's total message limit the
  // oldest are filed at once, whatever the slice: they would be dropped from the history
  // anyway, and the backlog stays bounded however fast messages come.
  std::deque<ChatMessage> backlog_;
  bool unreachable_seen_ = false;
};

}  // namespace kelvor
