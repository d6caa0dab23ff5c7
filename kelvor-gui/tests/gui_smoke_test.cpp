// The program end to end: kelvor-gui on a virtual X server (Xvfb, Mesa's software OpenGL)
// against a relay, typed into with xdotool, and a second user on the relay checking that the
// channel message and a sealed direct answer arrive. A screenshot of the window, in the
// direct conversation, is left in the build directory, and one of a conversation in several
// scripts.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelvor/connection.hpp"
#include "kelvor/direct.hpp"
#include "kelvor_gui/glyph_collector.hpp"
#include "local_relay.hpp"
#include "velantra_testing/child.hpp"
#include "velantra_testing/net.hpp"
#include "velantra_testing/wait.hpp"

namespace kelvor {
namespace {

using namespace std::chrono_literals;
using velantra_testing::eventually;

const std::filesystem::path kOutputDir = KELVOR_SMOKE_OUTPUT_DIR;

std::optional<std::filesystem::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// A child process with its output in a file; stopped when this object goes.
class Process {
 public:
  // start runs argv with the environment changed by env ("NAME=value"), standard input from
  // /dev/null and both output streams into output. fd_for_3, when not -1, is handed to the
  // child as its descriptor 3.
  static std::optional<Process> start(const std::vector<std::string>& argv,
                                      const std::vector<std::string>& env,
                                      const std::filesystem::path& output, int fd_for_3 = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (fd_for_3 != -1) posix_spawn_file_actions_adddup2(&actions, fd_for_3, 3);
    const pid_t pid = velantra_testing::spawn(argv, env, actions);
    posix_spawn_file_actions_destroy(&actions);
    if (pid < 0) return std::nullopt;
    return Process(pid, output);
  }

  Process(Process&& other) noexcept : pid_(std::exchange(other.pid_, -1)), output_(other.output_) {}
  Process& operator=(Process&&) = delete;
  ~Process() { stop(); }

