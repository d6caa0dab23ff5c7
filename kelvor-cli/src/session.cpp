#include "kelvor_cli/session.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "brisel/frame.hpp"
#include "kelvor/app.hpp"
#include "kelvor_cli/command.hpp"
#include "kelvor_cli/line_editor.hpp"
#include "kelvor_cli/line_splitter.hpp"
#include "kelvor_cli/output.hpp"
#include "kelvor_cli/peers.hpp"
#include "kelvor_cli/profile_start.hpp"

namespace kelvor_cli {
namespace {

// How often the model takes in what the receive thread delivered while no input arrives:
// the longest a received message waits before it is printed.
constexpr std::chrono::milliseconds kTick{50};
// A longer line could not go into one frame; it is dropped rather than buffered.
constexpr std::size_t kMaxInputLine = brisel::kMaxFramePayload;
constexpr std::size_t kReadChunk = 64 * 1024;

// Where the client writes: standard output, a batch of lines at a time and flushed after
// each batch, since scripts read it through pipes; and standard error, one line for each
// failure or notice. At a terminal the line editor's prompt is cleared before a batch and
// drawn again under it.
class Console {
 public:
  explicit Console(bool json) noexcept : json_(json) {}

  void attach(LineEditor* editor) noexcept { editor_ = editor; }

  void line(std::string_view text) {
    if (editor_ != nullptr) editor_->hide();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
  }
  // report writes one line to standard error. The text may carry what the network sent (an
  // error about a channel name, say), so it is made safe for a terminal and one line.
  void report(std::string_view text) {
    if (editor_ != nullptr) editor_->hide();
    // What went to standard output before stays before it on a shared terminal.
    std::fflush(stdout);
    const std::string line = kelvor::concat({terminal_safe(text), "\n"});
    std::fputs(line.c_str(), stderr);
  }
  // notice: a confirmation for a person, in plain mode only; a program reading JSON learns
  // the same from the JSON lines.
  void notice(std::string_view text) {
    if (!json_) report(text);
  }
  // A person reads the sender by the nickname given to it, beside its identity; a program
  // reading JSON gets the message as it came.
  // mark_unsigned: the message claims a verified peer as its writer and nothing proves it.
  void message(const kelvor::ChatMessage& message, const kelvor::Nicknames& nicknames,
               bool mark_unsigned = false) {
    if (json_) {
      line(message_json(message));
      return;
    }
    if (!message.sender_identity.empty() && nicknames.find(message.sender_identity)) {
      kelvor::ChatMessage named = message;
      named.sender = nicknames.display(message.sender_identity);
      line(message_line(named, mark_unsigned));
      return;
    }
    line(message_line(message, mark_unsigned));
  }
  void flush() {
    std::fflush(stdout);
    if (editor_ != nullptr) editor_->show();
  }
  [[nodiscard]] bool json() const noexcept { return json_; }

 private:
  bool json_;
  LineEditor* editor_ = nullptr;
};

class Session {
 public:
  Session(const Options& options, std::optional<ProfileStart> profile)
      : options_(options),
        console_(options.json),
        send_queue_(kelvor::SendQueue::start()),
        app_(kelvor::App::start(
            options.relay,
            // Subscriptions go through the send queue, so that a message sent after /join
            // follows its subscription on the wire and the relay, which takes one connection's
            // frames in order, has the subscription before it routes the message.
            kelvor::AppServices{.clipboard = nullptr,
                                .subscriber = std::make_shared<kelvor::QueueSubscriber>(send_queue_),
                                .clock = {},
                                .send_queue = send_queue_,
                                .own_keys = profile ? profile->keys : nullptr,
                                .joined = profile ? profile->book.joined : std::vector<std::string>{},
                                .history_on_join = options.history,
                                .delivery_positions = profile ? kelvor::positions_of(profile->book)
                                                              : kelvor::DeliveryPositions{}},
            options.policy,
            options.reconnect ? kelvor::ReconnectSettings::on() : kelvor::ReconnectSettings{})) {
    if (profile) take_profile(std::move(*profile));
  }

