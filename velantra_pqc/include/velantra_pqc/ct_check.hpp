#pragma once

// Hooks for the constant-time check build (VELANTRA_CT_CHECK). The checks run the secret-key
// operations under valgrind's memcheck with every secret input marked as undefined memory:
// memcheck then reports any branch or memory index that depends on a secret, because it
// depends on undefined bits. Values that are public by design although they were computed
// from secrets (a public key derived from the seed, the verdict of a rejection loop whose
// attempts are independent, an accepted signature) are declassified where they become public,
// so what remains reported is a real dependence. In every other build the hooks are empty.

#include <cstddef>
#include <span>
#include <type_traits>

#if defined(VELANTRA_CT_CHECK)
#include <valgrind/memcheck.h>
#endif

namespace velantra_pqc::ct {

// classify marks bytes as secret: memcheck treats them as undefined from here on.
inline void classify([[maybe_unused]] const void* data, [[maybe_unused]] std::size_t size) noexcept {
#if defined(VELANTRA_CT_CHECK)
  (void)VALGRIND_MAKE_MEM_UNDEFINED(data, size);
#endif
}

// declassify marks bytes as public by design.
inline void declassify([[maybe_unused]] const void* data, [[maybe_unused]] std::size_t size) noexcept {
#if defined(VELANTRA_CT_CHECK)
  (void)VALGRIND_MAKE_MEM_DEFINED(data, size);
#endif
}

template <class T, std::size_t N>
void classify(std::span<T, N> bytes) noexcept {
  classify(bytes.data(), bytes.size_bytes());
}
template <class T, std::size_t N>
void declassify(std::span<T, N> bytes) noexcept {
  declassify(bytes.data(), bytes.size_bytes());
}

// public_value returns a value computed from secrets that is public by design, for a branch
// that may depend on it.
template <class T>
  requires std::is_trivially_copyable_v<T>
[[nodiscard]] T public_value(T value) noexcept {
  declassify(&value, sizeof value);
  return value;
}

}  // namespace velantra_pqc::ct
