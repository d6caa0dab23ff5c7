#include "kelvor/identity.hpp"

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>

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
  KeypairGuard(const KeypairGuard&) = delete;
  KeypairGuard& operator=(const KeypairGuard&) = delete;
  ~KeypairGuard() { velantra_pqc::secure_wipe_object(keypair); }
};

[[noreturn]] void identity_failure(const char* what) {
  std::fprintf(stderr, "identity: libsecp256k1 %s failed\n", what);
  std::abort();
}

}  // namespace

brisel::Identity make_identity() {
  Context context(secp256k1_context_create(SECP256K1_CONTEXT_NONE));
  if (!context) identity_failure("context creation");
  {
    // Blinding the context makes the key-pair computation's timing and power independent of
    // the secret key.
    velantra_pqc::SecretArray<32> seed;
    velantra_pqc::random_bytes(seed.span());
    if (secp256k1_context_randomize(context.get(), seed.data()) != 1) identity_failure("randomisation");
  }

  velantra_pqc::SecretArray<32> secret;
  do {
    velantra_pqc::random_bytes(secret.span());
  } while (secp256k1_ec_seckey_verify(context.get(), secret.data()) != 1);

  KeypairGuard pair;
  if (secp256k1_keypair_create(context.get(), &pair.keypair, secret.data()) != 1) {
    identity_failure("key pair creation");
  }
  secp256k1_xonly_pubkey xonly{};
  if (secp256k1_keypair_xonly_pub(context.get(), &xonly, nullptr, &pair.keypair) != 1) {
    identity_failure("x-only public key");
  }
  brisel::Identity identity{};
  if (secp256k1_xonly_pubkey_serialize(context.get(), identity.data(), &xonly) != 1) {
    identity_failure("public key serialisation");
  }
  return identity;
}

std::string identity_text(const brisel::Identity& identity) {
  return velantra_pqc::to_hex(identity);
}

}  // namespace kelvor