  int run() {
    if (profile_created_) {
      console_.notice(
          kelvor::concat({"profile ", *options_.profile, " created: this identity is kept from now on"}));
    }
    const int status = run_connected();
    keep_profile();
    return status;
  }

 private:
  int run_connected() {
    if (!wait_for_connection()) {
      console_.report(kelvor::concat({"no relay reachable: ", app_->link_error,
                                      options_.policy == kelvor::TransportPolicy::SecureOnly
                                          ? " (--secure-only: plain TCP not tried)"
                                          : ""}));
      return kExitNoRelay;
    }
    return converse();
  }

  // take_profile puts back what earlier runs of the profile built up; the peers it names can
  // be addressed by prefix as in the run that met them.
  void take_profile(ProfileStart profile) {
    kelvor::restore_book(*app_, profile.book);
    for (const auto& [identity, name] : profile.book.nicknames) peers_.keep(identity);
    for (const kelvor::KeptPeer& peer : profile.book.peers) peers_.keep(kelvor::identity_text(peer.identity));
    keeper_ = std::move(profile.keeper);
    profile_created_ = profile.created;
  }

  // keep_profile saves what changed in the model since the last save; a failure is said
  // once until a save works again.
  void keep_profile() {
    if (!keeper_) return;
    const auto saved = keeper_->sync(*app_);
    if (!saved && !save_failed_) console_.report(kelvor::concat({"profile not saved: ", saved.error().text}));
    save_failed_ = !saved;
  }

  // wait_for_connection runs frames until the worker hands the connection over (true) or
  // gives up (false). Input waits meanwhile: a line can only be sent once connected.
  bool wait_for_connection() {
    for (;;) {
      std::vector<kelvor::ChatMessage> filed = app_->begin_frame();
      early_.insert(early_.end(), filed.begin(), filed.end());
      if (app_->connection_seen) return true;
      if (app_->link_down) return false;
      std::this_thread::sleep_for(kTick);
    }
  }

  int converse() {
    if (options_.channel != kelvor::kDefaultChannel) app_->select_channel(options_.channel);
    console_.line(identity_line(app_->own_key_text, console_.json()));
    console_.line(transport_line(app_->client->transport_info(), console_.json()));
    if (!app_->relay_node.empty() && !console_.json())
      console_.line(kelvor::concat({"node ", app_->relay_node}));
    print_messages(std::exchange(early_, {}));

    editor_ =
        LineEditor::open(prompt(), [this](std::optional<std::string> line) { take_line(std::move(line)); });
    console_.attach(editor_.get());
    LineSplitter splitter(kMaxInputLine);
    for (;;) {
      switch (read_input(splitter)) {
        case Input::Open: break;
        case Input::Ended:
          // What was typed while the connection was down goes out before the end.
          while (app_->outbox_size() != 0) {
            if (const auto lost = next_frame()) return *lost;
            std::this_thread::sleep_for(kTick);
          }
          [[fallthrough]];
        case Input::Quit: {
          // What the network side is writing is given the time to go while the link is up;
          // what already arrived is still printed; then the process ends with the input.
          if (const auto lost = next_frame()) return *lost;
          while (app_->sending() != 0 && !app_->link_down) {
            std::this_thread::sleep_for(kTick);
            if (const auto lost = next_frame()) return *lost;
          }
          if (const std::size_t held = app_->held_count(); held != 0) {
            // Held for a key the user never accepted: they end here, unsealed and unsent.
            console_.report(
                kelvor::concat({std::to_string(held), held == 1 ? " direct message" : " direct messages",
                                " held for a new key not sent (/trust HEX accepts the key)"}));
          }
          if (const std::size_t waiting = app_->outbox_size(); waiting != 0) {
            console_.report(kelvor::concat({std::to_string(waiting), waiting == 1 ? " message" : " messages",
                                            " not sent: the connection to the relay is down"}));
            return kExitConnectionLost;
          }
          return kExitOk;
        }
      }
      if (const auto lost = next_frame()) return *lost;
    }
  }

