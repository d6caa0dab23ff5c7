#pragma once

// What the fuzz targets share: how a broken property is reported (an abort, which libFuzzer
// records as a crash with the input that caused it) and a reader that carves one fuzz input
// into the several values a target needs. Header-only; needs nothing but the standard library.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

namespace velantra_testing::fuzz {

[[nodiscard]] inline std::span<const std::uint8_t> bytes_of(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

inline void require(bool holds, const char* what) {
  if (!holds) fail(what);
}

[[nodiscard]] inline bool starts_with(std::string_view text, std::string_view prefix) noexcept {
  return text.substr(0, prefix.size()) == prefix;
}

// Input hands out the fuzz bytes front to back; past the end it gives zeros and empty spans,
// so every target sees a well-defined value for every field whatever the input's length.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

  std::uint8_t u8() noexcept {
    if (rest_.empty()) return 0;
    const std::uint8_t v = rest_.front();
    rest_ = rest_.subspan(1);
    return v;
  }
  std::uint16_t u16() noexcept {
    const std::uint16_t lo = u8();
    return static_cast<std::uint16_t>(lo | (u8() << 8));
  }
  // bytes gives up to n bytes (fewer when the input runs out).
  std::span<const std::uint8_t> bytes(std::size_t n) noexcept {
    const auto taken = rest_.first(std::min(n, rest_.size()));
    rest_ = rest_.subspan(taken.size());
    return taken;
  }
  std::vector<std::uint8_t> vec(std::size_t n) {
    const auto b = bytes(n);
    return {b.begin(), b.end()};
  }
  std::span<const std::uint8_t> rest() noexcept { return bytes(rest_.size()); }
  [[nodiscard]] std::size_t remaining() const noexcept { return rest_.size(); }

 private:
  std::span<const std::uint8_t> rest_;
};

}  // namespace velantra_testing::fuzz
