// What identity proofs cost the relay per connection: the challenge it sends and the one proof
// it verifies, beside the signing identity every Tarn connection already costs it.
//
//   kelvor-relay-proof-bench [--benchmark_...]
//
// BM_CheckProof is the whole verify path of one proof (reading the payload, the SHA-256 digest
// and the BIP-340 verification); the others take it apart and give the baseline.

#include <benchmark/benchmark.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "brisel/proof.hpp"
#include "kelvor_relay/identity_proof.hpp"
#include "tarn/core/signing_identity.hpp"
#include "velantra_pqc/secure.hpp"

namespace {

// A proof as a client answers a challenge over a Tarn connection (48-byte binding).
struct Answered {
  brisel::ChallengeNonce nonce{};
  brisel::Bytes binding = brisel::Bytes(48, 0x42);
  brisel::Bytes payload;
};

Answered answered() {
  Answered a;
  velantra_pqc::random_bytes(a.nonce);
  secp256k1_context* context = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  std::array<std::uint8_t, 32> secret{};
  secp256k1_keypair keypair;
  secp256k1_xonly_pubkey xonly;
  brisel::IdentityProof proof;
  std::array<std::uint8_t, 32> aux{};
  bool ok = false;
  do {
    velantra_pqc::random_bytes(secret);
    ok = secp256k1_keypair_create(context, &keypair, secret.data()) == 1;
  } while (!ok);
  ok = secp256k1_keypair_xonly_pub(context, &xonly, nullptr, &keypair) == 1 &&
       secp256k1_xonly_pubkey_serialize(context, proof.identity.data(), &xonly) == 1 &&
       secp256k1_schnorrsig_sign32(context, proof.signature.data(),
                                   brisel::proof_digest(a.nonce, proof.identity, a.binding).data(), &keypair,
                                   aux.data()) == 1;
  secp256k1_context_destroy(context);
  if (!ok) {
    std::fputs("proof bench: signing failed\n", stderr);
    std::abort();
  }
  a.payload = brisel::proof_frame(proof).payload;
  return a;
}

void BM_CheckProof(benchmark::State& state) {
  const Answered a = answered();
  for (auto _ : state) {
    const auto check = kelvor_relay::check_proof(a.payload, a.nonce, a.binding);
    if (check.refusal) state.SkipWithError("the proof was refused");
    benchmark::DoNotOptimize(check);
  }
}
BENCHMARK(BM_CheckProof);

void BM_VerifySignatureOnly(benchmark::State& state) {
  const Answered a = answered();
  const brisel::ReadProof read = brisel::read_proof(a.payload);
  const brisel::ProofDigest digest = brisel::proof_digest(a.nonce, read.proof.identity, a.binding);
  for (auto _ : state) {
    benchmark::DoNotOptimize(kelvor_relay::verify_signature(read.proof.identity, digest, read.proof.signature));
  }
}
BENCHMARK(BM_VerifySignatureOnly);

void BM_ProofDigest(benchmark::State& state) {
  const Answered a = answered();
  const brisel::ReadProof read = brisel::read_proof(a.payload);
  for (auto _ : state) {
    benchmark::DoNotOptimize(brisel::proof_digest(a.nonce, read.proof.identity, a.binding));
  }
}
BENCHMARK(BM_ProofDigest);

// The challenge: 32 bytes from the CSPRNG and the frame's wire form.
void BM_MakeChallenge(benchmark::State& state) {
  brisel::ChallengeNonce nonce{};
  for (auto _ : state) {
    velantra_pqc::random_bytes(nonce);
    benchmark::DoNotOptimize(brisel::challenge_frame(nonce).encode());
  }
}
BENCHMARK(BM_MakeChallenge);

// Baseline: the Falcon-512 signing identity each Tarn connection already costs the relay.
void BM_TarnSigningIdentity(benchmark::State& state) {
  for (auto _ : state) {
    auto identity = tarn::make_signing_identity();
    if (!identity) state.SkipWithError("no signing identity");
    benchmark::DoNotOptimize(identity);
  }
}
BENCHMARK(BM_TarnSigningIdentity)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
