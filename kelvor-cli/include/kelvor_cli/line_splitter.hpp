#pragma once

// Cuts standard input into lines as it arrives in pieces of any size.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvor_cli {

struct InputLine {
  std::string text;       // without the line feed and one carriage return before it
  bool too_long = false;  // longer than the limit: text is empty and the line is lost

  friend bool operator==(const InputLine&, const InputLine&) = default;
};

class LineSplitter {
 public:
  // max_length bounds what one line may hold in memory; the bytes of a longer line are
  // dropped as they come, up to its line feed.
  explicit LineSplitter(std::size_t max_length) noexcept : max_length_(max_length) {}

  // feed takes the next piece of input and returns the lines it completed, in order.
  [[nodiscard]] std::vector<InputLine> feed(std::string_view bytes);
  // finish: the last line when the input ended without a line feed after it.
  [[nodiscard]] std::optional<InputLine> finish();

 private:
  [[nodiscard]] InputLine take_line();

  std::size_t max_length_;
  std::string pending_;
  bool overflow_ = false;
};

}  // namespace kelvor_cli
