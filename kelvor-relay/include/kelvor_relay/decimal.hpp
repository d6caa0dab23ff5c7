#pragma once

// parse_decimal reads a whole command-line value as an unsigned decimal number: the relay's
// flags and its load tools accept the same spelling (digits only, no sign, no spaces, no
// trailing text, nothing that overflows).

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

namespace kelvor_relay {

[[nodiscard]] inline std::optional<std::uint64_t> parse_decimal(std::string_view text) noexcept {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

}  // namespace kelvor_relay
