#pragma once

// Byte-string vocabulary and the handling rules for secrets shared by every layer: owned
// secrets are wiped when they die, secret comparisons take constant time, and randomness
// comes from the operating system.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velantra_pqc {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// secure_wipe overwrites the bytes with zeros in a way the optimiser keeps.
void secure_wipe(std::span<std::uint8_t> bytes) noexcept;

// secure_wipe_object wipes any trivially copyable object (coefficient arrays, lanes).
template <class T>
void secure_wipe_object(T& object) noexcept {
  secure_wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&object), sizeof(T)));
}

// ct_equal compares two byte strings in time that depends only on their lengths. Strings of
// different lengths are unequal.
[[nodiscard]] bool ct_equal(ByteView a, ByteView b) noexcept;

// random_bytes fills out from the operating system's CSPRNG. A failing random source cannot be
// worked around safely, so it ends the process with a diagnostic on standard error.
void random_bytes(std::span<std::uint8_t> out);

// try_random_bytes is random_bytes for callers that must report a failing source as an
// error; it returns false and leaves out zeroed on failure.
[[nodiscard]] bool try_random_bytes(std::span<std::uint8_t> out) noexcept;

// SecretBytes owns a variable-length secret; it cannot be copied and is wiped on destruction
// and on reassignment.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  explicit SecretBytes(ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}
  explicit SecretBytes(Bytes&& bytes) noexcept : bytes_(std::move(bytes)) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  [[nodiscard]] std::size_t size() const noexcept { return bytes_.size(); }
  [[nodiscard]] bool empty() const noexcept { return bytes_.empty(); }
  [[nodiscard]] std::uint8_t* data() noexcept { return bytes_.data(); }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return bytes_.data(); }
  [[nodiscard]] std::span<std::uint8_t> span() noexcept { return bytes_; }
  [[nodiscard]] ByteView view() const noexcept { return bytes_; }

 private:
  void wipe() noexcept {
    // The whole allocation, not only the live bytes: a shrunk vector keeps old key bytes.
    secure_wipe(std::span<std::uint8_t>(bytes_.data(), bytes_.capacity()));
    bytes_.clear();
  }
  Bytes bytes_;
};

// SecretArray is a fixed-size secret (seeds, shared secrets) that is wiped on destruction.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() = default;
  SecretArray(const SecretArray&) = delete;
  SecretArray& operator=(const SecretArray&) = delete;
  SecretArray(SecretArray&& other) noexcept : bytes_(other.bytes_) { secure_wipe(other.bytes_); }
  SecretArray& operator=(SecretArray&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      secure_wipe(other.bytes_);
    }
    return *this;
  }
  ~SecretArray() { secure_wipe(bytes_); }

  static constexpr std::size_t size() noexcept { return N; }
  [[nodiscard]] std::uint8_t* data() noexcept { return bytes_.data(); }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return bytes_.data(); }
  [[nodiscard]] std::span<std::uint8_t, N> span() noexcept { return bytes_; }
  [[nodiscard]] std::span<const std::uint8_t, N> view() const noexcept { return bytes_; }
  std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
  const std::uint8_t& operator[](std::size_t i) const noexcept { return bytes_[i]; }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

// to_hex gives lowercase hexadecimal, two characters per byte in byte order.
[[nodiscard]] std::string to_hex(ByteView bytes);
// from_hex reads hexadecimal, two digits per byte, either case; nullopt for an odd number of
// characters or anything that is not a digit. Not constant time: for public values only.
[[nodiscard]] std::optional<Bytes> from_hex(std::string_view text);

}  // namespace velantra_pqc
