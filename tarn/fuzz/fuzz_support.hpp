#pragma once

// Shared checks for the message fuzz targets. Beyond "does not crash", a decoded message must
// re-encode to exactly the bytes it was read from (the encoding is canonical and trailing
// bytes are ignored) and decode again to the same value.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tarn/serial.hpp"

namespace tarn::fuzz {

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

template <class Message>
int check_message(const std::uint8_t* data, std::size_t size) {
  const serial::ByteView input(data, size);
  const auto decoded = Message::decode(input);
  if (!decoded) {
    if (decoded.error().description.empty()) fail("a decoding failure without a description");
    return 0;
  }
  const serial::Bytes encoded = decoded->encode();
  if (encoded.size() > input.size() || !std::equal(encoded.begin(), encoded.end(), input.begin())) {
    fail("re-encoding differs from the input it was decoded from");
  }
  const auto again = Message::decode(encoded);
  if (!again || !(*again == *decoded)) fail("re-encoded message decodes differently");
  return 0;
}

}  // namespace tarn::fuzz