  // next_frame runs one frame of the model and prints what it brought: messages, the link's
  // news, the fate of messages that waited. Gives the exit status when the session is over:
  // the connection was lost and is not retried.
  std::optional<int> next_frame() {
    std::vector<kelvor::ChatMessage> filed = app_->begin_frame();
    report_link(app_->take_link_news());
    report_outbox(app_->take_outbox_news());
    report_key_news();
    print_messages(filed);
    keep_profile();
    if (app_->link_down && !app_->reconnecting) {
      console_.report(kelvor::concat({"connection lost: ", app_->link_error}));
      return kExitConnectionLost;
    }
    return std::nullopt;
  }

  // report_link writes one line for each change of the link: the loss, each attempt to
  // reconnect, the reconnection.
  void report_link(const std::vector<kelvor::LinkEvent>& events) {
    const auto retry = [](kelvor::SteadyTime at) {
      return kelvor::concat({" - retrying in ",
                             std::to_string(kelvor::seconds_until(std::chrono::steady_clock::now(), at)),
                             " s"});
    };
    for (const kelvor::LinkEvent& event : events) {
      if (const auto* lost = std::get_if<kelvor::LinkEvent::Lost>(&event.value)) {
        console_.report(kelvor::concat({"connection lost: ", lost->reason, retry(lost->retry_at)}));
      } else if (const auto* failed = std::get_if<kelvor::LinkEvent::AttemptFailed>(&event.value)) {
        console_.report(kelvor::concat({"reconnect attempt ", std::to_string(failed->attempt),
                                        " failed: ", failed->error, retry(failed->retry_at)}));
      } else if (const auto* back = std::get_if<kelvor::LinkEvent::Reconnected>(&event.value)) {
        console_.report(kelvor::concat({"reconnected (attempt ", std::to_string(back->attempt),
                                        "): ", transport_line(back->info, false),
                                        back->node.empty() ? "" : kelvor::concat({" node ", back->node})}));
        if (back->downgraded) {
          console_.report(
              "WARNING: the connection was over the Tarn secure transport and came back over plain TCP: "
              "NOT ENCRYPTED (--secure-only never falls back)");
        }
      }
    }
  }

  // report_outbox: a message that waited and then could not go is a failed send; one that
  // went is printed as an own message is in JSON, and confirmed in plain mode. Against a
  // relay that acknowledges messages a message has gone once it answered, and a program
  // reading JSON gets the answer too.
  void report_outbox(const std::vector<kelvor::OutboxResult>& results) {
    for (const kelvor::OutboxResult& result : results) {
      const std::optional<std::string> ack = console_.json() ? ack_json(result) : std::nullopt;
      // Outcomes come in the order of sending, and what waited for the connection went first.
      const bool waited = waiting_announced_ > 0;
      if (waited) --waiting_announced_;
      if (result.held) {
        console_.report(
            kelvor::concat({"held: ", app_->key_warning(result.message.channel).value_or("new key")}));
      } else if (result.error) {
        if (ack) console_.line(*ack);
        console_.report(kelvor::concat({"send failed: ", result.error->text()}));
      } else if (console_.json()) {
        console_.message(result.message, app_->nicknames);
        if (ack) console_.line(*ack);
      } else {
        // Written to the relay now: at once, or once the connection was back.
        console_.notice(kelvor::concat({"sent to ", destination(result.message.channel),
                                        waited ? " (it waited for the connection)" : ""}));
      }
    }
    console_.flush();
  }

  enum class Input { Open, Quit, Ended };

