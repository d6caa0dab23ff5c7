#pragma once

// Right-to-left text for a toolkit that draws characters left to right, one glyph each: each
// line is put in visual order by the Unicode bidirectional algorithm, and Arabic letters are
// replaced by their joined presentation forms, both from GNU FriBidi.

#include <string>
#include <string_view>

namespace kelvor {

// has_right_to_left: the text holds a Hebrew, Arabic or other right-to-left letter; text
// without one is drawn as it is.
[[nodiscard]] bool has_right_to_left(std::string_view text);

// visual_text: text as drawn from left to right, line by line (line breaks stay where they
// are); the paragraph direction of each line is that of its first strong character. Text
// without right-to-left letters comes back unchanged.
[[nodiscard]] std::string visual_text(std::string_view text);

}  // namespace kelvor
