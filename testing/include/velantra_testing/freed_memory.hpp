#pragma once

// FreedMemoryWatch shows whether a secret outlives its owner in memory handed back to the
// allocator. While a watch is alive, every block released through operator delete (which is
// how std::vector and every owner built on it give memory back) is searched for the watched
// bytes just before it is freed; found() counts the blocks that still held them. An owner that
// wipes its buffer before releasing it leaves found() at zero.
//
// Linking this helper replaces the global operator new and delete of the test binary (with
// plain malloc and free underneath). One watch at a time; not for threads that allocate while
// a watch is alive.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velantra_testing {

class FreedMemoryWatch {
 public:
  // secret should be long enough (16 bytes or more) not to turn up by chance.
  explicit FreedMemoryWatch(std::span<const std::uint8_t> secret);
  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;
  ~FreedMemoryWatch();

  // found is the number of freed blocks that still held the secret; frees the number of
  // blocks freed in all since the watch began.
  [[nodiscard]] std::size_t found() const noexcept;
  [[nodiscard]] std::size_t frees() const noexcept;

 private:
  std::vector<std::uint8_t> secret_;
};

}  // namespace velantra_testing
