#pragma once

// The serial encoding of structured values shared by the handshake messages and
// certificates:
//
//   u8 / u16 / u32 / u64     little-endian, fixed width
//   bool                     one byte, 0 or 1
//   fixed array of N bytes   the bytes, no count
//   byte string, list        u64 element count, then the elements
//   text                     u64 byte count, then UTF-8
//   optional                 one byte 0 (absent) or 1 followed by the value
//   enumeration              u32 member index (declaration order), then the member's payload
//   record                   the fields in declaration order, nothing around them
//
// Decoding is strict about tags, truth values, member indexes and UTF-8, but ignores bytes
// left over after the value; that decision belongs to each top-level decoder, which all
// follow it. A count is never trusted further than the input that actually arrives.

#include <velantra_pqc/secure.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn/utf8.hpp"

namespace tarn::serial {

using velantra_pqc::Bytes;
using velantra_pqc::ByteView;

// DecodeError describes why bytes do not decode; the handshake wraps it into a
// TarnError::Protocol with its own prefix.
struct DecodeError {
  std::string description;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

template <class T>
using DecodeResult = std::expected<T, DecodeError>;

// The most memory a decoder sets aside on the strength of a count alone; beyond that a list
// grows only as its elements actually decode.
inline constexpr std::size_t kMaxReservationBytes = std::size_t{1} << 20;

using tarn::is_valid_utf8;

class Writer {
 public:
  void put_u8(std::uint8_t value) { out_.push_back(value); }
  void put_u16_le(std::uint16_t value) { put_le(value, 2); }
  void put_u32_le(std::uint32_t value) { put_le(value, 4); }
  void put_u64_le(std::uint64_t value) { put_le(value, 8); }
  void put_bool(bool value) { put_u8(value ? 1 : 0); }
  void put_option_tag(bool present) { put_u8(present ? 1 : 0); }
  void put_variant(std::uint32_t index) { put_u32_le(index); }
  void put_count(std::size_t count) { put_u64_le(count); }
  // put_fixed writes the bytes of a fixed-size array, without a count.
  void put_fixed(ByteView bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  // put_bytes writes a byte string: its count, then the bytes.
  void put_bytes(ByteView bytes) {
    put_count(bytes.size());
    put_fixed(bytes);
  }
  void put_text(std::string_view text) {
    put_count(text.size());
    out_.insert(out_.end(), text.begin(), text.end());
  }
  template <class T, class PutItem>
  void put_list(const std::vector<T>& items, PutItem&& put_item) {
    put_count(items.size());
    for (const T& item : items) {
      put_item(*this, item);
    }
  }
  template <class T, class PutItem>
  void put_optional(const std::optional<T>& value, PutItem&& put_item) {
    put_option_tag(value.has_value());
    if (value) {
      put_item(*this, *value);
    }
  }

  [[nodiscard]] const Bytes& bytes() const noexcept { return out_; }
  [[nodiscard]] Bytes finish() && { return std::move(out_); }

 private:
  void put_le(std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) {
      out_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
  }

  Bytes out_;
};

class Reader {
 public:
  explicit Reader(ByteView input) noexcept : input_(input) {}
  // A reader only borrows its input; it must not outlive a temporary.
  explicit Reader(Bytes&&) = delete;

  [[nodiscard]] std::size_t remaining() const noexcept { return input_.size() - pos_; }

  [[nodiscard]] DecodeResult<std::uint8_t> read_u8();
  [[nodiscard]] DecodeResult<std::uint16_t> read_u16_le();
  [[nodiscard]] DecodeResult<std::uint32_t> read_u32_le();
  [[nodiscard]] DecodeResult<std::uint64_t> read_u64_le();
  // read_bool refuses any byte but 0 and 1.
  [[nodiscard]] DecodeResult<bool> read_bool();
  // read_option_tag refuses any byte but 0 (absent) and 1 (present).
  [[nodiscard]] DecodeResult<bool> read_option_tag();
  // read_variant reads a member index and refuses one not below `member_count`; `type_name`
  // names the enumeration in the description.
  [[nodiscard]] DecodeResult<std::uint32_t> read_variant(std::uint32_t member_count,
                                                         std::string_view type_name);
  // read_count reads an element count for a list whose every element takes at least
  // `min_element_len` bytes, and refuses a count the remaining input cannot hold.
  [[nodiscard]] DecodeResult<std::size_t> read_count(std::size_t min_element_len = 1);
  [[nodiscard]] DecodeResult<ByteView> read_fixed(std::size_t length);
  template <std::size_t N>
  [[nodiscard]] DecodeResult<std::array<std::uint8_t, N>> read_array() {
    auto bytes = read_fixed(N);
    if (!bytes) {
      return std::unexpected(std::move(bytes.error()));
    }
    std::array<std::uint8_t, N> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
  }
  [[nodiscard]] DecodeResult<Bytes> read_bytes();
  // read_rest takes whatever input is left (possibly nothing), leaving the reader at its end.
  [[nodiscard]] ByteView read_rest() noexcept {
    const ByteView rest = input_.subspan(pos_);
    pos_ = input_.size();
    return rest;
  }
  // read_text refuses text that is not valid UTF-8.
  [[nodiscard]] DecodeResult<std::string> read_text();

  // read_list reads a count and then that many elements with `read_item` (a callable taking
  // the Reader and returning DecodeResult<T>). Each element must take at least one byte.
  template <class T, class ReadItem>
  [[nodiscard]] DecodeResult<std::vector<T>> read_list(ReadItem&& read_item) {
    auto count = read_count();
    if (!count) {
      return std::unexpected(std::move(count.error()));
    }
    std::vector<T> items;
    items.reserve(std::min(*count, std::max<std::size_t>(1, kMaxReservationBytes / sizeof(T))));
    for (std::size_t i = 0; i < *count; ++i) {
      auto item = read_item(*this);
      if (!item) {
        return std::unexpected(std::move(item.error()));
      }
      items.push_back(std::move(*item));
    }
    return items;
  }

  template <class T, class ReadItem>
  [[nodiscard]] DecodeResult<std::optional<T>> read_optional(ReadItem&& read_item) {
    auto present = read_option_tag();
    if (!present) {
      return std::unexpected(std::move(present.error()));
    }
    if (!*present) {
      return std::optional<T>();
    }
    auto item = read_item(*this);
    if (!item) {
      return std::unexpected(std::move(item.error()));
    }
    return std::optional<T>(std::move(*item));
  }

 private:
  [[nodiscard]] DecodeResult<std::uint64_t> read_le(std::size_t width);

  ByteView input_;
  std::size_t pos_ = 0;
};

}  // namespace tarn::serial
