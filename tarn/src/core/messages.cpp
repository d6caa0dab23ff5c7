/*
 * Turns the handshake messages into bytes and back. Each encode pushes its fields through one
 * Writer and the matching decode pulls them from one Reader in the same order; that order is the
 * whole layout, so the two must change together. Enumerations and extensions travel as variant
 * indices, each read back against a count. A decode builds its result only after all its reads
 * have succeeded, so a failing read returns its error and no half-filled message gets out.
 */
#include "tarn/core/messages.hpp"

namespace tarn::core {
namespace {

using crypto::CipherSuite;
using crypto::KemAlgorithm;
using crypto::SignatureAlgorithm;
using serial::DecodeResult;
using serial::Reader;
using serial::Writer;

// Taken from the variant type, so adding an alternative widens the range read_extension accepts.
// Its switches need a matching case then, or the new index ends up in the EarlyData default.
constexpr std::uint32_t kExtensionCount = std::variant_size_v<Extension>;

void put_suite(Writer& w, CipherSuite suite) {
  // The suite's number comes from wire_index, not from a cast of the enumerator as for the KEM and
  // signature algorithms, so read_suite has to go back through the lookup.
  w.put_variant(crypto::wire_index(suite));
}

DecodeResult<CipherSuite> read_suite(Reader& r) {
  TARN_TRY(index, r.read_variant(static_cast<std::uint32_t>(crypto::kCipherSuites.size()), "CipherSuite"));
  // The optional is dereferenced without a test because the index was read against the size of
  // kCipherSuites; the lookup must therefore know each index below that size.
  return *crypto::suite_from_wire_index(*index);
}

DecodeResult<KemAlgorithm> read_kem(Reader& r) {
  TARN_TRY(index, r.read_variant(static_cast<std::uint32_t>(crypto::kKemAlgorithmCount), "KemAlgorithm"));
  // The count is the only check before this cast, so the enumerators must run from 0 upwards
  // without gaps.
  return static_cast<KemAlgorithm>(*index);
}

DecodeResult<SignatureAlgorithm> read_signature_algorithm(Reader& r) {
  TARN_TRY(index, r.read_variant(static_cast<std::uint32_t>(crypto::kSignatureAlgorithmCount),
                                 "SignatureAlgorithm"));
  return static_cast<SignatureAlgorithm>(*index);
}

void put_byte_string(Writer& w, const Bytes& bytes) {
  w.put_bytes(bytes);
}
DecodeResult<Bytes> read_byte_string(Reader& r) {
  return r.read_bytes();
}

void put_version(Writer& w, const ProtocolVersion& version) {
  w.put_u8(version.major);
  w.put_u8(version.minor);
}

DecodeResult<ProtocolVersion> read_version(Reader& r) {
  TARN_TRY(major, r.read_u8());
  TARN_TRY(minor, r.read_u8());
  return ProtocolVersion{*major, *minor};
}

void put_extension(Writer& w, const Extension& extension) {
  // The tag is the position of the alternative inside Extension. Reordering the alternatives
  // changes the bytes, and the case numbers in read_extension would have to follow.
  w.put_variant(static_cast<std::uint32_t>(extension.index()));
  std::visit(
      [&w](const auto& member) {
        using T = std::decay_t<decltype(member)>;
        if constexpr (std::is_same_v<T, SupportedGroups>) {
          w.put_list(member.groups,
                     [](Writer& out, KemAlgorithm kem) { out.put_variant(static_cast<std::uint32_t>(kem)); });
        } else if constexpr (std::is_same_v<T, SignatureAlgorithms>) {
          w.put_list(member.algorithms, [](Writer& out, SignatureAlgorithm algorithm) {
            out.put_variant(static_cast<std::uint32_t>(algorithm));
          });
        } else {
          w.put_bytes(member.data);
        }
      },
      extension);
}

DecodeResult<Extension> read_extension(Reader& r) {
  TARN_TRY(index, r.read_variant(kExtensionCount, "Extension"));
  // Indices 0 and 1 carry lists and return from here. A SupportedGroups with two KEMs, for
  // instance, is index 0 followed by a list of two variant indices.
  switch (*index) {
    case 0: {
      TARN_TRY(groups, r.read_list<KemAlgorithm>(read_kem));
      return SupportedGroups{std::move(*groups)};
    }
    case 1: {
      TARN_TRY(algorithms, r.read_list<SignatureAlgorithm>(read_signature_algorithm));
      return SignatureAlgorithms{std::move(*algorithms)};
    }
    default: break;
  }
  // The remaining alternatives share one body, a single byte string, so it is read once before the
  // index picks the type to wrap it in.
  TARN_TRY(data, r.read_bytes());
  switch (*index) {
    case 2: return KeyShare{std::move(*data)};
    case 3: return PreSharedKey{std::move(*data)};
    default: return EarlyData{std::move(*data)};
  }
}

// Both hellos start with these three fields. Their decoders read them one by one rather than
// through a shared helper, so a change here has to be repeated in both.
void put_hello_head(Writer& w, const ProtocolVersion& version, const crypto::HandshakeRandom& random,
                    const std::optional<Bytes>& session_id) {
  put_version(w, version);
  // Pairs with read_array, which takes the length from its template argument instead of from the
  // message.
  w.put_fixed(random);
  w.put_optional(session_id, put_byte_string);
}

}  // namespace

ClientHello ClientHello::offer(const crypto::HandshakeRandom& random) {
  ClientHello hello;
  hello.random = random;
  // Both lists put the 768 parameter set ahead of the 512 one. The version and session_id are not
  // touched and keep the defaults of the type.
  hello.cipher_suites = {CipherSuite::Kyber768Falcon512Aes256, CipherSuite::Kyber512Falcon512Aes128};
  hello.extensions = {
      SupportedGroups{{KemAlgorithm::Kyber768, KemAlgorithm::Kyber512}},
      SignatureAlgorithms{{static_cast<SignatureAlgorithm>(0), static_cast<SignatureAlgorithm>(1)}},
  };
  return hello;
}

Bytes ClientHello::encode() const {
  Writer w;
  put_hello_head(w, version, random, session_id);
  w.put_list(cipher_suites, put_suite);
  w.put_list(extensions, put_extension);
  // finish is called on an rvalue, so the writer is spent here and nothing may be written to it
  // afterwards.
  return std::move(w).finish();
}

DecodeResult<ClientHello> ClientHello::decode(ByteView bytes) {
  Reader r(bytes);
  ClientHello hello;
  TARN_TRY(version, read_version(r));
  TARN_TRY(random, r.read_array<crypto::kHandshakeRandomLen>());
  TARN_TRY(session_id, r.read_optional<Bytes>(read_byte_string));
  TARN_TRY(suites, r.read_list<CipherSuite>(read_suite));
  TARN_TRY(extensions, r.read_list<Extension>(read_extension));
  hello.version = *version;
  hello.random = *random;
  hello.session_id = std::move(*session_id);
  hello.cipher_suites = std::move(*suites);
  hello.extensions = std::move(*extensions);
  return hello;
}

// Stores the suite as given; choosing one that the client offered is up to the caller.
ServerHello ServerHello::answer(const crypto::HandshakeRandom& random, CipherSuite suite) {
  ServerHello hello;
  hello.random = random;
  hello.cipher_suite = suite;
  return hello;
}

Bytes ServerHello::encode() const {
  Writer w;
  put_hello_head(w, version, random, session_id);
  put_suite(w, cipher_suite);
  w.put_list(extensions, put_extension);
  return std::move(w).finish();
}

DecodeResult<ServerHello> ServerHello::decode(ByteView bytes) {
  Reader r(bytes);
  ServerHello hello;
  TARN_TRY(version, read_version(r));
  TARN_TRY(random, r.read_array<crypto::kHandshakeRandomLen>());
  TARN_TRY(session_id, r.read_optional<Bytes>(read_byte_string));
  // The fourth field is a single suite index where ClientHello has a list, so the two hellos do
  // not share a layout beyond their head.
  TARN_TRY(suite, read_suite(r));
  TARN_TRY(extensions, r.read_list<Extension>(read_extension));
  hello.version = *version;
  hello.random = *random;
  hello.session_id = std::move(*session_id);
  hello.cipher_suite = *suite;
  hello.extensions = std::move(*extensions);
  return hello;
}

Bytes CertificateMessage::encode() const {
  Writer w;
  // Each certificate is an opaque byte string at this level; parsing and verifying them is
  // separate work.
  w.put_list(certificates, put_byte_string);
  return std::move(w).finish();
}

DecodeResult<CertificateMessage> CertificateMessage::decode(ByteView bytes) {
  Reader r(bytes);
  TARN_TRY(certificates, r.read_list<Bytes>(read_byte_string));
  return CertificateMessage{std::move(*certificates)};
}

Bytes KeyExchange::encode() const {
  Writer w;
  w.put_bytes(kem_public_key);
  // The two optionals are independent, so a message may carry the public key alone. In a relay's
  // answer check_relay_proof demands both, and the signature field then holds an encoded
  // RelayProof rather than a bare signature.
  w.put_optional(kem_ciphertext, put_byte_string);
  w.put_optional(signature, put_byte_string);
  return std::move(w).finish();
}

DecodeResult<KeyExchange> KeyExchange::decode(ByteView bytes) {
  Reader r(bytes);
  TARN_TRY(public_key, r.read_bytes());
  TARN_TRY(ciphertext, r.read_optional<Bytes>(read_byte_string));
  TARN_TRY(signature, r.read_optional<Bytes>(read_byte_string));
  // The initializer is positional, and ciphertext and signature have the same type, so swapping
  // them would still compile.
  return KeyExchange{std::move(*public_key), std::move(*ciphertext), std::move(*signature)};
}

Bytes Finished::encode() const {
  Writer w;
  w.put_bytes(digest);
  return std::move(w).finish();
}

DecodeResult<Finished> Finished::decode(ByteView bytes) {
  Reader r(bytes);
  // The digest's length is taken as it comes; comparing it with the expected digest is left to the
  // caller.
  TARN_TRY(digest, r.read_bytes());
  return Finished{std::move(*digest)};
}

}  // namespace tarn::core
