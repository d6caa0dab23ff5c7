#include "velantra_testing/freed_memory.hpp"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace velantra_testing {
namespace {

struct Watched {
  const std::uint8_t* secret = nullptr;
  std::size_t size = 0;
  std::size_t found = 0;
  std::size_t frees = 0;
};

Watched g_watched;
std::atomic<bool> g_active{false};

void inspect(void* block) noexcept {
  if (block == nullptr || !g_active.load(std::memory_order_acquire)) return;
  ++g_watched.frees;
  const std::size_t size = malloc_usable_size(block);
  if (size >= g_watched.size && memmem(block, size, g_watched.secret, g_watched.size) != nullptr) {
    ++g_watched.found;
  }
}

}  // namespace

FreedMemoryWatch::FreedMemoryWatch(std::span<const std::uint8_t> secret) : secret_(secret.begin(), secret.end()) {
  g_watched = Watched{secret_.data(), secret_.size(), 0, 0};
  g_active.store(!secret_.empty(), std::memory_order_release);
}

FreedMemoryWatch::~FreedMemoryWatch() {
  g_active.store(false, std::memory_order_release);
  // The watch's own copy of the secret is freed after the watch has ended.
}

std::size_t FreedMemoryWatch::found() const noexcept {
  return g_watched.found;
}
std::size_t FreedMemoryWatch::frees() const noexcept {
  return g_watched.frees;
}

}  // namespace velantra_testing

// The replaced allocation functions. The array and sized forms of the standard library forward
// to these.
void* operator new(std::size_t size) {
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept {
  velantra_testing::inspect(block);
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  velantra_testing::inspect(block);
  std::free(block);
}
