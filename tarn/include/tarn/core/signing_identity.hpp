#pragma once

// SigningIdentity: the Falcon-512 key pair a responder proves itself with, and optionally the
// self-signed certificate already made for it. A server may make identities ahead of time (key
// generation dominates the responder's cost) and hand one to each accepted connection.
//
// An identity serves exactly one handshake: it is moved into the handshake and its secret key
// is wiped when the handshake is discarded. It cannot be copied, so a pool cannot hand the
// same key to two peers by mistake.

#include <velantra_pqc/sign.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "tarn/crypto/certificate.hpp"
#include "tarn/error.hpp"

namespace tarn::core {

// The subject names of handshake certificates, by role. Only the responder sends one.
inline constexpr std::string_view kServerSubject = "CN=tarn.server,O=TARN,C=US";
inline constexpr std::string_view kClientSubject = "CN=tarn.client,O=TARN,C=US";

// WallClock reads the current time; injected so tests can fix it. An empty WallClock means
// std::chrono::system_clock::now.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// now_from returns clock() or, for an empty clock, the system time.
[[nodiscard]] std::chrono::system_clock::time_point now_from(const WallClock& clock);

class SigningIdentity {
 public:
  // SigningIdentity takes a Falcon-512 key pair and, optionally, the self-signed certificate
  // made for it with kServerSubject. The caller vouches that the two belong together.
  explicit SigningIdentity(velantra_pqc::SignKeypair keypair,
                           std::optional<crypto::certificate::TarnCertificate> certificate = std::nullopt);

  SigningIdentity(SigningIdentity&&) noexcept = default;
  SigningIdentity& operator=(SigningIdentity&&) noexcept = default;
  SigningIdentity(const SigningIdentity&) = delete;
  SigningIdentity& operator=(const SigningIdentity&) = delete;
  ~SigningIdentity() = default;  // the secret key wipes itself

  [[nodiscard]] const velantra_pqc::SignKeypair& keypair() const noexcept { return keypair_; }
  [[nodiscard]] const std::optional<crypto::certificate::TarnCertificate>& certificate() const noexcept {
    return certificate_;
  }

  // take_certificate hands the ready-made certificate over (nullopt when there is none).
  [[nodiscard]] std::optional<crypto::certificate::TarnCertificate> take_certificate() noexcept {
    return std::exchange(certificate_, std::nullopt);
  }

 private:
  velantra_pqc::SignKeypair keypair_;
  std::optional<crypto::certificate::TarnCertificate> certificate_;
};

// generate_signing_keypair returns a fresh Falcon-512 key pair. Error: TarnError::Crypto
// "Falcon keygen failed: " followed by the wrapper's text.
[[nodiscard]] Result<velantra_pqc::SignKeypair> generate_signing_keypair();

// make_server_certificate returns the responder's self-signed certificate for `keypair`, valid
// for 365 days from the second `now`. Errors are those of the certificate builder.
[[nodiscard]] Result<crypto::certificate::TarnCertificate> make_server_certificate(
    const velantra_pqc::SignKeypair& keypair, std::chrono::system_clock::time_point now);

// make_signing_identity returns a fresh key pair with its self-signed server certificate,
// valid from the current second of `clock`. Errors are those of generate_signing_keypair and
// make_server_certificate.
[[nodiscard]] Result<SigningIdentity> make_signing_identity(const WallClock& clock = {});

}  // namespace tarn::core

namespace tarn {
using core::make_signing_identity;
using core::SigningIdentity;
}  // namespace tarn
