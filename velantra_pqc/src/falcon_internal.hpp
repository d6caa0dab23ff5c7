#pragma once

// Helpers shared by the Falcon translation units (codec, key generation, signing, verification).

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "falcon.hpp"

namespace velantra_pqc::falcon {

// WipedVector owns a flat array of trivially copyable values (limbs, doubles) derived from
// secret keys; the whole allocation is wiped when it is released.
template <class T>
class WipedVector {
 public:
  WipedVector() = default;
  explicit WipedVector(std::size_t n) : v_(n, T{}) {}
  WipedVector(WipedVector&& other) noexcept : v_(std::move(other.v_)) {}
  WipedVector& operator=(WipedVector&& other) noexcept {
    if (this != &other) {
      wipe();
      v_ = std::move(other.v_);
    }
    return *this;
  }
  WipedVector(const WipedVector&) = delete;
  WipedVector& operator=(const WipedVector&) = delete;
  ~WipedVector() { wipe(); }

  [[nodiscard]] T* data() noexcept { return v_.data(); }
  [[nodiscard]] const T* data() const noexcept { return v_.data(); }
  [[nodiscard]] std::size_t size() const noexcept { return v_.size(); }
  T& operator[](std::size_t i) noexcept { return v_[i]; }
  const T& operator[](std::size_t i) const noexcept { return v_[i]; }

 private:
  void wipe() noexcept {
    secure_wipe(
        std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(v_.data()), v_.capacity() * sizeof(T)));
  }
  std::vector<T> v_;
};

// encode_public_key writes h (coefficients below q) with its header.
[[nodiscard]] Bytes encode_public_key(unsigned logn, std::span<const std::uint16_t> h);

// encode_private_key writes f, g and F (already checked to fit their widths) with the header.
[[nodiscard]] SecretBytes encode_private_key(unsigned logn, const std::int8_t* f, const std::int8_t* g,
                                             const std::int8_t* big_f);

// complete_private_key recomputes G = g F / f mod q for a key whose f, g, F are set; false if f
// is not invertible modulo q or a coefficient of G falls outside -127..127.
[[nodiscard]] bool complete_private_key(PrivateKey& key) noexcept;

// compute_public_key sets h = g / f mod q; false if f is not invertible modulo q.
[[nodiscard]] bool compute_public_key(unsigned logn, const std::int8_t* f, const std::int8_t* g,
                                      std::span<std::uint16_t> h) noexcept;

// hash_to_point hashes nonce || 0x00 0x00 || message to n coefficients below q.
void hash_to_point(unsigned logn, std::span<const std::uint8_t> nonce, ByteView message,
                   std::uint16_t* c) noexcept;

}  // namespace velantra_pqc::falcon
