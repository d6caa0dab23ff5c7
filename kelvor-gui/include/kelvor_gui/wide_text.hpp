#pragma once

// Text the toolkit cannot hold as typed. Debian's Dear ImGui keeps a character in 16 bits
// and replaces anything beyond U+FFFF, so an emoji typed or pasted into an input would be
// sent as U+FFFD. The window keeps the true text in the model and gives the input a copy in
// which each such character is a private-use stand-in, mapped back before anything leaves.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brisel/utf8.hpp"

namespace kelvor {

using brisel::append_utf8;

// utf32_from_utf8: the code points of text; an invalid sequence gives U+FFFD.
[[nodiscard]] std::u32string utf32_from_utf8(std::string_view text);

// The private-use block the stand-ins are taken from.
inline constexpr char32_t kFirstStandIn = 0xE000;
inline constexpr char32_t kLastStandIn = 0xF8FF;

class StandIns {
 public:
  // stand_in: the character the toolkit holds for c. c itself when the toolkit keeps it;
  // otherwise, for a character beyond U+FFFF and for one of the private-use block (which
  // could be mistaken for a stand-in), the stand-in bound to c, bound now when new. Once
  // every stand-in is bound, a new one gives U+FFFD.
  [[nodiscard]] char32_t stand_in(char32_t c);
  // to_buffer: the UTF-8 text as the toolkit holds it, each character through stand_in; an
  // invalid sequence becomes U+FFFD.
  [[nodiscard]] std::string to_buffer(std::string_view text);
  // to_text: the buffer with every bound stand-in replaced by the character it stands for.
  [[nodiscard]] std::string to_text(std::string_view buffer) const;
  [[nodiscard]] std::size_t bound() const noexcept { return bound_.size(); }

 private:
  std::vector<char32_t> bound_;                   // bound_[i]: what kFirstStandIn + i stands for
  std::unordered_map<char32_t, char32_t> index_;  // a character to its stand-in
};

}  // namespace kelvor
