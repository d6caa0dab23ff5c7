// Key generation, signing and verification for each ML-DSA and SLH-DSA parameter set. Keys
// come from fixed seeds so runs compare like with like; signing includes the key expansion
// from the compact secret key, as every real call does.

#include <benchmark/benchmark.h>

#include <string>

#include "velantra_pqc/sign.hpp"

namespace velantra_pqc {
namespace {

constexpr SignAlgorithm kAlgorithms[] = {
    SignAlgorithm::MlDsa44,         SignAlgorithm::MlDsa65,         SignAlgorithm::MlDsa87,
    SignAlgorithm::SlhDsaShake128f, SignAlgorithm::SlhDsaShake256s,
};

Bytes seed_for(SignAlgorithm algorithm) {
  Bytes seed(sign_params(algorithm).key_seed_bytes);
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(17 * i + 5);
  return seed;
}

const Bytes kMessage(64, 0x5A);

void bench_keygen(benchmark::State& state, SignAlgorithm algorithm) {
  const Bytes seed = seed_for(algorithm);
  for (auto _ : state) {
    auto pair = sign::keypair_from_seed(algorithm, seed);
    benchmark::DoNotOptimize(pair);
  }
}

void bench_sign(benchmark::State& state, SignAlgorithm algorithm) {
  const SignKeypair pair = sign::keypair_from_seed(algorithm, seed_for(algorithm)).value();
  for (auto _ : state) {
    auto signature = sign::sign(pair.secret_key, kMessage);
    benchmark::DoNotOptimize(signature);
  }
}

void bench_verify(benchmark::State& state, SignAlgorithm algorithm) {
  const SignKeypair pair = sign::keypair_from_seed(algorithm, seed_for(algorithm)).value();
  const Signature signature = sign::sign(pair.secret_key, kMessage).value();
  for (auto _ : state) {
    auto ok = sign::verify(pair.public_key, kMessage, signature);
    benchmark::DoNotOptimize(ok);
  }
}

// ML-DSA signing time varies with the number of rejected attempts per message; the fixed
// message keeps the count fixed, so compare medians of runs, not single runs.
[[maybe_unused]] const bool kRegistered = [] {
  for (SignAlgorithm algorithm : kAlgorithms) {
    const std::string name(sign_params(algorithm).name);
    const bool slow = algorithm == SignAlgorithm::SlhDsaShake256s;
    const auto unit = algorithm == SignAlgorithm::SlhDsaShake128f || slow ? benchmark::kMillisecond
                                                                          : benchmark::kMicrosecond;
    auto* keygen =
        benchmark::RegisterBenchmark(("sign/" + name + "/keygen").c_str(), bench_keygen, algorithm);
    auto* signing = benchmark::RegisterBenchmark(("sign/" + name + "/sign").c_str(), bench_sign, algorithm);
    auto* verify =
        benchmark::RegisterBenchmark(("sign/" + name + "/verify").c_str(), bench_verify, algorithm);
    for (auto* b : {keygen, signing, verify}) b->Unit(unit);
    if (slow) signing->Iterations(2);
  }
  return true;
}();

}  // namespace
}  // namespace velantra_pqc
