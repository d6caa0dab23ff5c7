/*
 * Checks that read_passphrase_line takes exactly one line from a descriptor and leaves the rest to
 * whoever reads next. Each row fills a pipe, reads the passphrase, then drains the pipe and
 * compares both parts.
 */
#include "kelvor_cli/passphrase.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace kelvor_cli {
namespace {

// A pipe holding input, its writing end closed: what a script hands over as --passphrase-fd.
class Input {
 public:
  // Writes before anyone reads, so text must fit in the pipe's buffer or the write would block for
  // good.
  explicit Input(const std::string& text) {
    EXPECT_EQ(::pipe(fds_), 0);
    EXPECT_EQ(::write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds_[1]);
  }
  ~Input() { ::close(fds_[0]); }
  // A copy would close the same descriptor twice.
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  [[nodiscard]] int fd() const noexcept { return fds_[0]; }
  // rest: what is left in the pipe.
  std::string rest() {
    std::string all;
    char buffer[256];
    ssize_t got = 0;
    // Ends at end of input, which comes only because the constructor closed the writing end.
    while ((got = ::read(fds_[0], buffer, sizeof buffer)) > 0)
      all.append(buffer, static_cast<std::size_t>(got));
    return all;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(Passphrase, one_line_is_read_and_what_follows_is_left) {
  const std::string longest(kMaxPassphraseBytes, 'p');
  const struct {
    const char* name;
    std::string input;
    std::optional<std::string> passphrase;  // nothing: refused
    std::string rest;
  } rows[] = {
      {"a line and commands after it", "open sesame\n/join news\nhello\n", "open sesame",
       "/join news\nhello\n"},
      {"carriage return before the line feed", "open sesame\r\nnext\n", "open sesame", "next\n"},
      {"blanks are part of it", "  two words \n", "  two words ", ""},
      {"end of input without a line feed", "last", "last", ""},
      {"the longest allowed", longest + "\nafter", longest, "after"},
      {"empty line", "\nafter", std::nullopt, "after"},
      {"no input", "", std::nullopt, ""},
      {"too long: refused, and the whole line taken", longest + "q\nafter", std::nullopt, "after"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Input input(row.input);
    const auto read = read_passphrase_line(input.fd());
    // Stops before the dereference below if only one side has a value.
    ASSERT_EQ(read.has_value(), row.passphrase.has_value());
    if (read) {
      EXPECT_EQ(std::string(read->view().begin(), read->view().end()), *row.passphrase);
    }
    // Fails if the reader buffers ahead: bytes taken past the line feed would be missing here.
    EXPECT_EQ(input.rest(), row.rest);
  }
}

}  // namespace
}  // namespace kelvor_cli
