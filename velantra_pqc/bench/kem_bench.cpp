// Key generation, encapsulation and decapsulation at each ML-KEM level, through the public
// kem functions (so decapsulation includes regenerating the key from the 64-byte seed).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "velantra_pqc/kem.hpp"

namespace velantra_pqc {
namespace {

// Registers a keygen, an encapsulate and a decapsulate benchmark per ML-KEM level during static
// initialisation. Any key or ciphertext an operation needs is made ahead of the state loop, so its
// cost stays out of the timing.
constexpr KemLevel kLevels[] = {KemLevel::MlKem512, KemLevel::MlKem768, KemLevel::MlKem1024};

void bench_keygen(benchmark::State& state, KemLevel level) {
  for (auto _ : state) {
    auto pair = kem::keypair(level);
    benchmark::DoNotOptimize(pair);
  }
}

void bench_encapsulate(benchmark::State& state, KemLevel level) {
  const auto pair = kem::keypair(level);
  // Reading the value of a failed Result is undefined behaviour, so a failed setup ends the
  // process.
  if (!pair) std::abort();
  for (auto _ : state) {
    auto e = kem::encapsulate(pair->public_key);
    benchmark::DoNotOptimize(e);
  }
}

void bench_decapsulate(benchmark::State& state, KemLevel level) {
  const auto pair = kem::keypair(level);
  if (!pair) std::abort();
  const auto e = kem::encapsulate(pair->public_key);
  if (!e) std::abort();
  // Each round reuses one matching key and ciphertext, so this times successful decapsulation, not
  // implicit rejection.
  for (auto _ : state) {
    auto ss = kem::decapsulate(pair->secret_key, e->ciphertext);
    benchmark::DoNotOptimize(ss);
  }
}

// The constant exists for its initialiser, which performs the registrations.
[[maybe_unused]] const bool kRegistered = [] {
  for (KemLevel level : kLevels) {
    // A string_view cannot be joined with +, hence the copy; names come out like
    // kem/ML-KEM-768/keygen.
    const std::string name(kem_params(level).name);
    benchmark::RegisterBenchmark(("kem/" + name + "/keygen").c_str(), bench_keygen, level)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("kem/" + name + "/encapsulate").c_str(), bench_encapsulate, level)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("kem/" + name + "/decapsulate").c_str(), bench_decapsulate, level)
        ->Unit(benchmark::kMicrosecond);
  }
  return true;
}();

}  // namespace
}  // namespace velantra_pqc
