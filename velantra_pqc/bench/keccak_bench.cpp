// Keccak-f[1600], the cost that dominates the lattice schemes.

#include <benchmark/benchmark.h>

#include "velantra_pqc/keccak.hpp"

namespace {

namespace keccak = velantra_pqc::keccak;

void BM_KeccakPermute(benchmark::State& state) {
  keccak::State s{};
  for (auto _ : state) {
    keccak::permute(s);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_KeccakPermute);

// Four states at once; compare with four times BM_KeccakPermute.
void BM_KeccakPermuteX4(benchmark::State& state) {
  keccak::StateX4 s{};
  for (auto _ : state) {
    keccak::permute_x4(s);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_KeccakPermuteX4);

}  // namespace
