#pragma once

// Helpers shared by the tarn tests: hex literals and the key = value vector files in
// tests/data.

#include <velantra_pqc/secure.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::test {

using velantra_pqc::Bytes;

inline Bytes from_hex(std::string_view hex) {
  Bytes out;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string digits;
  for (const char c : hex) {
    if (c != ' ') digits.push_back(c);
  }
  EXPECT_EQ(digits.size() % 2, 0u) << "odd hex length: " << hex;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    const int hi = nibble(digits[i]);
    const int lo = nibble(digits[i + 1]);
    EXPECT_TRUE(hi >= 0 && lo >= 0) << "bad hex digit in: " << hex;
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return out;
}

// failure_of gives the error's description, or "no error" when the decode succeeded, so a
// test expecting a failure never reads the error of a success.
template <class T, class E>
std::string failure_of(const std::expected<T, E>& result) {
  if (result.has_value()) return "no error";
  if constexpr (requires { result.error().description; }) {
    return result.error().description;
  } else {
    return result.error().display();
  }
}

// numbered gives "prefix" followed by i in decimal. (Written out because GCC 12 warns
// falsely about `"literal" + std::to_string(i)` at -O3.)
inline std::string numbered(std::string_view prefix, std::size_t i) {
  std::string out(prefix);
  out += std::to_string(i);
  return out;
}

inline Bytes text_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// A vector file holds blocks of "key = value" lines separated by blank lines; '#' starts a
// comment line.
using Vector = std::map<std::string, std::string>;

inline std::vector<Vector> load_vectors(const std::string& file_name) {
  std::ifstream in(std::string(VELANTRA_TEST_DATA_DIR) + "/" + file_name);
  EXPECT_TRUE(in.good()) << "cannot open " << file_name;
  std::vector<Vector> vectors;
  Vector current;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '#') continue;
    const auto eq = line.find(" = ");
    if (eq == std::string::npos) {
      if (!current.empty()) vectors.push_back(std::move(current));
      current.clear();
      continue;
    }
    current[line.substr(0, eq)] = line.substr(eq + 3);
  }
  if (!current.empty()) vectors.push_back(std::move(current));
  EXPECT_FALSE(vectors.empty()) << file_name << " holds no vectors";
  return vectors;
}

}  // namespace tarn::test
