#include "kelvor_cli/line_editor.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <utility>

// readline's header needs stdio declared first.
#include <readline/history.h>
#include <readline/readline.h>

namespace kelvor_cli {
namespace {

LineEditor* active = nullptr;

// Set by the handlers, taken by take_signal on the client's thread: a signal handler may not
// touch the terminal or readline itself.
volatile std::sig_atomic_t pending_end = 0;
volatile std::sig_atomic_t pending_stop = 0;
volatile std::sig_atomic_t pending_resize = 0;

constexpr std::array kEndSignals = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};
// Keys taken per read, so that a long paste does not hold up printing what arrives.
constexpr int kKeysPerRead = 4096;
// Lines kept for the up arrow, in memory only: they may hold what was typed to a peer.
constexpr int kHistoryLines = 500;

extern "C" void note_end(int signal) {
  pending_end = signal;
}
extern "C" void note_stop(int) {
  pending_stop = 1;
}
extern "C" void note_resize(int) {
  pending_resize = 1;
}

void catch_signal(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: the wait on standard input returns, and the loop sees the signal at once.
  action.sa_flags = 0;
  ::sigaction(signal, &action, nullptr);
}

bool input_waiting() {
  pollfd input{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
  return ::poll(&input, 1, 0) > 0;
}

}  // namespace

std::unique_ptr<LineEditor> LineEditor::open(std::string prompt, LineHandler on_line) {
  if (active != nullptr || ::isatty(STDIN_FILENO) != 1 || ::isatty(STDOUT_FILENO) != 1) return nullptr;
  // Characters beyond ASCII are edited and shown as the terminal's locale encodes them; only
  // the character type is taken from the environment, nothing that changes what is printed.
  std::setlocale(LC_CTYPE, "");
  return std::unique_ptr<LineEditor>(new LineEditor(std::move(prompt), std::move(on_line)));
}

LineEditor::LineEditor(std::string prompt, LineHandler on_line)
    : prompt_(std::move(prompt)), on_line_(std::move(on_line)) {
  active = this;
  rl_readline_name = "kelvor-cli";
  rl_instream = stdin;
  rl_outstream = stdout;
  // The signals are caught here instead, outside readline's calls as well.
  rl_catch_signals = 0;
  rl_catch_sigwinch = 0;
  rl_change_environment = 0;
  stifle_history(kHistoryLines);
  for (const int signal : kEndSignals) catch_signal(signal, note_end);
  catch_signal(SIGTSTP, note_stop);
  catch_signal(SIGWINCH, note_resize);
  rl_callback_handler_install(prompt_.c_str(), &LineEditor::on_readline_line);
}

LineEditor::~LineEditor() {
  close();
  active = nullptr;
}

void LineEditor::close() {
  if (closed_) return;
  closed_ = true;
  rl_callback_handler_remove();
  clear_history();
  std::fflush(stdout);
}

void LineEditor::set_prompt(std::string prompt) {
  prompt_ = std::move(prompt);
  if (closed_) return;
  rl_set_prompt(prompt_.c_str());
  // While a line is handled readline draws the new prompt itself once the handler returns.
  if (!in_handler_ && !hidden_) rl_forced_update_display();
}

void LineEditor::read() {
  for (int keys = 0; keys < kKeysPerRead && !closed_; ++keys) {
    rl_callback_read_char();
    if (!input_waiting()) break;
  }
}

void LineEditor::hide() {
  if (closed_ || in_handler_ || hidden_) return;
  hidden_ = true;
  rl_clear_visible_line();
  std::fflush(stdout);
}

void LineEditor::show() {
  if (!hidden_) return;
  hidden_ = false;
  if (closed_) return;
  rl_on_new_line();
  rl_redisplay();
}

std::optional<int> LineEditor::take_signal() {
  if (pending_resize != 0) {
    pending_resize = 0;
    if (!closed_) rl_resize_terminal();
  }
  if (pending_stop != 0) {
    pending_stop = 0;
    // Stopped in raw mode the shell would get a terminal that echoes nothing; the terminal is
    // given back for the stop and taken again after it.
    if (!closed_) rl_deprep_terminal();
    std::fflush(stdout);
    ::signal(SIGTSTP, SIG_DFL);
    ::raise(SIGTSTP);
    catch_signal(SIGTSTP, note_stop);
    if (!closed_) {
      rl_prep_terminal(1);
      rl_forced_update_display();
    }
  }
  if (pending_end != 0) {
    const int signal = pending_end;
    pending_end = 0;
    return signal;
  }
  return std::nullopt;
}

void LineEditor::on_readline_line(char* line) {
  LineEditor* self = active;
  std::optional<std::string> text;
  if (line != nullptr) {
    text.emplace(line);
    if (!text->empty()) add_history(line);
    std::free(line);
  }
  if (self == nullptr) return;
  if (!text) self->close();
  self->in_handler_ = true;
  self->on_line_(std::move(text));
  self->in_handler_ = false;
}

}  // namespace kelvor_cli
