#pragma once

// Shape checks for texts the application makes up (identities, times).

#include <cstddef>
#include <string_view>

namespace kelvor::test {

// is_lower_hex: exactly `length` lowercase hexadecimal digits.
inline bool is_lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// is_clock_time: "HH:MM" with hours 00 to 23 and minutes 00 to 59.
inline bool is_clock_time(std::string_view text) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (text.size() != 5 || text[2] != ':' || !digit(text[0]) || !digit(text[1]) || !digit(text[3]) ||
      !digit(text[4])) {
    return false;
  }
  return (text[0] - '0') * 10 + (text[1] - '0') < 24 && text[3] < '6';
}

}  // namespace kelvor::test
