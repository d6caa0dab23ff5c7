// Keccak-f[1600], the cost that dominates the lattice schemes.

#include <benchmark/benchmark.h>

#include "velantra_pqc/keccak.hpp"

namespace {

namespace keccak = velantra_pqc::keccak;

void bench_permute(benchmark::State& state) {
  keccak::State s{};
  for (auto _ : state) {
    keccak::permute(s);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(bench_permute)->Name("keccak/permute");

// Four states at once; compare with four times keccak/permute.
void bench_permute_x4(benchmark::State& state) {
  keccak::StateX4 s{};
  for (auto _ : state) {
    keccak::permute_x4(s);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(bench_permute_x4)->Name("keccak/permute-x4");

}  // namespace
