/*
 * Creates a Falcon-512 key pair and a certificate signed with it, and joins the two in a
 * SigningIdentity. The key has to come first, since the certificate contains its public half and
 * is signed with its secret half. If either step fails, its error is returned and no identity
 * exists.
 */
#include "tarn/core/signing_identity.hpp"

#include <string>
#include <utility>

namespace tarn::core {

// An empty clock means system time; a set one decides the certificate's dates.
std::chrono::system_clock::time_point now_from(const WallClock& clock) {
  return clock ? clock() : std::chrono::system_clock::now();
}

SigningIdentity::SigningIdentity(velantra_pqc::SignKeypair keypair,
                                 std::optional<crypto::certificate::TarnCertificate> certificate)
    : keypair_(std::move(keypair)), certificate_(std::move(certificate)) {}

Result<velantra_pqc::SignKeypair> generate_signing_keypair() {
  auto keypair = velantra_pqc::sign::keypair(velantra_pqc::SignAlgorithm::Falcon512);
  if (!keypair) {
    return std::unexpected(TarnError::crypto("Falcon keygen failed: " + keypair.error().display()));
  }
  return std::move(*keypair);
}

Result<crypto::certificate::TarnCertificate> make_server_certificate(
    const velantra_pqc::SignKeypair& keypair, std::chrono::system_clock::time_point now) {
  TARN_TRY(builder, crypto::certificate::CertificateBuilder::create_at(now));
  // The subject must be set before self_sign, which copies it into the issuer.
  return std::move(*builder)
      .subject(std::string(kServerSubject))
      .self_sign(keypair.secret_key.bytes(), keypair.public_key.bytes);
}

Result<SigningIdentity> make_signing_identity(const WallClock& clock) {
  TARN_TRY(keypair, generate_signing_keypair());
  TARN_TRY(certificate, make_server_certificate(*keypair, now_from(clock)));
  // The key pair is moved only now because making the certificate still read from it.
  return SigningIdentity(std::move(*keypair), std::move(*certificate));
}

}  // namespace tarn::core
