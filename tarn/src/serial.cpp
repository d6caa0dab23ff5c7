/*
 * Decodes little-endian binary input through a Reader that moves a position forward over a byte
 * view. The fixed-width reads build on read_le, and byte strings and text are a 64-bit count
 * followed by that many bytes. Lengths are compared with what remains before the position moves,
 * and failures come back as a DecodeError value.
 */
#include "tarn/serial.hpp"

namespace tarn::serial {
namespace {

std::unexpected<DecodeError> failure(std::string description) {
  return std::unexpected(DecodeError{std::move(description)});
}

std::unexpected<DecodeError> end_of_input() {
  return failure("unexpected end of input");
}

}  // namespace

// Byte i is shifted left by 8 * i, so the bytes 02 01 give 258. The width must not exceed 8, the
// size of the result. A short input leaves the position where it was.
DecodeResult<std::uint64_t> Reader::read_le(std::size_t width) {
  if (remaining() < width) {
    return end_of_input();
  }
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value |= static_cast<std::uint64_t>(input_[pos_ + i]) << (8 * i);
  }
  pos_ += width;
  return value;
}

DecodeResult<std::uint8_t> Reader::read_u8() {
  auto v = read_le(1);
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<std::uint8_t>(*v);
}

DecodeResult<std::uint16_t> Reader::read_u16_le() {
  auto v = read_le(2);
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<std::uint16_t>(*v);
}

DecodeResult<std::uint32_t> Reader::read_u32_le() {
  auto v = read_le(4);
  if (!v) return std::unexpected(std::move(v.error()));
  return static_cast<std::uint32_t>(*v);
}

DecodeResult<std::uint64_t> Reader::read_u64_le() {
  return read_le(8);
}

DecodeResult<bool> Reader::read_bool() {
  auto v = read_u8();
  if (!v) return std::unexpected(std::move(v.error()));
  // Only 0 and 1 are accepted, so each bool has a single encoding.
  if (*v > 1) {
    return failure("invalid bool value " + std::to_string(*v));
  }
  return *v == 1;
}

DecodeResult<bool> Reader::read_option_tag() {
  auto v = read_u8();
  if (!v) return std::unexpected(std::move(v.error()));
  if (*v > 1) {
    return failure("invalid option tag " + std::to_string(*v));
  }
  return *v == 1;
}

DecodeResult<std::uint32_t> Reader::read_variant(std::uint32_t member_count, std::string_view type_name) {
  auto v = read_u32_le();
  if (!v) return std::unexpected(std::move(v.error()));
  // Valid indices run from 0 to member_count - 1: with three members, index 2 passes and 3 fails.
  if (*v >= member_count) {
    return failure("invalid variant index " + std::to_string(*v) + " for " + std::string(type_name) +
                   ", expected below " + std::to_string(member_count));
  }
  return *v;
}

// The check divides instead of multiplying, since count times element size could overflow. With 20
// bytes left and elements of at least 8, 20 / 8 is 2, so a count of 3 fails.
DecodeResult<std::size_t> Reader::read_count(std::size_t min_element_len) {
  auto v = read_u64_le();
  if (!v) return std::unexpected(std::move(v.error()));
  // A count the rest of the input cannot hold fails here, before anything is allocated for it.
  if (min_element_len > 0 && *v > remaining() / min_element_len) {
    return end_of_input();
  }
  return static_cast<std::size_t>(*v);
}

// The result is a view into the input, not a copy, so it is valid only as long as the input is.
DecodeResult<ByteView> Reader::read_fixed(std::size_t length) {
  if (remaining() < length) {
    return end_of_input();
  }
  const ByteView out = input_.subspan(pos_, length);
  pos_ += length;
  return out;
}

DecodeResult<Bytes> Reader::read_bytes() {
  auto count = read_count();
  if (!count) return std::unexpected(std::move(count.error()));
  auto bytes = read_fixed(*count);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return Bytes(bytes->begin(), bytes->end());
}

DecodeResult<std::string> Reader::read_text() {
  auto count = read_count();
  if (!count) return std::unexpected(std::move(count.error()));
  auto bytes = read_fixed(*count);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::string text(bytes->begin(), bytes->end());
  // The count is in bytes, not characters, so a wrong one can cut a character in half; that shows
  // up here as invalid UTF-8.
  if (!is_valid_utf8(text)) {
    return failure("invalid UTF-8 in text");
  }
  return text;
}

}  // namespace tarn::serial
