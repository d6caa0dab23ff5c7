#include "kelvor_cli/line_splitter.hpp"

#include <utility>

namespace kelvor_cli {

std::vector<InputLine> LineSplitter::feed(std::string_view bytes) {
  std::vector<InputLine> lines;
  while (!bytes.empty()) {
    const auto end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    // Past the limit the rest of the line is dropped as it comes, so memory stays bounded
    // however long a line the input holds.
    if (!overflow_ && pending_.size() + piece.size() > max_length_) {
      overflow_ = true;
      pending_.clear();
    }
    if (!overflow_) pending_ += piece;
    if (end == std::string_view::npos) break;
    lines.push_back(take_line());
    bytes.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<InputLine> LineSplitter::finish() {
  if (pending_.empty() && !overflow_) return std::nullopt;
  return take_line();
}

InputLine LineSplitter::take_line() {
  InputLine line{.text = std::exchange(pending_, std::string{}), .too_long = std::exchange(overflow_, false)};
  // Input written on another system may end its lines with CR LF.
  if (line.text.ends_with('\r')) line.text.pop_back();
  return line;
}

}  // namespace kelvor_cli
