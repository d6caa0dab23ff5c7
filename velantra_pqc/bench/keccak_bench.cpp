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

}  // namespace
