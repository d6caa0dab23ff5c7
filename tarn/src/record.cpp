/*
 * Frames records for the wire and, once a key is set, seals and opens their payloads. A record is
 * a type byte, a big-endian version and a big-endian length, followed by the payload; sealed
 * payloads are a nonce followed by the ciphertext. RecordSealer and RecordOpener each count their
 * own sealed records, and that count goes into the associated data instead of onto the wire. Both
 * ends must therefore handle sealed records in the same order.
 */
#include "tarn/record.hpp"

#include <algorithm>
#include <initializer_list>

#include "tarn/log.hpp"

namespace tarn {
namespace {

// The high byte goes first: 260 is 0x0104 and is written as 01 04.
void put_u16_be(std::uint8_t* out, std::uint16_t value) noexcept {
  out[0] = static_cast<std::uint8_t>(value >> 8);
  out[1] = static_cast<std::uint8_t>(value);
}

std::uint16_t get_u16_be(const std::uint8_t* in) noexcept {
  return static_cast<std::uint16_t>((in[0] << 8) | in[1]);
}

// with_header gives the header bytes followed by the parts of the payload.
Bytes with_header(const RecordHeader& header, std::initializer_list<ByteView> payload) {
  // The total is summed first so that the buffer is allocated once and the copies below cannot run
  // past it. An unsealed record passes one part, a sealed one passes nonce and ciphertext.
  std::size_t total = kRecordHeaderLen;
  for (const ByteView part : payload) {
    total += part.size();
  }
  Bytes out(total);
  const RecordHeaderBytes head = header.to_bytes();
  auto at = std::copy(head.begin(), head.end(), out.begin());
  for (const ByteView part : payload) {
    at = std::copy(part.begin(), part.end(), at);
  }
  return out;
}

std::unexpected<TarnError> too_large() {
  return std::unexpected(TarnError::protocol("Record too large"));
}

}  // namespace

std::string_view record_type_name(RecordType type) noexcept {
  switch (type) {
    case RecordType::ChangeCipherSpec: return "ChangeCipherSpec";
    case RecordType::Alert: return "Alert";
    case RecordType::Handshake: return "Handshake";
    case RecordType::ApplicationData: return "ApplicationData";
  }
  return "Unknown";
}

RecordHeaderBytes RecordHeader::to_bytes() const noexcept {
  RecordHeaderBytes out{};
  out[0] = static_cast<std::uint8_t>(record_type);
  put_u16_be(&out[1], version);
  put_u16_be(&out[3], length);
  return out;
}

// Only the leading header bytes are read, and anything after them is ignored. The type is
// range-checked before the cast, so a parsed header holds a value between ChangeCipherSpec and
// ApplicationData.
Result<RecordHeader> RecordHeader::from_bytes(ByteView bytes) {
  if (bytes.size() < kRecordHeaderLen) {
    return std::unexpected(TarnError::protocol("Invalid record header"));
  }
  const std::uint8_t type = bytes[0];
  if (type < static_cast<std::uint8_t>(RecordType::ChangeCipherSpec) ||
      type > static_cast<std::uint8_t>(RecordType::ApplicationData)) {
    return std::unexpected(TarnError::protocol("Unknown record type"));
  }
  return RecordHeader{static_cast<RecordType>(type), get_u16_be(&bytes[1]), get_u16_be(&bytes[3])};
}

// The header is written as it stands, including its length; RecordSealer::seal is the place where
// the length is set from the payload.
Bytes TarnRecord::to_bytes() const {
  return with_header(header, {payload});
}

// The size limit is applied to the header alone, so a caller can refuse an oversized record before
// allocating room for its payload.
Result<RecordHeader> parse_incoming_header(ByteView bytes) {
  auto header = RecordHeader::from_bytes(bytes);
  if (header && header->length > kMaxRecordPayload) {
    return too_large();
  }
  return header;
}

AssociatedData associated_data(const RecordHeaderBytes& header, std::uint64_t seq) noexcept {
  AssociatedData out{};
  std::copy(header.begin(), header.end(), out.begin());
  for (std::size_t i = 0; i < 8; ++i) {
    // The sequence number is appended big-endian: the shift runs from 56 down to 0, so seq 258
    // ends in the bytes 01 02.
    out[kRecordHeaderLen + i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
  }
  return out;
}

Result<Bytes> RecordSealer::seal(const TarnRecord& record) {
  if (!key_) {
    if (record.payload.size() > kMaxRecordPayload) {
      return too_large();
    }
    // The length always describes the payload that follows; a header that said otherwise
    // would leave the peer reading from the middle of the stream.
    RecordHeader header = record.header;
    header.length = static_cast<std::uint16_t>(record.payload.size());
    return with_header(header, {record.payload});
  }
  // The limit is lowered by the overhead so that the sealed length still passes the peer's check
  // in parse_incoming_header.
  if (record.payload.size() > kMaxRecordPayload - kSealOverhead) {
    return too_large();
  }

  // The number is taken after the size check, so a record refused as too large does not use one
  // up.
  const std::uint64_t seq = seq_++;
  if (auto* logger = log::debug_logger(log::Target::Transport)) {
    logger->debug("Encrypting record type {} with seq={}", record_type_name(record.header.record_type), seq);
  }
  // The header is authenticated along with the payload, so its final length has to be known before
  // encryption; hence the overhead is added up front. The version is kRecordVersion whatever the
  // caller's header says.
  const RecordHeader header{record.header.record_type, kRecordVersion,
                            static_cast<std::uint16_t>(record.payload.size() + kSealOverhead)};
  const AssociatedData aad = associated_data(header.to_bytes(), seq);
  auto sealed = crypto::encrypt(*key_, record.payload, aad);
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }

  return with_header(header, {sealed->nonce, sealed->ciphertext});
}

Result<TarnRecord> RecordOpener::open(const RecordHeader& header, Bytes payload) {
  if (!key_) {
    return TarnRecord{header, std::move(payload)};
  }
  // The nonce is split off the front below, so a payload shorter than a nonce has to be refused
  // first. This happens before a sequence number is taken.
  if (payload.size() < crypto::kAeadNonceLen) {
    return std::unexpected(TarnError::protocol("Invalid encrypted payload"));
  }

  const std::uint64_t seq = seq_++;
  if (auto* logger = log::debug_logger(log::Target::Transport)) {
    logger->debug("Decrypting record type {} with seq={}", record_type_name(header.record_type), seq);
  }
  const ByteView sealed(payload);
  // The header bytes re-encoded from the parsed header are exactly the bytes received: every
  // field is kept at full width.
  const AssociatedData aad = associated_data(header.to_bytes(), seq);
  auto plaintext =
      crypto::decrypt(*key_, sealed.subspan(crypto::kAeadNonceLen), sealed.first(crypto::kAeadNonceLen), aad);
  if (!plaintext) {
    return std::unexpected(std::move(plaintext.error()));
  }
  // The header is returned as received, so its length still counts the sealed payload and not the
  // plaintext beside it.
  return TarnRecord{header, std::move(*plaintext)};
}

}  // namespace tarn
