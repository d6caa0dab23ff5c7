#pragma once

// Line editing at a terminal: the prompt names where a line goes, and what the client prints
// while a line is half typed appears above it instead of splicing into it. Built on GNU
// readline's callback interface, so the client's own loop keeps waiting on standard input
// and the network together.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kelvor_cli {

class LineEditor {
 public:
  // Called with each line as entered (without its line feed), and with nothing at the end of
  // input (Ctrl+D on an empty line).
  using LineHandler = std::function<void(std::optional<std::string>)>;

  // open takes over the terminal when standard input and output both are one, showing the
  // prompt; nothing otherwise (a pipe, a file: lines are read as they come, no prompt is
  // written into an output a program reads). One editor at a time. The editor catches the
  // signals that end or stop the process, so that the terminal is given back first: see
  // take_signal.
  [[nodiscard]] static std::unique_ptr<LineEditor> open(std::string prompt, LineHandler on_line);
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // set_prompt: the prompt from now on, redrawn at once unless a line is being handled.
  void set_prompt(std::string prompt);
  // read takes the keys standard input holds (call when it is readable); the handler runs for
  // each line they complete.
  void read();
  // hide clears the prompt and the half-typed line from the screen before other output;
  // show draws them again after it, under that output. Both do nothing while a line is
  // being handled (the prompt is not on the screen then) or after close.
  void hide();
  void show();
  // close gives the terminal back as it was; the prompt is not drawn again. Also on
  // destruction.
  void close();
  [[nodiscard]] bool closed() const noexcept { return closed_; }

  // take_signal: a signal that asks the process to end (interrupt, quit, hang-up, terminate)
  // when one came since the last call; a stop (Ctrl+Z) and a window resize are handled here
  // on the way. The caller closes the editor and ends.
  [[nodiscard]] std::optional<int> take_signal();

 private:
  LineEditor(std::string prompt, LineHandler on_line);
  static void on_readline_line(char* line);

  std::string prompt_;
  LineHandler on_line_;
  bool closed_ = false;
  bool hidden_ = false;
  bool in_handler_ = false;
};

}  // namespace kelvor_cli