  // exited: the child ended (reaped here).
  bool exited() {
    if (pid_ == -1) return true;
    if (!velantra_testing::wait_status(pid_, 0ms)) return false;
    pid_ = -1;
    return true;
  }
  // wait_exit waits for the child's own end and gives its exit status (-1: killed, or late).
  int wait_exit(std::chrono::milliseconds limit) {
    if (pid_ == -1) return -1;
    if (const auto status = velantra_testing::wait_status(pid_, limit)) {
      pid_ = -1;
      return velantra_testing::exit_code(*status);
    }
    stop();
    return -1;
  }
  void stop() {
    if (exited()) return;
    ::kill(pid_, SIGTERM);
    if (!eventually([&] { return exited(); }, 3000ms)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  [[nodiscard]] std::string output() const {
    std::ifstream file(output_);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

 private:
  Process(pid_t pid, std::filesystem::path output) : pid_(pid), output_(std::move(output)) {}
  pid_t pid_;
  std::filesystem::path output_;
};

// keep_from_children marks this process's sockets bound to a TCP port close-on-exec. The
// in-process relay's listening socket is not, and a window that inherited it would, once the
// relay stopped, connect into that socket's backlog, which nobody reads, and take it for the
// relay come back.
void keep_from_children(std::uint16_t port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET)
      continue;
    if (ntohs(addr.sin_port) == port) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

// run: a short command to its end; its exit status, or -1.
int run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
        std::chrono::milliseconds limit = 20000ms) {
  auto process = Process::start(argv, env, kOutputDir / "kelvor-gui-smoke-tool.log");
  return process ? process->wait_exit(limit) : -1;
}

// hold_key presses a key (or a chord such as ctrl+r) for 100 milliseconds.
bool hold_key(const std::filesystem::path& xdotool, const std::string& key,
              const std::vector<std::string>& x_env) {
  if (run({xdotool.string(), "keydown", key}, x_env) != 0) return false;
  std::this_thread::sleep_for(100ms);
  return run({xdotool.string(), "keyup", key}, x_env) == 0;
}

// A virtual X server on a free display number, which it reports through descriptor 3.
class VirtualDisplay {
 public:
  static std::optional<VirtualDisplay> start(const std::filesystem::path& xvfb) {
    std::array<int, 2> pipe{};
    if (::pipe2(pipe.data(), O_CLOEXEC) != 0) return std::nullopt;
    auto server = Process::start(
        {xvfb.string(), "-displayfd", "3", "-screen", "0", "1280x900x24", "-nolisten", "tcp", "-noreset"}, {},
        kOutputDir / "kelvor-gui-smoke-xvfb.log", pipe[1]);
    ::close(pipe[1]);
    std::string number;
    pollfd ready{pipe[0], POLLIN, 0};
    while (server && ::poll(&ready, 1, 10000) == 1) {
      char c = 0;
      if (::read(pipe[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    ::close(pipe[0]);
    if (!server || number.empty()) return std::nullopt;
    return VirtualDisplay(std::move(*server), ":" + number);
  }
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  VirtualDisplay(Process server, std::string name) : server_(std::move(server)), name_(std::move(name)) {}
  Process server_;
  std::string name_;
};

// The colour of one screenshot pixel as ImageMagick prints it, e.g. "srgb(10,10,15)".
std::string pixel(const std::filesystem::path& convert, const std::filesystem::path& image, int x, int y) {
  const auto out = kOutputDir / "kelvor-gui-smoke-pixel.txt";
  const std::string format = "%[pixel:p{" + std::to_string(x) + "," + std::to_string(y) + "}]";
  auto process = Process::start({convert.string(), image.string(), "-format", format, "info:"}, {}, out);
  if (!process || process->wait_exit(20000ms) != 0) return "";
  return process->output();
}

struct Rgb {
  int r, g, b;
};

// colours_in: every distinct colour of a region of a screenshot (ImageMagick's -unique-colors).
std::vector<Rgb> colours_in(const std::filesystem::path& convert, const std::filesystem::path& image,
                            const std::string& geometry) {
  const auto out = kOutputDir / "kelvor-gui-smoke-colours.txt";
  auto process = Process::start(
      {convert.string(), image.string(), "-crop", geometry, "+repage", "-unique-colors", "txt:-"}, {}, out);
  std::vector<Rgb> colours;
  if (!process || process->wait_exit(20000ms) != 0) return colours;
  std::istringstream lines(process->output());
  std::string line;
  while (std::getline(lines, line)) {
    // "12,0: (22,163,74)  #16A34A  srgb(22,163,74)"
    Rgb c{};
    const auto open = line.find('(');
    if (open != std::string::npos && std::sscanf(line.c_str() + open, "(%d,%d,%d)", &c.r, &c.g, &c.b) == 3) {
      colours.push_back(c);
    }
  }
  return colours;
}

// Text is anti-aliased over the dark panel, so its pixels are blends of the text colour and
// the fill; these take only well-covered ones, which no other colour of the header gives.
bool greenish(const Rgb& c) {
  return c.g > 120 && c.r < 80 && c.b < 120;
}
bool reddish(const Rgb& c) {
  return c.r > 150 && c.g < 90 && c.b < 90;
}

// start_ephemeral takes the start dialog's default, the session without a profile, once the
// window is there: a click into the dialog's empty part gives it the keyboard, and Enter is
// held until the relay has the window's subscriptions (a key the window missed while still
// busy is pressed again). True once subscribed.
bool start_ephemeral(const std::filesystem::path& xdotool, const std::vector<std::string>& x_env,
                     test::LocalRelay& relay, Process& gui) {
  if (!eventually(
          [&] {
            return gui.exited() ||
                   run({xdotool.string(), "search", "--name", "Velantra Secure Comms"}, x_env) == 0;
          },
          20000ms) ||
      gui.exited()) {
    return false;
  }
  const auto subscribed = [&] {
    const auto stats = relay.stats();
    return gui.exited() || (stats.registry.channels == 1 && stats.registry.inboxes == 1);
  };
  for (int tries = 0; tries < 5; ++tries) {
    if (run({xdotool.string(), "mousemove", "600", "780", "click", "1"}, x_env) != 0) return false;
    if (!hold_key(xdotool, "Return", x_env)) return false;
    if (eventually(subscribed, 6000ms)) return !gui.exited();
  }
  return false;
}

TEST(GuiSmoke, typed_message_reaches_another_user) {
  const auto xvfb = find_program("Xvfb");
  const auto xdotool = find_program("xdotool");
  const auto import = find_program("import");
  const auto convert = find_program("convert");
  if (!xvfb) GTEST_SKIP() << "no X server can start here: Xvfb is not installed (Debian package xvfb)";
  if (!xdotool || !import)
    GTEST_SKIP() << "xdotool and ImageMagick's import are needed to drive and photograph the window";
  auto display = VirtualDisplay::start(*xvfb);
  if (!display) GTEST_SKIP() << "no X server can start here: Xvfb did not report a display";
  const std::string display_env = "DISPLAY=" + display->name();

  test::LocalRelay relay(test::Tarn::Served);
  const RelayConfig config = relay.config();
  const std::string relay_env = "VELANTRA_RELAY=" + config.host + ":" + std::to_string(config.tcp_port) +
                                ":" + std::to_string(config.tarn_port);
  // The session without a profile keeps nothing: the data folder stays empty.
  const std::filesystem::path data_home = kOutputDir / "kelvor-gui-smoke-data";
  std::filesystem::remove_all(data_home);
  std::filesystem::create_directories(data_home);
  auto gui = Process::start(
      {KELVOR_GUI_BINARY},
      {display_env, relay_env, "LIBGL_ALWAYS_SOFTWARE=1", "XDG_DATA_HOME=" + data_home.string()},
      kOutputDir / "kelvor-gui-smoke.log");
  ASSERT_TRUE(gui.has_value());

  // The window subscribes to one channel and one inbox, and to nothing else.
  const std::vector<std::string> x_env = {display_env};
  ASSERT_TRUE(start_ephemeral(*xdotool, x_env, relay, *gui)) << gui->output();

  // A second user joins "kelvor": the channel count stays at one, so the window's channel
  // is "kelvor" too.
  test::OtherUser other(config);
  other.join("kelvor");
  EXPECT_EQ(relay.stats().registry.channels, 1u);
  EXPECT_EQ(relay.stats().registry.inboxes, 2u);

  // The window has taken the connection over once its header shows the status in green
  // ([TARN]); typing starts then, so the text is not held back as unsendable.
  const auto header_colours = [&] {
    const auto shot = kOutputDir / "kelvor-gui-smoke-header.png";
    if (run({import->string(), "-window", "root", shot.string()}, x_env) != 0) return std::vector<Rgb>{};
    return colours_in(*convert, shot, "1200x30+0+0");
  };
  ASSERT_TRUE(eventually(
      [&] {
        const std::vector<Rgb> header = header_colours();
        return std::any_of(header.begin(), header.end(), greenish);
      },
      30000ms))
      << "the header never showed a secure connection";
  // The input line runs along the bottom, above the 20-point status bar.
  ASSERT_EQ(run({xdotool->string(), "mousemove", "600", "761", "click", "1"}, x_env), 0);
  const std::string typed = "hello from the window";
  ASSERT_EQ(run({xdotool->string(), "type", "--delay", "20", typed}, x_env), 0);
  ASSERT_EQ(run({xdotool->string(), "key", "Return"}, x_env), 0);
  auto received = other.next_message(5000ms);
  if (!received) {
    // Enter came before the window had taken over the connection: the text stayed in the
    // input line, and a second Enter sends it.
    ASSERT_EQ(run({xdotool->string(), "key", "Return"}, x_env), 0);
    received = other.next_message(10000ms);
  }
  ASSERT_TRUE(received.has_value()) << gui->output();
  EXPECT_EQ(received->channel, "kelvor");
  EXPECT_EQ(test::text_of(received->body), typed);

  ASSERT_TRUE(
      other.client->send_msg("kelvor", test::bytes_of("hello from a second user \u2026")).has_value());

  // A direct message sealed to the key the window announced (replayed to the second user when
  // it joined): the window lists the conversation under DIRECT, one unread.
  const auto keys = other.client->peer_keys();
  ASSERT_EQ(keys.size(), 1u);
  const auto& [window_identity, window_key] = *keys.begin();
  const auto payload = seal_direct_payload("a word in private", window_key);
  ASSERT_TRUE(payload.has_value());
  ASSERT_TRUE(other.client->send_dm(window_identity, *payload).has_value());

  // The second user announces a key too; the window, in that conversation (its row is the
  // first under DIRECT), answers sealed to it.
  const auto other_keys = make_kem_keypair();
  ASSERT_TRUE(other_keys.has_value());
  ASSERT_TRUE(other.client->publish_key(other_keys->public_key.bytes).has_value());
  // The row's fill tells its state: absent, listed (the row colour), selected. A loaded
  // machine draws slowly, so the test watches the screen rather than waiting a fixed time.
  const auto direct_row_fill = [&] {
    const auto shot = kOutputDir / "kelvor-gui-smoke-row.png";
    if (run({import->string(), "-window", "root", "-crop", "20x20+0+222", "+repage", shot.string()}, x_env) !=
        0) {
      return std::string();
    }
    return pixel(*convert, shot, 12, 7);
  };
  ASSERT_TRUE(eventually([&] { return direct_row_fill() == "srgb(14,14,20)"; }, 30000ms))
      << "the direct conversation was not listed";
  ASSERT_EQ(run({xdotool->string(), "mousemove", "110", "236", "click", "1"}, x_env), 0);
  // A row takes the click when the button comes up over it: the pointer stays until the
  // window has drawn the frames that see the release.
  ASSERT_TRUE(eventually([&] { return direct_row_fill() == "srgb(30,28,22)"; }, 30000ms))
      << "the click did not select the direct conversation";
  ASSERT_EQ(run({xdotool->string(), "mousemove", "600", "761", "click", "1"}, x_env), 0);
  const std::string answer = "understood";
  ASSERT_EQ(run({xdotool->string(), "type", "--delay", "20", answer}, x_env), 0);
  // The answer goes with the SEND button (Enter is the first message's way). A button takes
  // the click when it comes up over it: the pointer stays there while the test waits.
  ASSERT_EQ(run({xdotool->string(), "mousemove", "1154", "761", "click", "1"}, x_env), 0);
  auto answered = other.next_dm(5000ms);
  if (!answered) {
    // On a loaded machine the click can go unseen, leaving the text in the input line.
    ASSERT_EQ(run({xdotool->string(), "click", "1"}, x_env), 0);
    answered = other.next_dm(10000ms);
  }
  ASSERT_TRUE(answered.has_value()) << gui->output();
  EXPECT_EQ(answered->from, window_identity);
  EXPECT_EQ(try_decrypt_envelope(answered->body, other_keys->secret_key.bytes()), answer);

  std::this_thread::sleep_for(1000ms);  // a few repaints
  const auto screenshot = kOutputDir / "kelvor-gui-smoke.png";
  std::filesystem::remove(screenshot);
  ASSERT_EQ(run({import->string(), "-window", "root", screenshot.string()}, x_env), 0);
  ASSERT_TRUE(std::filesystem::exists(screenshot));
  // Rendered, and in the theme: the middle of the conversation shows the panel fill.
  EXPECT_EQ(pixel(*convert, screenshot, 700, 500), "srgb(10,10,15)");
  // Connected over Tarn: the header's status is green ([TARN]), nothing in it red.
  const std::vector<Rgb> header = colours_in(*convert, screenshot, "1200x30+0+0");
  EXPECT_TRUE(std::any_of(header.begin(), header.end(), greenish));
  EXPECT_FALSE(std::any_of(header.begin(), header.end(), reddish));
  std::cout << "screenshot: " << screenshot.string() << "\n";
  EXPECT_FALSE(gui->exited()) << gui->output();

  // A message on "kelvor" while the direct conversation is on show: the title counts it.
  ASSERT_TRUE(other.client->send_msg("kelvor", test::bytes_of("one more for the channel")).has_value());
  ASSERT_TRUE(eventually(
      [&] {
        return run({xdotool->string(), "search", "--name", "^\\(1\\) Velantra Secure Comms$"}, x_env) == 0;
      },
      20000ms))
      << "the title did not count the unread message";

  // A nickname for the peer, from the right-click menu of its row; then a search.
  ASSERT_EQ(run({xdotool->string(), "mousemove", "110", "236", "click", "3"}, x_env), 0);
  std::this_thread::sleep_for(700ms);
  ASSERT_EQ(run({xdotool->string(), "mousemove", "140", "250", "click", "1"}, x_env), 0);
  std::this_thread::sleep_for(700ms);
  ASSERT_EQ(run({xdotool->string(), "type", "--delay", "20", "Alice"}, x_env), 0);
  // Keys are held: a press and release within one frame would go unseen.
  ASSERT_TRUE(hold_key(*xdotool, "Return", x_env));
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(hold_key(*xdotool, "ctrl+f", x_env));
  std::this_thread::sleep_for(700ms);
  ASSERT_EQ(run({xdotool->string(), "type", "--delay", "20", "WORD"}, x_env), 0);
  std::this_thread::sleep_for(1000ms);
  const auto everyday = kOutputDir / "kelvor-gui-everyday.png";
  std::filesystem::remove(everyday);
  ASSERT_EQ(run({import->string(), "-window", "root", everyday.string()}, x_env), 0);
  EXPECT_EQ(pixel(*convert, everyday, 700, 500), "srgb(10,10,15)");
  std::cout << "screenshot with a nickname and a search: " << everyday.string() << "\n";
  EXPECT_FALSE(gui->exited()) << gui->output();
  gui->stop();
  EXPECT_TRUE(std::filesystem::is_empty(data_home));
}

// same_picture: two images have no differing pixel (ImageMagick's compare).
bool same_picture(const std::filesystem::path& compare, const std::filesystem::path& a,
                  const std::filesystem::path& b) {
  return run({compare.string(), "-metric", "AE", a.string(), b.string(), "null:"}) == 0;
}

// bind_keys gives every character of a text beyond ASCII a key of its own (X keycodes 208
// to 255: multimedia keys, none of them a modifier). Left to itself, xdotool types such
// characters through one spare key that it remaps for each, and a window still busy with
// earlier key events then reads them all through the last mapping.
bool bind_keys(const std::filesystem::path& xmodmap, const std::string& text,
               const std::vector<std::string>& x_env) {
  std::vector<char32_t> chars;
  for (const char32_t c : decode_utf8(text)) {
    if (c >= 0x80 && std::find(chars.begin(), chars.end(), c) == chars.end()) chars.push_back(c);
  }
  std::vector<std::string> argv = {xmodmap.string()};
  int keycode = 208;
  for (const char32_t c : chars) {
    char keysym[16];
    std::snprintf(keysym, sizeof keysym, "U%04X", static_cast<unsigned>(c));
    argv.push_back("-e");
    argv.push_back("keycode " + std::to_string(keycode++) + " = " + keysym);
  }
  return keycode <= 255 && run(argv, x_env) == 0;
}

// Greetings in the scripts users write in; the screenshot shows them in this order.
constexpr std::array<const char*, 7> kGreetings = {
    "Здравствуйте, как дела?", "Καλημέρα, τι κάνεις;", "مرحبا كيف حالك؟",
    "שלום, מה שלומך?",         "你好，今天天气很好。", "こんにちは、元気ですか？ カタカナ",
    "안녕하세요, 반갑습니다.",
};

TEST(GuiSmoke, messages_in_many_scripts_are_drawn_and_typed_ones_sent_as_typed) {
  const auto xvfb = find_program("Xvfb");
  const auto xdotool = find_program("xdotool");
  const auto import = find_program("import");
  const auto compare = find_program("compare");
  const auto xmodmap = find_program("xmodmap");
  if (!xvfb) GTEST_SKIP() << "no X server can start here: Xvfb is not installed (Debian package xvfb)";
  if (!xdotool || !import || !compare || !xmodmap)
    GTEST_SKIP() << "xdotool, xmodmap and ImageMagick's import and compare are needed to drive and "
                    "photograph the window";
  auto display = VirtualDisplay::start(*xvfb);
  if (!display) GTEST_SKIP() << "no X server can start here: Xvfb did not report a display";
  const std::vector<std::string> x_env = {"DISPLAY=" + display->name()};

  test::LocalRelay relay;
  const RelayConfig config = relay.config();
  const std::string relay_env = "VELANTRA_RELAY=" + config.host + ":" + std::to_string(config.tcp_port) +
                                ":" + std::to_string(config.tarn_port);
  auto gui = Process::start({KELVOR_GUI_BINARY}, {x_env[0], relay_env, "LIBGL_ALWAYS_SOFTWARE=1"},
                            kOutputDir / "kelvor-gui-scripts.log");
  ASSERT_TRUE(gui.has_value());
  ASSERT_TRUE(start_ephemeral(*xdotool, x_env, relay, *gui)) << gui->output();
  test::OtherUser other(config);
  other.join("kelvor");
  for (const char* greeting : kGreetings) {
    ASSERT_TRUE(other.client->send_msg("kelvor", test::bytes_of(greeting)).has_value());
  }

  // Typed through the keyboard: each character reaches the input line as a character event.
  ASSERT_EQ(run({xdotool->string(), "mousemove", "600", "761", "click", "1"}, x_env), 0);
  const std::string typed =
      "Привет γεια שלום "
      "世界 ひらがな 한글";
  ASSERT_TRUE(bind_keys(*xmodmap, typed, x_env));
  ASSERT_EQ(run({xdotool->string(), "type", "--delay", "20", typed}, x_env), 0);
  ASSERT_EQ(run({xdotool->string(), "key", "Return"}, x_env), 0);
  auto received = other.next_message(5000ms);
  if (!received) {
    // Enter came before the window had taken over the connection, or went unseen on a loaded
    // machine; a held one sends.
    ASSERT_TRUE(hold_key(*xdotool, "Return", x_env));
    received = other.next_message(10000ms);
  }
  if (!received) {
    // Last, the SEND button; the pointer stays on it while the window draws the release.
    ASSERT_EQ(run({xdotool->string(), "mousemove", "1154", "761", "click", "1"}, x_env), 0);
    received = other.next_message(10000ms);
  }
  ASSERT_TRUE(received.has_value()) << gui->output();
  EXPECT_EQ(test::text_of(received->body), typed);

  // The photograph is taken once the conversation has stopped changing: the new glyphs are
  // in the atlas and drawn.
  const auto screenshot = kOutputDir / "kelvor-gui-scripts.png";
  const auto previous = kOutputDir / "kelvor-gui-scripts-previous.png";
  std::filesystem::remove(screenshot);
  const auto shoot = [&](const std::filesystem::path& to) {
    return run({import->string(), "-window", "root", "-crop", "1200x640+0+0", to.string()}, x_env) == 0;
  };
  ASSERT_TRUE(shoot(screenshot));
  ASSERT_TRUE(eventually(
      [&] {
        std::filesystem::rename(screenshot, previous);
        return shoot(screenshot) && same_picture(*compare, previous, screenshot);
      },
      20000ms));
  std::filesystem::remove(previous);
  std::cout << "screenshot: " << screenshot.string() << "\n";
  // Every fallback font is installed with the project's packages: nothing was left as boxes.
  EXPECT_EQ(gui->output().find("no font for"), std::string::npos) << gui->output();
  EXPECT_FALSE(gui->exited()) << gui->output();
}

TEST(GuiSmoke, reconnects_after_the_relay_comes_back_and_sends_what_was_typed) {
  const auto xvfb = find_program("Xvfb");
  const auto xdotool = find_program("xdotool");
  const auto import = find_program("import");
  if (!xvfb) GTEST_SKIP() << "no X server can start here: Xvfb is not installed (Debian package xvfb)";
  if (!xdotool || !import)
    GTEST_SKIP() << "xdotool and ImageMagick's import are needed to drive and photograph the window";
  auto display = VirtualDisplay::start(*xvfb);
  if (!display) GTEST_SKIP() << "no X server can start here: Xvfb did not report a display";
  const std::vector<std::string> x_env = {"DISPLAY=" + display->name()};

  test::LocalRelay relay{velantra_testing::stable_port()};
  const RelayConfig config = relay.config();
  keep_from_children(config.tcp_port);
  const std::string relay_env = "VELANTRA_RELAY=" + config.host + ":" + std::to_string(config.tcp_port) +
                                ":" + std::to_string(config.tarn_port);
  auto gui = Process::start({KELVOR_GUI_BINARY}, {x_env[0], relay_env, "LIBGL_ALWAYS_SOFTWARE=1"},
                            kOutputDir / "kelvor-gui-reconnect.log");
  ASSERT_TRUE(gui.has_value());
  ASSERT_TRUE(start_ephemeral(*xdotool, x_env, relay, *gui)) << gui->output();

  // The relay goes away; the window notices within a few repaints and counts down.
  relay.stop();
  std::this_thread::sleep_for(1000ms);
  ASSERT_EQ(run({xdotool->string(), "mousemove", "600", "761", "click", "1"}, x_env), 0);
  const std::string typed = "typed while the relay was away";
  ASSERT_EQ(run({xdotool->string(), "type", "--delay", "20", typed}, x_env), 0);
  // Held for a few frames: the toolkit looks at which keys are down once a frame, and a key
  // that goes down and up between two frames is not seen.
  ASSERT_TRUE(hold_key(*xdotool, "Return", x_env));
  std::this_thread::sleep_for(500ms);  // a few repaints
  const auto screenshot = kOutputDir / "kelvor-gui-reconnecting.png";
  std::filesystem::remove(screenshot);
  ASSERT_EQ(run({import->string(), "-window", "root", "-crop", "1200x800+0+0", screenshot.string()}, x_env),
            0);
  ASSERT_TRUE(std::filesystem::exists(screenshot));
  std::cout << "screenshot: " << screenshot.string() << "\n";

  // Back on the same port, with someone listening; Ctrl+R brings the window back at once and
  // what was typed goes out.
  relay.start_again();
  test::OtherUser other(config);
  other.join("kelvor");
  ASSERT_TRUE(hold_key(*xdotool, "ctrl+r", x_env));
  const auto received = other.next_message(15000ms);
  ASSERT_TRUE(received.has_value()) << gui->output();
  EXPECT_EQ(test::text_of(received->body), typed);
  EXPECT_FALSE(other.next_message(500ms).has_value());
  EXPECT_FALSE(gui->exited()) << gui->output();
}

// open_named_profile types the passphrase into the start dialog of a window started with
// --profile (the name fixed, at scale 1): once for a profile there, twice for a new one. True
// once the relay has the window's subscriptions.
bool open_named_profile(const std::filesystem::path& xdotool, const std::vector<std::string>& x_env,
                        test::LocalRelay& relay, Process& gui, bool create) {
  if (!eventually(
          [&] {
            return gui.exited() ||
                   run({xdotool.string(), "search", "--name", "Velantra Secure Comms"}, x_env) == 0;
          },
          20000ms) ||
      gui.exited()) {
    return false;
  }
  const auto subscribed = [&] {
    const auto stats = relay.stats();
    return gui.exited() || (stats.registry.channels == 1 && stats.registry.inboxes == 1);
  };
  // The passphrase field, then the repeat under it.
  const std::vector<std::string> fields =
      create ? std::vector<std::string>{"283", "323"} : std::vector<std::string>{"283"};
  for (int tries = 0; tries < 3; ++tries) {
    for (const std::string& y : fields) {
      // The pointer goes there first: the toolkit finds what is under it from the frame before.
      if (run({xdotool.string(), "mousemove", "600", y}, x_env) != 0) return false;
      std::this_thread::sleep_for(300ms);
      if (run({xdotool.string(), "click", "1"}, x_env) != 0) return false;
      std::this_thread::sleep_for(300ms);
      if (run({xdotool.string(), "type", "--delay", "20", "blue lantern"}, x_env) != 0) return false;
    }
    if (!hold_key(xdotool, "Return", x_env)) return false;
    if (eventually(subscribed, 8000ms)) return !gui.exited();
  }
  return false;
}

TEST(GuiSmoke, a_profile_made_in_the_window_keeps_its_identity_at_the_next_start) {
  const auto xvfb = find_program("Xvfb");
  const auto xdotool = find_program("xdotool");
  if (!xvfb) GTEST_SKIP() << "no X server can start here: Xvfb is not installed (Debian package xvfb)";
  if (!xdotool) GTEST_SKIP() << "xdotool is needed to drive the window";
  auto display = VirtualDisplay::start(*xvfb);
  if (!display) GTEST_SKIP() << "no X server can start here: Xvfb did not report a display";
  const std::vector<std::string> x_env = {"DISPLAY=" + display->name()};
  const std::filesystem::path data_home = kOutputDir / "kelvor-gui-profile-data";
  std::filesystem::remove_all(data_home);
  std::filesystem::create_directories(data_home);

  // One start of the window on the profile, on a relay of its own (which knows no earlier
  // key): the identity it announced, as a second user there sees it.
  const auto identity_of_a_start = [&](bool create) -> std::optional<brisel::Identity> {
    test::LocalRelay relay;
    const RelayConfig config = relay.config();
    auto gui = Process::start(
        {KELVOR_GUI_BINARY, "--profile", "smoke"},
        {x_env[0],
         "VELANTRA_RELAY=" + config.host + ":" + std::to_string(config.tcp_port) + ":" +
             std::to_string(config.tarn_port),
         "LIBGL_ALWAYS_SOFTWARE=1", "VELANTRA_UI_SCALE=1", "XDG_DATA_HOME=" + data_home.string()},
        kOutputDir / "kelvor-gui-profile.log");
    if (!gui) return std::nullopt;
    if (!open_named_profile(*xdotool, x_env, relay, *gui, create)) {
      ADD_FAILURE() << gui->output();
      return std::nullopt;
    }
    brisel::Identity user{};
    user.fill(0x5A);
    test::OtherUser other(config, user);
    other.join("kelvor");
    std::optional<brisel::Identity> seen;
    EXPECT_TRUE(eventually([&] {
      const auto keys = other.client->peer_keys();
      if (keys.size() == 1) seen = keys.begin()->first;
      return seen.has_value();
    }));
    EXPECT_FALSE(gui->exited()) << gui->output();
    return seen;
  };

  const auto first = identity_of_a_start(true);
  ASSERT_TRUE(first.has_value());
  const std::filesystem::path file = data_home / "velantra" / "smoke.profile";
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(std::filesystem::status(file).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto second = identity_of_a_start(false);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
}

TEST(GuiSmoke, without_a_display_it_fails_with_an_error) {
  auto gui = Process::start({KELVOR_GUI_BINARY}, {"DISPLAY=", "WAYLAND_DISPLAY="},
                            kOutputDir / "kelvor-gui-nodisplay.log");
  ASSERT_TRUE(gui.has_value());
  EXPECT_EQ(gui->wait_exit(20000ms), 1);
  EXPECT_TRUE(gui->output().starts_with("Error: ")) << gui->output();
}

// Without a display the setting's error is all there is; with one the window shows it too.
TEST(GuiSmoke, a_bad_relay_setting_fails_before_any_window) {
  auto gui =
      Process::start({KELVOR_GUI_BINARY}, {"VELANTRA_RELAY=host:99999", "DISPLAY=", "WAYLAND_DISPLAY="},
                     kOutputDir / "kelvor-gui-badrelay.log");
  ASSERT_TRUE(gui.has_value());
  EXPECT_EQ(gui->wait_exit(20000ms), 1);
  EXPECT_EQ(gui->output(),
            "Error: VELANTRA_RELAY=\"host:99999\": TCP port \"99999\" is not a number from 1 to 65535\n");
}

TEST(GuiSmoke, a_secure_only_setting_other_than_1_or_0_fails_before_any_window) {
  // Read as "plain TCP allowed" it would quietly undo what the user asked for.
  auto gui = Process::start({KELVOR_GUI_BINARY}, {"VELANTRA_SECURE_ONLY=yes", "DISPLAY=", "WAYLAND_DISPLAY="},
                            kOutputDir / "kelvor-gui-badsecure.log");
  ASSERT_TRUE(gui.has_value());
  EXPECT_EQ(gui->wait_exit(20000ms), 1);
  EXPECT_EQ(gui->output(), "Error: VELANTRA_SECURE_ONLY=\"yes\": expected 1 or 0\n");
}

TEST(GuiSmoke, a_profile_that_cannot_be_one_fails_before_any_window) {
  // Taken as a path it would put the file outside the profiles' folder.
  auto gui = Process::start({KELVOR_GUI_BINARY, "--profile", "../elsewhere"},
                            {"DISPLAY=", "WAYLAND_DISPLAY="}, kOutputDir / "kelvor-gui-badprofile.log");
  ASSERT_TRUE(gui.has_value());
  EXPECT_EQ(gui->wait_exit(20000ms), 2);
  EXPECT_TRUE(gui->output().starts_with(
      "kelvor-gui: --profile: profile name may hold only letters, digits, '_' and '-'\n"))
      << gui->output();
  auto from_environment =
      Process::start({KELVOR_GUI_BINARY}, {"VELANTRA_PROFILE=../elsewhere", "DISPLAY=", "WAYLAND_DISPLAY="},
                     kOutputDir / "kelvor-gui-badprofile.log");
  ASSERT_TRUE(from_environment.has_value());
  EXPECT_EQ(from_environment->wait_exit(20000ms), 1);
  EXPECT_EQ(from_environment->output(),
            "Error: VELANTRA_PROFILE: profile name may hold only letters, digits, '_' and '-'\n");
}

TEST(GuiSmoke, help_and_version_answer_without_a_window) {
  struct Row {
    const char* arg;
    int code;
    const char* starts;
  };
  const Row rows[] = {{"--help", 0, "Usage: kelvor-gui"},
                      {"--version", 0, "kelvor-gui "},
                      {"--frob", 2, "kelvor-gui: unknown"},
                      {"--profile", 2, "kelvor-gui: --profile needs a profile name"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.arg);
    // No display: a window that opened anyway would fail instead.
    auto gui = Process::start({KELVOR_GUI_BINARY, row.arg}, {"DISPLAY=", "WAYLAND_DISPLAY="},
                              kOutputDir / "kelvor-gui-args.log");
    ASSERT_TRUE(gui.has_value());
    EXPECT_EQ(gui->wait_exit(20000ms), row.code);
    EXPECT_TRUE(gui->output().starts_with(row.starts)) << gui->output();
  }
}

}  // namespace
}  // namespace kelvor
