// Falcon key generation, signing and verification at both degrees, and the handshake's share:
// two Falcon-512 key generations, one signature and one verification.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "falcon.hpp"
#include "velantra_pqc/secure.hpp"

namespace velantra_pqc::falcon {
namespace {

std::array<std::uint8_t, kSeedBytes> fresh_seed() {
  std::array<std::uint8_t, kSeedBytes> seed{};
  random_bytes(seed);
  return seed;
}

std::array<std::uint8_t, kNonceBytes> fresh_nonce() {
  std::array<std::uint8_t, kNonceBytes> nonce{};
  random_bytes(nonce);
  return nonce;
}

void BM_FalconKeygen(benchmark::State& state) {
  const auto logn = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    const auto seed = fresh_seed();
    auto kp = keygen(logn, seed);
    benchmark::DoNotOptimize(kp);
  }
}

void BM_FalconSign(benchmark::State& state) {
  const auto logn = static_cast<unsigned>(state.range(0));
  const auto kp = keygen(logn, fresh_seed());
  const Bytes msg(64, 0xa5);
  for (auto _ : state) {
    const auto rng = fresh_seed();
    const auto nonce = fresh_nonce();
    auto sig = sign(logn, kp->private_key.view(), msg, rng, nonce);
    benchmark::DoNotOptimize(sig);
  }
}

void BM_FalconVerify(benchmark::State& state) {
  const auto logn = static_cast<unsigned>(state.range(0));
  const auto kp = keygen(logn, fresh_seed());
  const Bytes msg(64, 0xa5);
  const auto sig = sign(logn, kp->private_key.view(), msg, fresh_seed(), fresh_nonce());
  for (auto _ : state) {
    bool ok = verify(logn, kp->public_key, msg, *sig);
    benchmark::DoNotOptimize(ok);
  }
}

// The Falcon part of one handshake: each side makes a fresh Falcon-512 key pair, one side signs
// a certificate and the other verifies it.
void BM_FalconHandshakeCost(benchmark::State& state) {
  const Bytes certificate(1200, 0x3c);
  for (auto _ : state) {
    auto ours = keygen(9, fresh_seed());
    auto theirs = keygen(9, fresh_seed());
    auto sig = sign(9, theirs->private_key.view(), certificate, fresh_seed(), fresh_nonce());
    bool ok = verify(9, theirs->public_key, certificate, *sig);
    benchmark::DoNotOptimize(ours);
    benchmark::DoNotOptimize(ok);
  }
}

BENCHMARK(BM_FalconKeygen)->Arg(9)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FalconSign)->Arg(9)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FalconVerify)->Arg(9)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FalconHandshakeCost)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velantra_pqc::falcon
