#include "kelvor_cli/line_splitter.hpp"

#include <gtest/gtest.h>

namespace kelvor_cli {
namespace {

using Lines = std::vector<InputLine>;

InputLine line(std::string text) {
  return InputLine{.text = std::move(text), .too_long = false};
}

TEST(LineSplitter, lines_come_whole_however_the_input_is_cut) {
  const std::string input = "one\ntwo\r\n\nfour\nfive";
  const Lines expected = {line("one"), line("two"), line(""), line("four")};
  // Every split point, and byte by byte: the lines never depend on how reads cut the stream.
  for (std::size_t cut = 0; cut <= input.size(); ++cut) {
    SCOPED_TRACE(cut);
    LineSplitter splitter(64);
    Lines lines = splitter.feed(std::string_view(input).substr(0, cut));
    const Lines rest = splitter.feed(std::string_view(input).substr(cut));
    lines.insert(lines.end(), rest.begin(), rest.end());
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(splitter.finish(), line("five"));
    EXPECT_EQ(splitter.finish(), std::nullopt);
  }
  LineSplitter bytewise(64);
  Lines lines;
  for (const char c : input) {
    const Lines got = bytewise.feed(std::string_view(&c, 1));
    lines.insert(lines.end(), got.begin(), got.end());
  }
  EXPECT_EQ(lines, expected);
}

TEST(LineSplitter, input_ending_with_a_line_feed_leaves_no_last_line) {
  LineSplitter splitter(64);
  EXPECT_EQ(splitter.feed("a\n"), Lines{line("a")});
  EXPECT_EQ(splitter.finish(), std::nullopt);
}

TEST(LineSplitter, an_overlong_line_is_dropped_and_the_next_one_kept) {
  LineSplitter splitter(4);
  const InputLine dropped{.text = "", .too_long = true};
  EXPECT_EQ(splitter.feed("abcd\nabc"), Lines{line("abcd")});  // exactly the limit is fine
  EXPECT_TRUE(splitter.feed("de").empty());                    // over it, across two reads
  EXPECT_TRUE(splitter.feed("fghij").empty());
  EXPECT_EQ(splitter.feed("k\nok\n"), (Lines{dropped, line("ok")}));
  EXPECT_TRUE(splitter.feed("toolong").empty());
  EXPECT_EQ(splitter.finish(), dropped);  // an overlong last line is reported too
}

}  // namespace
}  // namespace kelvor_cli
