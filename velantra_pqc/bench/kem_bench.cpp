// Key generation, encapsulation and decapsulation at each ML-KEM level, through the public
// kem functions (so decapsulation includes regenerating the key from the 64-byte seed).

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "velantra_pqc/kem.hpp"

namespace {

using velantra_pqc::KemLevel;
namespace kem = velantra_pqc::kem;

KemLevel level_of(const benchmark::State& state) {
  return static_cast<KemLevel>(state.range(0));
}

void set_label(benchmark::State& state) {
  state.SetLabel(std::string(velantra_pqc::kem_params(level_of(state)).name));
}

void BM_KemKeypair(benchmark::State& state) {
  const KemLevel level = level_of(state);
  for (auto _ : state) {
    auto pair = kem::keypair(level);
    benchmark::DoNotOptimize(pair);
  }
  set_label(state);
}

void BM_KemEncapsulate(benchmark::State& state) {
  const auto pair = kem::keypair(level_of(state));
  if (!pair) std::abort();
  for (auto _ : state) {
    auto e = kem::encapsulate(pair->public_key);
    benchmark::DoNotOptimize(e);
  }
  set_label(state);
}

void BM_KemDecapsulate(benchmark::State& state) {
  const auto pair = kem::keypair(level_of(state));
  if (!pair) std::abort();
  const auto e = kem::encapsulate(pair->public_key);
  if (!e) std::abort();
  for (auto _ : state) {
    auto ss = kem::decapsulate(pair->secret_key, e->ciphertext);
    benchmark::DoNotOptimize(ss);
  }
  set_label(state);
}

// Arguments are the KemLevel values: 0 = ML-KEM-512, 1 = ML-KEM-768, 2 = ML-KEM-1024.
BENCHMARK(BM_KemKeypair)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KemEncapsulate)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KemDecapsulate)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace
