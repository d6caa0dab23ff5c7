/*
 * Builds, encodes, decodes and verifies certificates signed with Falcon-512 or SLH-DSA-SHAKE-128f.
 * The signature covers the encoded TbsCertificate, which is every field but the signature; builder
 * and finished certificate both derive it through tbs_of, so signing and verifying work on the
 * same layout. A builder starts from create or create_at, gets its fields, and is used up by
 * self_sign or sign_and_build. The signature and the validity dates are separate checks, so a
 * caller needs both verify and is_valid_at.
 */
#include "tarn/crypto/certificate.hpp"

#include <velantra_pqc/sign.hpp>

#include <string_view>
#include <utility>

namespace tarn::crypto::certificate {
namespace {

using serial::DecodeResult;
using serial::Reader;
using serial::Writer;
using velantra_pqc::SignAlgorithm;

std::unexpected<TarnError> crypto_error(std::string text) {
  return std::unexpected(TarnError::crypto(std::move(text)));
}

// Text is UTF-8 on the wire; a field that is not would encode to bytes no peer accepts, so
// the encoder refuses it rather than sign or send it.
bool all_text_valid(const TbsCertificate& tbs) noexcept {
  if (!serial::is_valid_utf8(tbs.issuer) || !serial::is_valid_utf8(tbs.subject)) {
    return false;
  }
  for (const Extension& extension : tbs.extensions) {
    // Only the id of an extension is text; its value is raw bytes and may hold anything.
    if (!serial::is_valid_utf8(extension.id)) {
      return false;
    }
  }
  return true;
}

// This field order is what gets signed, so changing it invalidates existing signatures, and
// TarnCertificate::decode must read in the same order. It reports no errors, so both callers check
// the text beforehand.
void put_tbs(Writer& w, const TbsCertificate& tbs) {
  w.put_u8(tbs.version);
  w.put_bytes(tbs.serial_number);
  w.put_text(tbs.issuer);
  w.put_text(tbs.subject);
  // Least significant byte first: 256 is written as 00 01 and then six zero bytes.
  w.put_u64_le(tbs.not_before);
  w.put_u64_le(tbs.not_after);
  w.put_variant(static_cast<std::uint32_t>(tbs.subject_public_key.algorithm));
  w.put_bytes(tbs.subject_public_key.key);
  w.put_optional(tbs.subject_public_key.sphincs_key,
                 [](Writer& out, const Bytes& key) { out.put_bytes(key); });
  w.put_list(tbs.extensions, [](Writer& out, const Extension& extension) {
    out.put_text(extension.id);
    out.put_bool(extension.critical);
    out.put_bytes(extension.value);
  });
  w.put_variant(static_cast<std::uint32_t>(tbs.signature_algorithm));
}

DecodeResult<Bytes> read_byte_string(Reader& r) {
  return r.read_bytes();
}

DecodeResult<Extension> read_extension(Reader& r) {
  TARN_TRY(id, r.read_text());
  TARN_TRY(critical, r.read_bool());
  TARN_TRY(value, r.read_bytes());
  return Extension{std::move(*id), *critical, std::move(*value)};
}

// Serves both the builder and the finished certificate, whose fields share their names except for
// the subject, which is therefore passed in. It copies and leaves the source intact. The
// initializer is positional, so swapping two neighbours of one type, such as not_before and
// not_after, would still compile.
template <class Fields>
TbsCertificate tbs_of(const Fields& fields, const std::string& subject) {
  return TbsCertificate{fields.version,
                        fields.serial_number,
                        fields.issuer,
                        subject,
                        fields.not_before,
                        fields.not_after,
                        fields.subject_public_key,
                        fields.extensions,
                        fields.signature_algorithm};
}

}  // namespace

EncodeResult<Bytes> TbsCertificate::encode() const {
  if (!all_text_valid(*this)) {
    return std::unexpected(EncodeError{"invalid UTF-8 in text"});
  }
  Writer w;
  put_tbs(w, *this);
  return std::move(w).finish();
}

TbsCertificate TarnCertificate::tbs() const {
  return tbs_of(*this, subject);
}

EncodeResult<Bytes> TarnCertificate::encode() const {
  const TbsCertificate signed_part = tbs();
  if (!all_text_valid(signed_part)) {
    return std::unexpected(EncodeError{"invalid UTF-8 in text"});
  }
  Writer w;
  // The signature follows in the same writer, so the output begins with exactly the bytes that
  // were signed.
  put_tbs(w, signed_part);
  w.put_bytes(signature);
  return std::move(w).finish();
}

// Success means only that the bytes parse. Neither the signature nor the dates are looked at here.
DecodeResult<TarnCertificate> TarnCertificate::decode(ByteView bytes) {
  Reader r(bytes);
  TarnCertificate cert;
  TARN_TRY(version, r.read_u8());
  TARN_TRY(serial_number, r.read_bytes());
  TARN_TRY(issuer, r.read_text());
  TARN_TRY(subject, r.read_text());
  TARN_TRY(not_before, r.read_u64_le());
  TARN_TRY(not_after, r.read_u64_le());
  // The count bounds the index, which is what permits the cast to the enumeration further down;
  // the enumerators must therefore run from 0 without gaps.
  TARN_TRY(key_algorithm, r.read_variant(kPublicKeyAlgorithmCount, "PublicKeyAlgorithm"));
  TARN_TRY(key, r.read_bytes());
  TARN_TRY(sphincs_key, r.read_optional<Bytes>(read_byte_string));
  TARN_TRY(extensions, r.read_list<Extension>(read_extension));
  TARN_TRY(signature_algorithm,
           r.read_variant(kCertificateSignatureAlgorithmCount, "CertificateSignatureAlgorithm"));
  TARN_TRY(signature, r.read_bytes());
  cert.version = *version;
  cert.serial_number = std::move(*serial_number);
  cert.issuer = std::move(*issuer);
  cert.subject = std::move(*subject);
  cert.not_before = *not_before;
  cert.not_after = *not_after;
  cert.subject_public_key = SubjectPublicKey{static_cast<PublicKeyAlgorithm>(*key_algorithm), std::move(*key),
                                             std::move(*sphincs_key)};
  cert.extensions = std::move(*extensions);
  cert.signature_algorithm = static_cast<CertificateSignatureAlgorithm>(*signature_algorithm);
  cert.signature = std::move(*signature);
  return cert;
}

// Callers must look at both layers of the result: an error means the check could not be carried
// out, while the bool is the outcome of a check that ran.
Result<bool> TarnCertificate::verify(const std::optional<CertificateVerifyingKey>& issuer_key) const {
  // The signed bytes are encoded afresh from the fields, not kept from decoding, so altering any
  // field after signing makes the signature fail.
  const auto signed_bytes = tbs().encode();
  if (!signed_bytes) {
    return crypto_error("Failed to serialize TBS: " + signed_bytes.error().description);
  }

  if (issuer_key) {
    // The issuer's key decides; the certificate's own key plays no part.
    const bool falcon = signature_algorithm == CertificateSignatureAlgorithm::Falcon512 &&
                        issuer_key->kind == CertificateVerifyingKey::Kind::Falcon;
    const bool sphincs = signature_algorithm == CertificateSignatureAlgorithm::Sphincs128f &&
                         issuer_key->kind == CertificateVerifyingKey::Kind::Sphincs;
    // The certificate's algorithm and the kind of key must agree: a Falcon512 certificate with a
    // Sphincs key sets neither flag. At most one flag can be true, so past this point not falcon
    // means sphincs.
    if (!falcon && !sphincs) {
      return crypto_error("Algorithm mismatch");
    }
    return verify_with_algo(signature, *signed_bytes, issuer_key->key,
                            falcon ? SignAlgorithm::Falcon512 : SignAlgorithm::SlhDsaShake128f);
  }

  // Self-signed: the subject key checks its own certificate, by the key's algorithm.
  switch (subject_public_key.algorithm) {
    case PublicKeyAlgorithm::Falcon512:
      return verify_with_algo(signature, *signed_bytes, subject_public_key.key, SignAlgorithm::Falcon512);
    case PublicKeyAlgorithm::Sphincs128f:
      // For this algorithm the key is taken from sphincs_key, not from key. It is optional, so it
      // has to be tested before the dereference below.
      if (!subject_public_key.sphincs_key) {
        return crypto_error("Missing SPHINCS+ key");
      }
      return verify_with_algo(signature, *signed_bytes, *subject_public_key.sphincs_key,
                              SignAlgorithm::SlhDsaShake128f);
    case PublicKeyAlgorithm::Reserved: break;
  }
  // Reached for Reserved and for values outside the enumerators.
  return crypto_error("Unsupported self-signed algorithm");
}

Result<bool> TarnCertificate::verify_with_algo(ByteView signature, ByteView message, ByteView public_key,
                                               SignAlgorithm algorithm) {
  // The wrappers are built from their own copies of the viewed bytes, and both are tagged with the
  // same algorithm.
  const velantra_pqc::SignPublicKey key{Bytes(public_key.begin(), public_key.end()), algorithm};
  const velantra_pqc::Signature wrapped{Bytes(signature.begin(), signature.end()), algorithm};
  auto verified = velantra_pqc::sign::verify(key, message, wrapped);
  if (!verified) {
    return crypto_error("Verify failed: " + verified.error().display());
  }
  return *verified;
}

// Both ends count as valid: with 100 and 200 as limits, 100 and 200 pass and 201 fails. An empty
// time is never valid, so the result of unix_seconds can be passed straight in.
bool TarnCertificate::is_valid_at(std::optional<std::uint64_t> now) const noexcept {
  return now && not_before <= *now && *now <= not_after;
}

// The clock counts whole seconds or fractions of one in at most 64 signed bits, so any time it
// can express plus the validity period fits an unsigned 64-bit count of seconds.
static_assert(std::chrono::system_clock::duration::period::num == 1 &&
              sizeof(std::chrono::system_clock::duration::rep) <= 8);

std::optional<std::uint64_t> unix_seconds(std::chrono::system_clock::time_point time) noexcept {
  const auto since_epoch = time.time_since_epoch();
  // Truncating a negative duration would round a time just before the epoch up to 0.
  if (since_epoch < std::chrono::system_clock::duration::zero()) {
    return std::nullopt;
  }
  // Fractions are dropped, so 1.9 seconds after the epoch gives 1.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

Result<CertificateBuilder> CertificateBuilder::create() {
  return create_at(std::chrono::system_clock::now());
}

Result<CertificateBuilder> CertificateBuilder::create_at(std::chrono::system_clock::time_point time) {
  // A clock before the epoch has no unsigned answer; wrapping it would date the certificate
  // some 584 billion years ahead.
  const std::optional<std::uint64_t> now = unix_seconds(time);
  if (!now) {
    return crypto_error("System clock before the Unix epoch");
  }
  CertificateBuilder builder;
  // Sized first, because random_bytes fills the buffer at the size it already has.
  builder.serial_number.resize(kSerialNumberLen);
  velantra_pqc::random_bytes(builder.serial_number);
  builder.not_before = *now;
  builder.not_after = *now + kValiditySeconds;
  return builder;
}

// Callable only on an rvalue: the builder is moved through the chain, and a named one needs
// std::move.
CertificateBuilder CertificateBuilder::subject(std::string name) && {
  subject_name = std::move(name);
  return std::move(*this);
}

// The two keys must belong together. That is not checked here, and a mismatched pair would still
// yield a certificate, one that then fails verify.
Result<TarnCertificate> CertificateBuilder::self_sign(ByteView falcon_secret_key,
                                                      ByteView falcon_public_key) && {
  // Issuer equal to subject is what names the certificate as its own issuer. The subject must be
  // set by now, and any issuer, public key or algorithm set earlier is overwritten.
  issuer = subject_name;
  subject_public_key = SubjectPublicKey{
      PublicKeyAlgorithm::Falcon512, Bytes(falcon_public_key.begin(), falcon_public_key.end()), std::nullopt};
  signature_algorithm = CertificateSignatureAlgorithm::Falcon512;
  return std::move(*this).sign_and_build(CertificateSigningKey::falcon(falcon_secret_key));
}

Result<TarnCertificate> CertificateBuilder::sign_and_build(const CertificateSigningKey& key) && {
  // tbs copies the fields, so they are still there to be moved into the certificate at the end.
  const auto signed_bytes = tbs().encode();
  if (!signed_bytes) {
    return crypto_error("Failed to serialize TBS: " + signed_bytes.error().description);
  }

  // Left unset on purpose of the branches below: two of them assign it and the third returns, so
  // it has a value wherever it is read.
  SignAlgorithm algorithm;
  if (signature_algorithm == CertificateSignatureAlgorithm::Falcon512 &&
      key.kind() == CertificateSigningKey::Kind::Falcon) {
    algorithm = SignAlgorithm::Falcon512;
  } else if (signature_algorithm == CertificateSignatureAlgorithm::Sphincs128f &&
             key.kind() == CertificateSigningKey::Kind::Sphincs) {
    algorithm = SignAlgorithm::SlhDsaShake128f;
  } else {
    return crypto_error("Signing key doesn't match algorithm");
  }

  // The wrapper's copy of the secret key wipes itself when this call ends.
  const velantra_pqc::SignSecretKey secret(key.bytes(), algorithm);
  auto signature = velantra_pqc::sign::sign(secret, *signed_bytes);
  if (!signature) {
    return crypto_error("Sign failed: " + signature.error().display());
  }

  // All failures return before this point, so the fields are moved out only once a signature
  // exists. The order is positional and must follow the members of TarnCertificate.
  return TarnCertificate{version,
                         std::move(serial_number),
                         std::move(issuer),
                         std::move(subject_name),
                         not_before,
                         not_after,
                         std::move(subject_public_key),
                         std::move(extensions),
                         signature_algorithm,
                         std::move(signature->bytes)};
}

TbsCertificate CertificateBuilder::tbs() const {
  return tbs_of(*this, subject_name);
}

}  // namespace tarn::crypto::certificate
