#include "kelvor_cli/session.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "brisel/frame.hpp"
#include "kelvor/app.hpp"
#include "kelvor_cli/command.hpp"
#include "kelvor_cli/line_splitter.hpp"
#include "kelvor_cli/output.hpp"

namespace kelvor_cli {
namespace {

// How often the model takes in what the receive thread delivered while no input arrives:
// the longest a received message waits before it is printed.
constexpr std::chrono::milliseconds kTick{50};
// A longer line could not go into one frame; it is dropped rather than buffered.
constexpr std::size_t kMaxInputLine = brisel::kMaxFramePayload;
constexpr std::size_t kReadChunk = 64 * 1024;

// report writes one failure line to standard error. The text may carry what the network sent
// (an error about a channel name, say), so it is made safe for a terminal and one line.
void report(std::string_view text) {
  const std::string line = kelvor::concat({terminal_safe(text), "\n"});
  std::fputs(line.c_str(), stderr);
}

// Standard output, written a batch of lines at a time and flushed after each batch, since
// scripts read it through pipes.
class Printer {
 public:
  explicit Printer(bool json) noexcept : json_(json) {}

  void line(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
  }
  void message(const kelvor::ChatMessage& message) {
    line(json_ ? message_json(message) : message_line(message));
  }
  void flush() { std::fflush(stdout); }
  [[nodiscard]] bool json() const noexcept { return json_; }

 private:
  bool json_;
};

// Subscribes on the calling thread, so that a message sent after /join follows the
// subscription on the wire, and the relay, which takes one connection's frames in order, has
// the subscription before it routes the message. A subscription is one frame write and never
// waits for the relay, so this holds up nothing.
class InlineSubscriber final : public kelvor::ChannelSubscriber {
 public:
  void subscribe(std::shared_ptr<brisel::Client> client, std::string channel) override {
    const auto subscribed = client->subscribe_channel(channel);
    if (!subscribed) report(kelvor::concat({"join failed: ", subscribed.error().text()}));
  }
};

class Session {
 public:
  explicit Session(const Options& options)
      : options_(options),
        printer_(options.json),
        app_(kelvor::App::start(
            options.relay,
            kelvor::AppServices{.clipboard = nullptr, .subscriber = std::make_shared<InlineSubscriber>()},
            options.policy)) {}

  int run() {
    if (!wait_for_connection()) {
      report(kelvor::concat({"no relay reachable: ", app_->link_error,
                             options_.policy == kelvor::TransportPolicy::SecureOnly
                                 ? " (--secure-only: plain TCP not tried)"
                                 : ""}));
      return kExitNoRelay;
    }
    return converse();
  }

 private:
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
    printer_.line(identity_line(app_->own_key_text, printer_.json()));
    printer_.line(transport_line(app_->client->transport_info(), printer_.json()));
    print_messages(std::exchange(early_, {}));

    LineSplitter splitter(kMaxInputLine);
    for (;;) {
      switch (read_input(splitter)) {
        case Input::Open: break;
        case Input::Quit:
        case Input::Ended:
          // What already arrived is still printed; then the process ends with the input.
          print_messages(app_->begin_frame());
          return kExitOk;
      }
      print_messages(app_->begin_frame());
      if (app_->link_down) {
        report(kelvor::concat({"connection lost: ", app_->link_error}));
        return kExitConnectionLost;
      }
    }
  }

  enum class Input { Open, Quit, Ended };

  // read_input waits up to one tick for input and handles every whole line it brings.
  Input read_input(LineSplitter& splitter) {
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

  Input input_failed(std::string_view why, LineSplitter& splitter) {
    report(kelvor::concat({"reading input failed: ", why}));
    // Whatever came before the failure counts; then it ends like the end of input.
    if (auto last = splitter.finish()) (void)handle(*last);
    return Input::Ended;
  }

  Input handle(const InputLine& line) {
    if (line.too_long) {
      report(kelvor::concat({"line ignored: longer than ", std::to_string(kMaxInputLine), " bytes"}));
      return Input::Open;
    }
    const Command command = parse_command(line.text);
    if (std::holds_alternative<Command::Quit>(command.value)) return Input::Quit;
    if (const auto* say = std::get_if<Command::Say>(&command.value)) {
      send(app_->current_channel, say->text);
    } else if (const auto* join = std::get_if<Command::Join>(&command.value)) {
      app_->select_channel(join->channel);
    } else if (const auto* direct = std::get_if<Command::Direct>(&command.value)) {
      // As the window's DM button does: the identity is checked, its conversation opened and
      // made current, and then the text goes there.
      const auto opened = app_->open_direct(direct->peer);
      if (!opened) {
        report(kelvor::concat({"send failed: ", opened.error().text()}));
      } else {
        send(*opened, direct->text);
      }
    } else if (const auto* invalid = std::get_if<Command::Invalid>(&command.value)) {
      report(invalid->error);
    }
    return Input::Open;
  }

  void send(const std::string& key, const std::string& text) {
    const brisel::Result<kelvor::Delivery> sent = app_->send_to(key, text);
    if (!sent) {
      report(kelvor::concat({"send failed: ", sent.error().text()}));
    } else if (*sent == kelvor::Delivery::Sent && printer_.json()) {
      // A program reading the JSON stream sees the whole conversation, its own part marked
      // "own"; a person at a terminal has just typed it and is not shown it twice.
      printer_.message(app_->history[key].back());
      printer_.flush();
    }
    app_->forget_messages();
  }

  void print_messages(const std::vector<kelvor::ChatMessage>& messages) {
    for (const kelvor::ChatMessage& message : messages) printer_.message(message);
    printer_.flush();
    // Each message is printed once; keeping them would only let a long run grow without end.
    app_->forget_messages();
  }

  const Options& options_;
  Printer printer_;
  std::unique_ptr<kelvor::App> app_;
  std::vector<kelvor::ChatMessage> early_;
};

}  // namespace

int run_session(const Options& options) {
  Session session(options);
  return session.run();
}

}  // namespace kelvor_cli