  // read_input waits up to one tick for input and handles every whole line it brings.
  Input read_input(LineSplitter& splitter) {
    if (editor_) return read_terminal();
    pollfd input{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&input, 1, static_cast<int>(kTick.count()));
    if (ready == 0 || (ready < 0 && errno == EINTR)) return Input::Open;
    if (ready < 0) return input_failed(std::strerror(errno), splitter);

    std::string chunk(kReadChunk, '\0');
    const ssize_t got = ::read(STDIN_FILENO, chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) return Input::Open;
      return input_failed(std::strerror(errno), splitter);
    }
    if (got == 0) {
      if (auto last = splitter.finish()) {
        if (handle(*last) == Input::Quit) return Input::Quit;
      }
      return Input::Ended;
    }
    chunk.resize(static_cast<std::size_t>(got));
    for (const InputLine& line : splitter.feed(chunk)) {
      if (handle(line) == Input::Quit) return Input::Quit;
    }
    return Input::Open;
  }

  // read_terminal: read_input at a terminal, through the line editor, which hands over each
  // line entered (take_line). A signal that ends the process gives the terminal back first.
  Input read_terminal() {
    pollfd input{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
    const int ready = editor_->closed() ? 0 : ::poll(&input, 1, static_cast<int>(kTick.count()));
    if (const auto signal = editor_->take_signal()) {
      editor_->close();
      std::fflush(nullptr);
      ::signal(*signal, SIG_DFL);
      ::raise(*signal);
    }
    if (ready > 0 && (input.revents & (POLLIN | POLLHUP | POLLERR)) != 0) editor_->read();
    console_.flush();
    if (editor_->closed()) {
      // Closed by /quit or the end of input; what the last line asked for is done.
      if (terminal_result_ == Input::Open) terminal_result_ = Input::Ended;
      return terminal_result_;
    }
    return Input::Open;
  }

  // take_line: one line from the line editor, or its end of input.
  void take_line(std::optional<std::string> line) {
    if (!line) {
      terminal_result_ = Input::Ended;
      return;
    }
    InputLine input{.text = std::move(*line), .too_long = false};
    if (input.text.size() > kMaxInputLine) input = InputLine{.text = {}, .too_long = true};
    if (handle(input) == Input::Quit) {
      terminal_result_ = Input::Quit;
      editor_->close();
      return;
    }
    editor_->set_prompt(prompt());
  }

  // prompt: where a plain line goes, "#channel> ", or for a direct conversation "dm:" and
  // the peer as messages name it.
  std::string prompt() const {
    std::string_view current = app_->current_channel;
    if (!current.starts_with(kelvor::kDmPrefix)) return kelvor::concat({"#", terminal_safe(current), "> "});
    current.remove_prefix(kelvor::kDmPrefix.size());
    return kelvor::concat({kelvor::kDmPrefix, terminal_safe(app_->nicknames.display(current)), "> "});
  }

  Input input_failed(std::string_view why, LineSplitter& splitter) {
    console_.report(kelvor::concat({"reading input failed: ", why}));
    // Whatever came before the failure counts; then it ends like the end of input.
    if (auto last = splitter.finish()) (void)handle(*last);
    return Input::Ended;
  }

  Input handle(const InputLine& line) {
    if (line.too_long) {
      console_.report(
          kelvor::concat({"line ignored: longer than ", std::to_string(kMaxInputLine), " bytes"}));
      return Input::Open;
    }
    const Command command = parse_command(line.text);
    if (std::holds_alternative<Command::Quit>(command.value)) return Input::Quit;
    if (std::holds_alternative<Command::Reconnect>(command.value)) {
      if (!app_->reconnect_now()) {
        console_.report(app_->link_down ? "reconnect: not reconnecting (--no-reconnect)"
                                        : "reconnect: the connection is up");
      }
      return Input::Open;
    }
    if (std::holds_alternative<Command::Help>(command.value)) {
      std::string_view help = help_text();
      while (!help.empty()) {
        const auto end = help.find('\n');
        console_.report(help.substr(0, end));
        help.remove_prefix(end == std::string_view::npos ? help.size() : end + 1);
      }
    } else if (const auto* verify = std::get_if<Command::Verify>(&command.value)) {
      if (const auto peer = resolve("verify", verify->peer)) show_safety(*peer, false);
    } else if (const auto* trust = std::get_if<Command::Trust>(&command.value)) {
      if (const auto peer = resolve("trust", trust->peer)) show_safety(*peer, true);
    } else if (const auto* say = std::get_if<Command::Say>(&command.value)) {
      send(app_->current_channel, say->text);
    } else if (const auto* join = std::get_if<Command::Join>(&command.value)) {
      app_->select_channel(join->channel);
      console_.notice(kelvor::concat({"joined #", join->channel, ": plain lines go there"}));
    } else if (const auto* direct = std::get_if<Command::Direct>(&command.value)) {
      if (const auto peer = resolve("send", direct->peer)) send_direct(*peer, direct->text);
    } else if (const auto* reply = std::get_if<Command::Reply>(&command.value)) {
      if (last_sender_.empty()) {
        console_.report("reply failed: no direct message received yet");
      } else {
        send_direct(last_sender_, reply->text);
      }
    } else if (const auto* nick = std::get_if<Command::Nick>(&command.value)) {
      const auto peer = resolve("nick", nick->peer);
      if (!peer) return Input::Open;
      const brisel::Result<void> named = app_->nicknames.set(*peer, nick->name);
      if (!named) {
        console_.report(kelvor::concat({"nick failed: ", named.error().text()}));
      } else {
        peers_.keep(*peer);
        console_.report(kelvor::concat(
            {nick->name.empty() ? "nickname removed: " : "nickname set: ", app_->nicknames.display(*peer)}));
      }
    } else if (const auto* invalid = std::get_if<Command::Invalid>(&command.value)) {
      console_.report(invalid->error);
    }
    return Input::Open;
  }

  // resolve: the whole identity that an identity or prefix names among the known peers, or
  // nothing after a line saying why ("<what> failed: ...").
  std::optional<std::string> resolve(std::string_view what, std::string_view text) {
    auto peer = peers_.resolve(text);
    if (!peer) {
      console_.report(kelvor::concat({what, " failed: ", peer.error()}));
      return std::nullopt;
    }
    return std::move(*peer);
  }

  // send_direct: as the window's DM button does, the identity is checked, its conversation
  // opened and made current, and then the text goes there. Moving into a direct conversation
  // is said with the whole identity, which a prefix only stood for.
  void send_direct(const std::string& peer, const std::string& text) {
    const std::string before = app_->current_channel;
    const auto opened = app_->open_direct(peer);
    if (!opened) {
      console_.report(kelvor::concat({"send failed: ", opened.error().text()}));
      return;
    }
    peers_.keep(peer);
    if (*opened != before) {
      console_.notice(kelvor::concat({"direct conversation with ", app_->nicknames.display(peer), " ", peer,
                                      ": plain lines go there, sealed end to end (/join NAME to leave)"}));
    }
    send(*opened, text);
  }

  // show_safety prints the safety code of the conversation with peer; with trust, marks it
  // verified first, which accepts a new key and sends what was held for it.
  void show_safety(const std::string& peer, bool trust) {
    if (trust) {
      const brisel::Result<void> trusted = app_->trust(peer);
      if (!trusted) {
        console_.report(kelvor::concat({"trust failed: ", trusted.error().text()}));
        return;
      }
      report_outbox(app_->take_outbox_news());
    }
    const brisel::Result<kelvor::SafetyView> view = app_->safety(peer);
    report_key_news();
    if (!view) {
      console_.report(kelvor::concat({"verify failed: ", view.error().text()}));
      return;
    }
    peers_.keep(peer);
    if (view->warning) console_.report(key_warning_text(view->conversation, *view->warning));
    if (trust) {
      console_.notice(kelvor::concat(
          {"trusted ", app_->nicknames.display(peer), ": its key is accepted and marked verified"}));
    }
    console_.line(safety_line(*view, console_.json()));
    console_.flush();
  }

  static std::string key_warning_text(std::string_view conversation, std::string_view warning) {
    std::string_view peer = conversation;
    if (peer.starts_with(kelvor::kDmPrefix)) peer.remove_prefix(kelvor::kDmPrefix.size());
    return kelvor::concat({"WARNING: ", warning,
                           ": direct messages to it are held; compare the safety code (/verify ", peer,
                           ") and accept it with /trust ", peer});
  }

  // report_key_news warns once of each peer whose key changed since the last call.
  void report_key_news() {
    for (const std::string& conversation : app_->take_key_news()) {
      if (const auto warning = app_->key_warning(conversation))
        console_.report(key_warning_text(conversation, *warning));
    }
  }

  void send(const std::string& key, const std::string& text) {
    const brisel::Result<kelvor::Delivery> sent = app_->send_to(key, text);
    // A message that left the outbox because of this one (it went out behind them).
    report_outbox(app_->take_outbox_news());
    report_key_news();
    if (!sent) {
      console_.report(kelvor::concat({"send failed: ", sent.error().text()}));
    } else if (*sent == kelvor::Delivery::Held) {
      console_.report(
          kelvor::concat({"held: ", app_->key_warning(key).value_or("the recipient announced a new key")}));
    } else if (*sent == kelvor::Delivery::Sent && console_.json()) {
      // A program reading the JSON stream sees the whole conversation, its own part marked
      // "own"; a person at a terminal has just typed it and is not shown it twice, only
      // told where it went.
      if (const auto& kept = app_->history[key]; !kept.empty())
        console_.message(kept.back(), app_->nicknames);
      console_.flush();
    } else if (*sent == kelvor::Delivery::Sent) {
      console_.notice(kelvor::concat({"sent to ", destination(key)}));
    } else if (*sent == kelvor::Delivery::Queued && (app_->link_down || app_->reconnecting)) {
      ++waiting_announced_;
      console_.notice(
          kelvor::concat({"waiting to be sent to ", destination(key), ": the connection is down"}));
    }
    app_->forget_messages();
  }

  // destination: a conversation as a confirmation names it, "#channel" or "dm:" and the
  // peer ("sealed" said of it).
  std::string destination(std::string_view key) const {
    if (!key.starts_with(kelvor::kDmPrefix)) return kelvor::concat({"#", key});
    key.remove_prefix(kelvor::kDmPrefix.size());
    return kelvor::concat({kelvor::kDmPrefix, app_->nicknames.display(key), ", sealed"});
  }

  void print_messages(const std::vector<kelvor::ChatMessage>& messages) {
    for (const kelvor::ChatMessage& message : messages) {
      if (!message.own && !message.sender_identity.empty()) peers_.seen(message.sender_identity);
      // The peer of a direct conversation is its key, whatever the message names.
      if (message.is_dm && !message.own && message.channel.starts_with(kelvor::kDmPrefix)) {
        last_sender_ = message.channel.substr(kelvor::kDmPrefix.size());
        peers_.seen(last_sender_);
      }
      console_.message(message, app_->nicknames, app_->unproven_from_verified(message));
    }
    console_.flush();
    // Each message is printed once; keeping them would only let a long run grow without end.
    app_->forget_messages();
  }

  const Options& options_;
  Console console_;
  std::shared_ptr<kelvor::SendQueue> send_queue_;
  std::unique_ptr<kelvor::App> app_;
  std::vector<kelvor::ChatMessage> early_;
  KnownPeers peers_;
  std::string last_sender_;  // of the last direct message received, for /reply
  // Messages announced as waiting for the connection whose outcome has not come yet.
  std::size_t waiting_announced_ = 0;
  std::unique_ptr<LineEditor> editor_;
  Input terminal_result_ = Input::Open;
  std::unique_ptr<kelvor::ProfileKeeper> keeper_;
  bool profile_created_ = false;
  bool save_failed_ = false;
};

}  // namespace

int run_session(const Options& options) {
  std::optional<ProfileStart> profile;
  if (options.profile) {
    auto started = start_profile(options);
    if (!started) {
      const std::string line = kelvor::concat({terminal_safe(started.error()), "\n"});
      std::fputs(line.c_str(), stderr);
      return kExitProfile;
    }
    profile = std::move(*started);
  }
  Session session(options, std::move(profile));
  return session.run();
}

}  // namespace kelvor_cli
