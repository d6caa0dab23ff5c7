#pragma once

// The record format and record protection, free of any I/O.
//
// A record is a 5-byte header (type, version, payload length; big-endian) and its payload.
// Once a direction has a key, each payload is sealed as nonce || ciphertext || tag, and the
// tag also covers the 5 header bytes and a per-direction sequence number that is never sent:
//
//   associated data = header bytes (5) || sequence number (8, big-endian)
//
// so a record that is altered, dropped, repeated or reordered fails to open, and so does
// every later record in that direction.

#include <velantra_pqc/secure.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tarn/crypto/symmetric.hpp"
#include "tarn/error.hpp"

namespace tarn {

using velantra_pqc::Bytes;
using velantra_pqc::ByteView;

enum class RecordType : std::uint8_t {
  ChangeCipherSpec = 20,  // never sent; accepted on receipt
  Alert = 21,             // never sent; accepted on receipt
  Handshake = 22,
  ApplicationData = 23,
};

// record_type_name gives the member name ("ApplicationData"), used in log lines.
[[nodiscard]] std::string_view record_type_name(RecordType type) noexcept;

inline constexpr std::size_t kRecordHeaderLen = 5;
inline constexpr std::uint16_t kRecordVersion = 0x5410;
// The largest payload length accepted on receipt, and the largest this side sends.
inline constexpr std::size_t kMaxRecordPayload = 16384;
// What sealing adds to a plaintext: the nonce in front and the tag behind.
inline constexpr std::size_t kSealOverhead = crypto::kAeadNonceLen + crypto::kAeadTagLen;
inline constexpr std::size_t kAssociatedDataLen = kRecordHeaderLen + 8;

using RecordHeaderBytes = std::array<std::uint8_t, kRecordHeaderLen>;
using AssociatedData = std::array<std::uint8_t, kAssociatedDataLen>;

struct RecordHeader {
  RecordType record_type = RecordType::Handshake;
  std::uint16_t version = kRecordVersion;
  std::uint16_t length = 0;  // payload bytes that follow the header

  // to_bytes gives the 5 header bytes as they go on the wire.
  [[nodiscard]] RecordHeaderBytes to_bytes() const noexcept;

  // from_bytes reads the first 5 bytes of `bytes`. Errors (TarnError::Protocol): "Invalid
  // record header" for fewer than 5 bytes, "Unknown record type" for a type outside 20..23.
  // Neither the version nor the length is checked here.
  [[nodiscard]] static Result<RecordHeader> from_bytes(ByteView bytes);

  friend bool operator==(const RecordHeader&, const RecordHeader&) = default;
};

struct TarnRecord {
  RecordHeader header;
  Bytes payload;

  // to_bytes gives the header as supplied (its length is not recomputed) and the payload.
  [[nodiscard]] Bytes to_bytes() const;

  friend bool operator==(const TarnRecord&, const TarnRecord&) = default;
};

// parse_incoming_header is from_bytes plus the receiver's size limit: a length above
// kMaxRecordPayload gives TarnError::Protocol "Record too large", before any payload is read.
[[nodiscard]] Result<RecordHeader> parse_incoming_header(ByteView bytes);

// associated_data gives the 13 authenticated bytes of the record with these header bytes and
// sequence number.
[[nodiscard]] AssociatedData associated_data(const RecordHeaderBytes& header, std::uint64_t seq) noexcept;

// RecordSealer turns outgoing records into wire bytes for one direction: plaintext until a
// key is installed, sealed under consecutive sequence numbers from 0 afterwards. The key's
// cipher context is set up once, on the first record it seals.
class RecordSealer {
 public:
  // set_key installs the key for every later record; a previous key and its context are
  // wiped. The sequence number is left as it is.
  void set_key(crypto::SymmetricKey key) {
    context_.reset();
    key_ = std::move(key);
  }
  [[nodiscard]] bool has_key() const noexcept { return key_.has_value(); }
  [[nodiscard]] std::uint64_t next_seq() const noexcept { return seq_; }

  // seal returns the bytes to write for `record`. Without a key they are the record's type
  // and version, its actual payload length and the payload. With a key they are a header of
  // the record's type, kRecordVersion and the sealed length, then the sealed payload; this
  // consumes a sequence number even if the AEAD fails. A payload that would exceed
  // kMaxRecordPayload bytes on the wire gives TarnError::Protocol "Record too large" and
  // consumes nothing: the peer would refuse it and lose the connection.
  [[nodiscard]] Result<Bytes> seal(const TarnRecord& record);

  // seal_append is seal for a record of `header`'s type and version (its length is not used)
  // carrying `payload`, appending the wire bytes to `out`, so several records can go out in
  // one write. On failure `out` is left as it was.
  [[nodiscard]] Result<void> seal_append(const RecordHeader& header, ByteView payload, Bytes& out);

 private:
  // Random nonces drawn many at a time: a draw from the generator costs more than sealing a
  // small record, so drawing per record would dominate a busy connection. Each nonce is used
  // once and is as random as one drawn alone.
  static constexpr std::size_t kNoncesPerDraw = 64;
  std::array<std::uint8_t, kNoncesPerDraw * crypto::kAeadNonceLen> nonces_{};
  std::size_t nonces_used_ = kNoncesPerDraw;

  std::optional<crypto::SymmetricKey> key_;
  std::optional<crypto::AeadContext> context_;  // for key_, made on first use
  std::uint64_t seq_ = 0;
};

// RecordOpener turns received records into plaintext for one direction, mirroring
// RecordSealer.
class RecordOpener {
 public:
  void set_key(crypto::SymmetricKey key) {
    context_.reset();
    key_ = std::move(key);
  }
  [[nodiscard]] bool has_key() const noexcept { return key_.has_value(); }
  [[nodiscard]] std::uint64_t next_seq() const noexcept { return seq_; }

  // open returns the record for `header` (as received) and its `payload`. Without a key the
  // payload is returned as it came. With a key: a payload shorter than a nonce gives
  // TarnError::Protocol "Invalid encrypted payload" and consumes nothing; otherwise the
  // sequence number is consumed before opening, so a record that fails to open (the
  // decrypt error, unchanged) still uses up its number.
  [[nodiscard]] Result<TarnRecord> open(const RecordHeader& header, Bytes payload);

 private:
  std::optional<crypto::SymmetricKey> key_;
  std::optional<crypto::AeadContext> context_;  // for key_, made on first use
  std::uint64_t seq_ = 0;
};

}  // namespace tarn
