#pragma once

#include <type_traits>

#include "velantra_pqc/secure.hpp"

namespace velantra_pqc {

// Wiped<T> is a T (a plain aggregate such as a coefficient array) that is wiped when its scope
// ends, on every exit path. It derives from T so it passes wherever a T& is expected; it cannot
// be copied, so no unwiped duplicate is made by accident.
template <class T>
struct Wiped : T {
  static_assert(std::is_trivially_copyable_v<T>);
  Wiped() : T{} {}
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { secure_wipe_object(static_cast<T&>(*this)); }
};

}  // namespace velantra_pqc
