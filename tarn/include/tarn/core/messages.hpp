#pragma once

// The five handshake messages and their serial encoding.
//
// Each message is the whole payload of one Handshake record, with no type byte or length of
// its own: the fixed order of the handshake says which message comes next, and the record
// says where it ends. The handshake keeps the payload bytes exactly as sent and received for
// its transcript, so nothing may re-encode a decoded message in their place.
//
// Every decode ignores bytes left over after the message and fails with a description on
// anything malformed.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "tarn/crypto/key_schedule.hpp"
#include "tarn/crypto/suites.hpp"
#include "tarn/serial.hpp"

namespace tarn::core {

using velantra_pqc::Bytes;
using velantra_pqc::ByteView;

// Sent as 1, 0 by this library and never examined on receipt.
struct ProtocolVersion {
  std::uint8_t major = 1;
  std::uint8_t minor = 0;
  friend bool operator==(const ProtocolVersion&, const ProtocolVersion&) = default;
};

struct SupportedGroups {
  std::vector<crypto::KemAlgorithm> groups;
  friend bool operator==(const SupportedGroups&, const SupportedGroups&) = default;
};
struct SignatureAlgorithms {
  std::vector<crypto::SignatureAlgorithm> algorithms;
  friend bool operator==(const SignatureAlgorithms&, const SignatureAlgorithms&) = default;
};
struct KeyShare {
  Bytes data;
  friend bool operator==(const KeyShare&, const KeyShare&) = default;
};
struct PreSharedKey {
  Bytes data;
  friend bool operator==(const PreSharedKey&, const PreSharedKey&) = default;
};
struct EarlyData {
  Bytes data;
  friend bool operator==(const EarlyData&, const EarlyData&) = default;
};

// Extension's alternatives are in member-index order: index() is the wire index. Receivers
// decode every extension (an unknown index fails the whole message) and then ignore them.
using Extension = std::variant<SupportedGroups, SignatureAlgorithms, KeyShare, PreSharedKey, EarlyData>;

struct ClientHello {
  ProtocolVersion version;
  crypto::HandshakeRandom random{};
  std::optional<Bytes> session_id;
  std::vector<crypto::CipherSuite> cipher_suites;
  std::vector<Extension> extensions;

  // offer builds the hello this library's initiator sends: the suites Kyber768Falcon512Aes256
  // then Kyber512Falcon512Aes128, supported groups Kyber768 then Kyber512, and signature
  // algorithms of index 0 then 1.
  [[nodiscard]] static ClientHello offer(const crypto::HandshakeRandom& random);

  [[nodiscard]] Bytes encode() const;
  [[nodiscard]] static serial::DecodeResult<ClientHello> decode(ByteView bytes);

  friend bool operator==(const ClientHello&, const ClientHello&) = default;
};

struct ServerHello {
  ProtocolVersion version;
  crypto::HandshakeRandom random{};
  std::optional<Bytes> session_id;
  crypto::CipherSuite cipher_suite = crypto::CipherSuite::Kyber768Falcon512Aes256;
  std::vector<Extension> extensions;

  // answer builds the hello this library's responder sends: its random and chosen suite, no
  // session id, no extensions.
  [[nodiscard]] static ServerHello answer(const crypto::HandshakeRandom& random, crypto::CipherSuite suite);

  [[nodiscard]] Bytes encode() const;
  [[nodiscard]] static serial::DecodeResult<ServerHello> decode(ByteView bytes);

  friend bool operator==(const ServerHello&, const ServerHello&) = default;
};

// CertificateMessage carries encoded certificates; the responder sends exactly its own one.
struct CertificateMessage {
  std::vector<Bytes> certificates;

  [[nodiscard]] Bytes encode() const;
  [[nodiscard]] static serial::DecodeResult<CertificateMessage> decode(ByteView bytes);

  friend bool operator==(const CertificateMessage&, const CertificateMessage&) = default;
};

// KeyExchange: the initiator fills kem_public_key; the responder leaves it empty and fills
// kem_ciphertext. signature is carried but never used.
struct KeyExchange {
  Bytes kem_public_key;
  std::optional<Bytes> kem_ciphertext;
  std::optional<Bytes> signature;

  [[nodiscard]] Bytes encode() const;
  [[nodiscard]] static serial::DecodeResult<KeyExchange> decode(ByteView bytes);

  friend bool operator==(const KeyExchange&, const KeyExchange&) = default;
};

// Finished carries the digest of the handshake transcript, encoded as a byte string.
struct Finished {
  Bytes digest;

  [[nodiscard]] Bytes encode() const;
  [[nodiscard]] static serial::DecodeResult<Finished> decode(ByteView bytes);

  friend bool operator==(const Finished&, const Finished&) = default;
};

}  // namespace tarn::core
