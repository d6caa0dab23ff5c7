/*
 * Creates and holds secp256k1 keys whose x-only public keys serve as identities. Key creation
 * starts from a blinded context, builds a key pair in place from a drawn or given secret, and
 * derives the public identity from it. An IdentityKey keeps context and key pair together for
 * later Schnorr signatures. A refused secret or a failed signature comes back as an empty result,
 * while other library failures end the process.
 */
#include "kelvor/identity.hpp"

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "velantra_pqc/secure.hpp"

namespace kelvor {
namespace {

struct ContextDeleter {
  void operator()(secp256k1_context* context) const noexcept { secp256k1_context_destroy(context); }
};
using Context = std::unique_ptr<secp256k1_context, ContextDeleter>;

// Wipes the key pair, which holds the secret key in the clear, on every exit path.
struct KeypairGuard {
  secp256k1_keypair keypair{};
  KeypairGuard() = default;
  // A copy would put the secret in a second place in memory. State cannot be copied or moved
  // either because of this, so it is passed around behind a unique_ptr.
  KeypairGuard(const KeypairGuard&) = delete;
  KeypairGuard& operator=(const KeypairGuard&) = delete;
  ~KeypairGuard() { velantra_pqc::secure_wipe_object(keypair); }
};

[[noreturn]] void identity_failure(const char* what) {
  std::fprintf(stderr, "identity: libsecp256k1 %s failed\n", what);
  std::abort();
}

// blinded_context: a context whose key-pair and signing computations have timing and power
// independent of the secret key.
Context blinded_context() {
  Context context(secp256k1_context_create(SECP256K1_CONTEXT_NONE));
  if (!context) identity_failure("context creation");
  velantra_pqc::SecretArray<32> seed;
  velantra_pqc::random_bytes(seed.span());
  // Randomising with a fresh seed is what blinds the context; a newly created one is not blinded
  // yet.
  if (secp256k1_context_randomize(context.get(), seed.data()) != 1) identity_failure("randomisation");
  return context;
}

// fresh_secret draws random bytes until the context accepts them as a secret key.
void fresh_secret(const secp256k1_context* context, velantra_pqc::SecretArray<32>& secret) {
  // A secret must lie between 1 and one less than the curve order. Nearly every 32-byte value
  // does, so a second draw is extremely rare.
  do {
    velantra_pqc::random_bytes(secret.span());
  } while (secp256k1_ec_seckey_verify(context, secret.data()) != 1);
}

// public_of: the x-only public key of a key pair.
brisel::Identity public_of(const secp256k1_context* context, const secp256k1_keypair& keypair) {
  secp256k1_xonly_pubkey xonly{};
  // The null argument discards the parity of y, which an x-only key does not carry.
  if (secp256k1_keypair_xonly_pub(context, &xonly, nullptr, &keypair) != 1) {
    identity_failure("x-only public key");
  }
  brisel::Identity identity{};
  if (secp256k1_xonly_pubkey_serialize(context, identity.data(), &xonly) != 1) {
    identity_failure("public key serialisation");
  }
  return identity;
}

}  // namespace

struct IdentityKey::State {
  Context context;
  KeypairGuard pair;
};

// Only the public part leaves this function, so nothing can sign for the identity later;
// IdentityKey::make keeps the key pair.
brisel::Identity make_identity() {
  const Context context = blinded_context();
  velantra_pqc::SecretArray<32> secret;
  fresh_secret(context.get(), secret);
  KeypairGuard pair;
  if (secp256k1_keypair_create(context.get(), &pair.keypair, secret.data()) != 1) {
    identity_failure("key pair creation");
  }
  return public_of(context.get(), pair.keypair);
}

IdentityKey::IdentityKey(std::unique_ptr<State> state, const brisel::Identity& identity) noexcept
    : state_(std::move(state)), identity_(identity) {}

// Defaulted here because the unique_ptr needs the complete State to delete it.
IdentityKey::~IdentityKey() = default;

std::unique_ptr<IdentityKey> IdentityKey::make() {
  auto state = std::make_unique<State>();
  state->context = blinded_context();
  velantra_pqc::SecretArray<32> secret;
  fresh_secret(state->context.get(), secret);
  if (secp256k1_keypair_create(state->context.get(), &state->pair.keypair, secret.data()) != 1) {
    identity_failure("key pair creation");
  }
  const brisel::Identity identity = public_of(state->context.get(), state->pair.keypair);
  return std::unique_ptr<IdentityKey>(new IdentityKey(std::move(state), identity));
}

std::unique_ptr<IdentityKey> IdentityKey::from_secret(std::span<const std::uint8_t, 32> secret) {
  auto state = std::make_unique<State>();
  state->context = blinded_context();
  // This secret comes from the caller and was not verified first: zero, or a value not below the
  // curve order, fails here and gives null instead of an abort.
  if (secp256k1_keypair_create(state->context.get(), &state->pair.keypair, secret.data()) != 1) return nullptr;
  const brisel::Identity identity = public_of(state->context.get(), state->pair.keypair);
  return std::unique_ptr<IdentityKey>(new IdentityKey(std::move(state), identity));
}

std::optional<brisel::ProofSignature> IdentityKey::sign(const brisel::ProofDigest& digest) const {
  velantra_pqc::SecretArray<32> aux;
  // Fresh auxiliary randomness goes into each signature, so signing one digest twice gives
  // different bytes. If none can be had, no signature is made.
  if (!velantra_pqc::try_random_bytes(aux.span())) return std::nullopt;
  return sign_with(digest, aux.view());
}

// The same key, digest and aux give the same signature.
std::optional<brisel::ProofSignature> IdentityKey::sign_with(const brisel::ProofDigest& digest,
                                                             std::span<const std::uint8_t, 32> aux) const {
  brisel::ProofSignature signature{};
  if (secp256k1_schnorrsig_sign32(state_->context.get(), signature.data(), digest.data(), &state_->pair.keypair,
                                  aux.data()) != 1) {
    return std::nullopt;
  }
  return signature;
}

std::string identity_text(const brisel::Identity& identity) {
  return velantra_pqc::to_hex(identity);
}

}  // namespace kelvor
