/*
 * Converts records to and from their wire form, a header of type, version and length followed by
 * the payload, and protects them once a key is present. Without a key_, RecordSealer and
 * RecordOpener pass payloads through unencrypted. With one, the payload becomes nonce, ciphertext
 * and tag, and the header and a sequence number are authenticated with it. That number is not
 * sent: each side counts for itself, so records must be opened in the order they were sealed, with
 * none left out.
 */
#include "tarn/record.hpp"

#include <algorithm>
#include <initializer_list>

#include "tarn/log.hpp"

namespace tarn {
namespace {

// High byte first: 300 is written as 0x01, 0x2C.
void put_u16_be(std::uint8_t* out, std::uint16_t value) noexcept {
  out[0] = static_cast<std::uint8_t>(value >> 8);
  out[1] = static_cast<std::uint8_t>(value);
}

std::uint16_t get_u16_be(const std::uint8_t* in) noexcept {
  return static_cast<std::uint16_t>((in[0] << 8) | in[1]);
}

// with_header gives the header bytes followed by the parts of the payload.
Bytes with_header(const RecordHeader& header, std::initializer_list<ByteView> payload) {
  // Adding up the sizes first lets the buffer be allocated once; each copy then returns the
  // position where the next part starts.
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
  // Byte 0 holds the type, bytes 1 and 2 the version, bytes 3 and 4 the length.
  RecordHeaderBytes out{};
  out[0] = static_cast<std::uint8_t>(record_type);
  put_u16_be(&out[1], version);
  put_u16_be(&out[3], length);
  return out;
}

Result<RecordHeader> RecordHeader::from_bytes(ByteView bytes) {
  if (bytes.size() < kRecordHeaderLen) {
    return std::unexpected(TarnError::protocol("Invalid record header"));
  }
  const std::uint8_t type = bytes[0];
  // Accepts every value between these two, so it relies on the record types being consecutive with
  // these as lowest and highest. The version is passed on unchecked.
  if (type < static_cast<std::uint8_t>(RecordType::ChangeCipherSpec) ||
      type > static_cast<std::uint8_t>(RecordType::ApplicationData)) {
    return std::unexpected(TarnError::protocol("Unknown record type"));
  }
  return RecordHeader{static_cast<RecordType>(type), get_u16_be(&bytes[1]), get_u16_be(&bytes[3])};
}

// Writes the header as stored; unlike seal_append it does not recompute the length, so
// header.length must already match the payload.
Bytes TarnRecord::to_bytes() const {
  return with_header(header, {payload});
}

Result<RecordHeader> parse_incoming_header(ByteView bytes) {
  auto header = RecordHeader::from_bytes(bytes);
  // Refuses an oversized length from the header alone, before any payload is needed. Errors from
  // from_bytes pass through unchanged.
  if (header && header->length > kMaxRecordPayload) {
    return too_large();
  }
  return header;
}

AssociatedData associated_data(const RecordHeaderBytes& header, std::uint64_t seq) noexcept {
  AssociatedData out{};
  std::copy(header.begin(), header.end(), out.begin());
  // The sequence number goes behind the header, high byte first: i = 0 shifts by 56 and i = 7 by
  // 0, so 258 ends in the bytes 1, 2.
  for (std::size_t i = 0; i < 8; ++i) {
    out[kRecordHeaderLen + i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
  }
  return out;
}

Result<Bytes> RecordSealer::seal(const TarnRecord& record) {
  Bytes out;
  auto sealed = seal_append(record.header, record.payload, out);
  if (!sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  return out;
}

// Appends one record to out and leaves its earlier contents in place; when an error is returned,
// out is as it was before. The payload must not point into out, because growing out can move its
// bytes.
Result<void> RecordSealer::seal_append(const RecordHeader& record_header, ByteView payload, Bytes& out) {
  const std::size_t start = out.size();
  if (!key_) {
    if (payload.size() > kMaxRecordPayload) {
      return too_large();
    }
    // The length always describes the payload that follows; a header that said otherwise
    // would leave the peer reading from the middle of the stream.
    RecordHeader header = record_header;
    header.length = static_cast<std::uint16_t>(payload.size());
    const RecordHeaderBytes head = header.to_bytes();
    out.reserve(start + kRecordHeaderLen + payload.size());
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return {};
  }
  // The limit is lower than for plain records so that nonce and tag still fit within
  // kMaxRecordPayload, the bound parse_incoming_header applies.
  if (payload.size() > kMaxRecordPayload - kSealOverhead) {
    return too_large();
  }
  // Made on the first sealed record and then reused. This comes before the count below, so a
  // failed setup uses up no sequence number.
  if (!context_) {
    auto made = crypto::AeadContext::create(*key_, crypto::AeadContext::Direction::Seal);
    if (!made) {
      return std::unexpected(std::move(made.error()));
    }
    context_.emplace(std::move(*made));
  }

  const std::uint64_t seq = seq_++;
  if (auto* logger = log::debug_logger(log::Target::Transport)) {
    logger->debug("Encrypting record type {} with seq={}", record_type_name(record_header.record_type), seq);
  }
  // Only the type is taken from the caller's header. The length counts nonce, ciphertext and tag,
  // and it must be final here because the aad covers it.
  const RecordHeader header{record_header.record_type, kRecordVersion,
                            static_cast<std::uint16_t>(payload.size() + kSealOverhead)};
  const RecordHeaderBytes head = header.to_bytes();
  const AssociatedData aad = associated_data(head, seq);
  // Nonces are random and never derived from a sequence number: with a 96-bit nonce the
  // chance of a repeat stays negligible for far more records than a connection carries.
  if (nonces_used_ == kNoncesPerDraw) {
    // One draw serves kNoncesPerDraw records, which saves a call to the generator for each of
    // them.
    velantra_pqc::random_bytes(nonces_);
    nonces_used_ = 0;
  }
  crypto::AeadNonce nonce{};
  // With 12-byte nonces, a nonces_used_ of 2 selects bytes 24 to 35.
  const auto drawn = nonces_.begin() + static_cast<std::ptrdiff_t>(nonces_used_ * nonce.size());
  std::copy(drawn, drawn + static_cast<std::ptrdiff_t>(nonce.size()), nonce.begin());
  // Cleared once taken, so no nonce can be handed out a second time.
  std::fill(drawn, drawn + static_cast<std::ptrdiff_t>(nonce.size()), std::uint8_t{0});
  ++nonces_used_;

  // Sealed in place at the end of `out`: header, nonce, then ciphertext and tag.
  out.resize(start + kRecordHeaderLen + header.length);
  // Taken after the resize, which may have moved the buffer.
  std::uint8_t* at = out.data() + start;
  std::copy(head.begin(), head.end(), at);
  std::copy(nonce.begin(), nonce.end(), at + kRecordHeaderLen);
  const std::span<std::uint8_t> sealed(at + kRecordHeaderLen + nonce.size(),
                                       payload.size() + crypto::kAeadTagLen);
  auto done = context_->seal(nonce, payload, aad, sealed);
  if (!done) {
    // Cuts off the unfinished record, so out never ends in a header without a valid body.
    out.resize(start);
    return std::unexpected(std::move(done.error()));
  }
  return {};
}

Result<TarnRecord> RecordOpener::open(const RecordHeader& header, Bytes payload) {
  if (!key_) {
    return TarnRecord{header, std::move(payload)};
  }
  // Tested before the split below and before counting, so a payload too short to hold a nonce uses
  // no sequence number.
  if (payload.size() < crypto::kAeadNonceLen) {
    return std::unexpected(TarnError::protocol("Invalid encrypted payload"));
  }

  const std::uint64_t seq = seq_++;
  if (auto* logger = log::debug_logger(log::Target::Transport)) {
    logger->debug("Decrypting record type {} with seq={}", record_type_name(header.record_type), seq);
  }
  if (!context_) {
    auto made = crypto::AeadContext::create(*key_, crypto::AeadContext::Direction::Open);
    if (!made) {
      return std::unexpected(std::move(made.error()));
    }
    context_.emplace(std::move(*made));
  }
  const ByteView sealed(payload);
  const ByteView ciphertext = sealed.subspan(crypto::kAeadNonceLen);
  // The header bytes re-encoded from the parsed header are exactly the bytes received: every
  // field is kept at full width.
  const AssociatedData aad = associated_data(header.to_bytes(), seq);
  // A ciphertext shorter than the tag gets an empty buffer here instead of a wrapped size, and
  // context_->open then reports the error.
  Bytes plaintext(ciphertext.size() >= crypto::kAeadTagLen ? ciphertext.size() - crypto::kAeadTagLen : 0);
  auto opened = context_->open(sealed.first(crypto::kAeadNonceLen), ciphertext, aad, plaintext);
  if (!opened) {
    return std::unexpected(std::move(opened.error()));
  }
  // The header keeps the length as received, including nonce and tag; the plaintext's length is
  // that of the new payload.
  return TarnRecord{header, std::move(plaintext)};
}

}  // namespace tarn
