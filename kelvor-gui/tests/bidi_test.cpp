#include "kelvor_gui/bidi.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvor {
namespace {

// Expected glyph orders worked out by hand from the Unicode tables: Hebrew letters reversed;
// Arabic letters in their joined forms from Arabic Presentation Forms-B, then reversed.
TEST(Bidi, right_to_left_rows_come_out_in_visual_order_with_arabic_joined) {
  struct Row {
    const char* name;
    std::string logical;
    std::string visual;
  };
  const Row rows[] = {
      // shin lamed vav final-mem, read right to left: drawn final-mem vav lamed shin.
      {"Hebrew word", "\u05E9\u05DC\u05D5\u05DD", "\u05DD\u05D5\u05DC\u05E9"},
      // seen (initial FEB3) + lam-alef (ligature, final form FEFC) + meem (isolated FEE1).
      {"Arabic word joined, with the lam-alef ligature", "\u0633\u0644\u0627\u0645", "\uFEE1\uFEFC\uFEB3"},
      // beh (initial FE91) teh (medial FE98) beh (final FE90).
      {"Arabic letters in all three positions", "\u0628\u062A\u0628", "\uFE90\uFE98\uFE91"},
      // A left-to-right word in a right-to-left line keeps its own order.
      {"Hebrew with a Latin word", "\u05E9\u05DC\u05D5\u05DD abc", "abc \u05DD\u05D5\u05DC\u05E9"},
      // Each line of a message is a paragraph of its own.
      {"lines apart", "\u05D0\u05D1\nab", "\u05D1\u05D0\nab"},
      {"Latin untouched", "hello (world)", "hello (world)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(visual_text(row.logical), row.visual);
  }
  EXPECT_FALSE(has_right_to_left("Gr\u00FC\u00DFe \u041F\u0440\u0438\u0432\u0435\u0442 \u4F60\u597D"));
  EXPECT_TRUE(has_right_to_left("x \u0627"));
}

}  // namespace
}  // namespace kelvor
