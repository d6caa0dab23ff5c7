#pragma once

// The implementations behind keccak::permute_x4, listed so tests can hold each one the CPU
// runs to the plain permutation.

#include <string_view>
#include <vector>

#include "velantra_pqc/keccak.hpp"

namespace velantra_pqc::keccak {

struct X4Backend {
  using Fn = void (*)(StateX4&) noexcept;
  std::string_view name;
  Fn permute;
};

// x4_backends lists the four-way permutations this CPU runs, fastest first.
[[nodiscard]] std::vector<X4Backend> x4_backends();

}  // namespace velantra_pqc::keccak
