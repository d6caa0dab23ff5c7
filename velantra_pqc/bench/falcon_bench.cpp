// Falcon key generation, signing and verification at both degrees through the signature
// wrapper, and the Falcon share of one Tarn handshake: two Falcon-512 key generations (one per
// side), one signature and one verification.
//
// Key generation draws a fresh seed every time, as the handshake does: its cost depends on how
// many candidate (f, g) pairs the seed takes, so a fixed seed would time one key, not the mean.
// Signing includes decoding the key and building its sampling tree, as every real call does.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "velantra_pqc/sign.hpp"

namespace velantra_pqc {
namespace {

constexpr SignAlgorithm kFalcons[] = {SignAlgorithm::Falcon512, SignAlgorithm::Falcon1024};

std::vector<Bytes> messages() {
  std::vector<Bytes> out(16, Bytes(64));
  for (std::size_t m = 0; m < out.size(); ++m) {
    for (std::size_t i = 0; i < out[m].size(); ++i) out[m][i] = static_cast<std::uint8_t>(m * 131 + i * 7);
  }
  return out;
}

void bench_keygen(benchmark::State& state, SignAlgorithm algorithm) {
  for (auto _ : state) {
    auto pair = sign::keypair(algorithm);
    benchmark::DoNotOptimize(pair);
  }
}

void bench_sign(benchmark::State& state, SignAlgorithm algorithm) {
  const SignKeypair pair = sign::keypair(algorithm).value();
  const std::vector<Bytes> inputs = messages();
  std::size_t next = 0;
  for (auto _ : state) {
    auto signature = sign::sign(pair.secret_key, inputs[next]);
    benchmark::DoNotOptimize(signature);
    next = (next + 1) % inputs.size();
  }
}

void bench_verify(benchmark::State& state, SignAlgorithm algorithm) {
  const SignKeypair pair = sign::keypair(algorithm).value();
  const Bytes message = messages().front();
  const Signature signature = sign::sign(pair.secret_key, message).value();
  for (auto _ : state) {
    auto ok = sign::verify(pair.public_key, message, signature);
    benchmark::DoNotOptimize(ok);
  }
}

void bench_handshake_cost(benchmark::State& state) {
  const Bytes certificate(1200, 0x3c);
  for (auto _ : state) {
    auto ours = sign::keypair(SignAlgorithm::Falcon512);
    auto theirs = sign::keypair(SignAlgorithm::Falcon512);
    auto signature = sign::sign(theirs->secret_key, certificate);
    auto ok = sign::verify(theirs->public_key, certificate, *signature);
    benchmark::DoNotOptimize(ours);
    benchmark::DoNotOptimize(ok);
  }
}

[[maybe_unused]] const bool kRegistered = [] {
  for (SignAlgorithm algorithm : kFalcons) {
    const std::string name(sign_params(algorithm).name);
    benchmark::RegisterBenchmark(("falcon/" + name + "/keygen").c_str(), bench_keygen, algorithm)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("falcon/" + name + "/sign").c_str(), bench_sign, algorithm)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("falcon/" + name + "/verify").c_str(), bench_verify, algorithm)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("falcon/handshake-cost", bench_handshake_cost)->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
}  // namespace velantra_pqc
