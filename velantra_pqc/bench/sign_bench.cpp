// Key generation, signing and verification for each ML-DSA and SLH-DSA parameter set. Keys
// come from fixed seeds so runs compare like with like; signing includes the key expansion
// from the compact secret key, as every real call does.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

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

// ML-DSA signing repeats a rejection loop whose number of rounds depends on the message, so
// signing cycles through many messages to report the mean rather than one message's cost.
constexpr std::size_t kMessageCount = 64;

std::vector<Bytes> messages() {
  std::vector<Bytes> out(kMessageCount, Bytes(64));
  for (std::size_t m = 0; m < kMessageCount; ++m) {
    for (std::size_t i = 0; i < out[m].size(); ++i) out[m][i] = static_cast<std::uint8_t>(m * 131 + i * 7);
  }
  return out;
}

void bench_keygen(benchmark::State& state, SignAlgorithm algorithm) {
  const Bytes seed = seed_for(algorithm);
  for (auto _ : state) {
    auto pair = sign::keypair_from_seed(algorithm, seed);
    benchmark::DoNotOptimize(pair);
  }
}

void bench_sign(benchmark::State& state, SignAlgorithm algorithm) {
  const SignKeypair pair = sign::keypair_from_seed(algorithm, seed_for(algorithm)).value();
  const std::vector<Bytes> inputs = messages();
  std::size_t next = 0;
  for (auto _ : state) {
    auto signature = sign::sign(pair.secret_key, inputs[next]);
    benchmark::DoNotOptimize(signature);
    next = (next + 1) % kMessageCount;
  }
}

void bench_verify(benchmark::State& state, SignAlgorithm algorithm) {
  const SignKeypair pair = sign::keypair_from_seed(algorithm, seed_for(algorithm)).value();
  const Bytes message = messages().front();
  const Signature signature = sign::sign(pair.secret_key, message).value();
  for (auto _ : state) {
    auto ok = sign::verify(pair.public_key, message, signature);
    benchmark::DoNotOptimize(ok);
  }
}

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
    // Enough rounds to pass through all the messages more than once.
    if (!slow) signing->MinTime(algorithm == SignAlgorithm::SlhDsaShake128f ? 3.0 : 1.0);
  }
  return true;
}();

}  // namespace
}  // namespace velantra_pqc
