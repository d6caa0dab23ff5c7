// Falcon's byte encodings: public and private keys and the three signature encodings. All bit
// strings are packed most significant bit first.

#include <algorithm>

#include "falcon.hpp"
#include "falcon_internal.hpp"
#include "falcon_modq.hpp"
#include "velantra_pqc/ct_check.hpp"

namespace velantra_pqc::falcon {
namespace {

constexpr std::uint8_t kPublicKeyHeader = 0x00;
constexpr std::uint8_t kPrivateKeyHeader = 0x50;
constexpr std::uint8_t kCompressedHeader = 0x30;
constexpr std::uint8_t kFixedWidthHeader = 0x50;
constexpr std::size_t kSignatureOverhead = 1 + kNonceBytes;
// s2 coefficients are limited to -2047..2047 in every encoding, so each encoding accepts the
// same set of signatures.
constexpr int kMaxS2 = 2047;

class BitWriter {
 public:
  explicit BitWriter(Bytes& out) : out_(out) {}
  // put appends the low `bits` bits of v (bits <= 24).
  void put(std::uint32_t v, unsigned bits) {
    acc_ = (acc_ << bits) | (v & ((std::uint32_t{1} << bits) - 1));
    len_ += bits;
    while (len_ >= 8) {
      len_ -= 8;
      out_.push_back(static_cast<std::uint8_t>(acc_ >> len_));
    }
  }
  // flush pads the last partial byte with zero bits.
  void flush() {
    if (len_ > 0) {
      out_.push_back(static_cast<std::uint8_t>(acc_ << (8 - len_)));
      len_ = 0;
    }
  }

 private:
  Bytes& out_;
  std::uint32_t acc_ = 0;
  unsigned len_ = 0;
};

class BitReader {
 public:
  explicit BitReader(ByteView in) : in_(in) {}
  // get reads `bits` bits (bits <= 24) into v; false past the end of the input.
  bool get(unsigned bits, std::uint32_t& v) {
    while (len_ < bits) {
      if (pos_ == in_.size()) return false;
      acc_ = (acc_ << 8) | in_[pos_++];
      len_ += 8;
    }
    len_ -= bits;
    v = (acc_ >> len_) & ((std::uint32_t{1} << bits) - 1);
    return true;
  }
  // bytes_used counts the bytes touched so far; rest_is_zero says whether the unread bits of
  // the last touched byte are zero.
  [[nodiscard]] std::size_t bytes_used() const { return pos_; }
  [[nodiscard]] bool rest_is_zero() const { return (acc_ & ((std::uint32_t{1} << len_) - 1)) == 0; }

 private:
  ByteView in_;
  std::size_t pos_ = 0;
  std::uint32_t acc_ = 0;
  unsigned len_ = 0;
};

// Signed fixed-width fields: two's complement over `bits` bits, with the minimum value
// (-2^(bits-1)) refused so that every value has one encoding.
void put_signed(BitWriter& w, unsigned bits, int v) {
  w.put(static_cast<std::uint32_t>(v), bits);
}

// compress appends s2 in the compressed encoding: per coefficient a sign bit, the low seven
// bits of |s|, then |s| >> 7 in unary (that many zeros, then a one).
void compress(BitWriter& w, std::span<const std::int16_t> s2) {
  for (const std::int16_t s : s2) {
    const auto mag = static_cast<std::uint32_t>(s < 0 ? -s : s);
    w.put((s < 0 ? 0x80u : 0u) | (mag & 0x7F), 8);
    w.put(1, (mag >> 7) + 1);
  }
  w.flush();
}

// decompress reads n coefficients; false on a bad encoding: data running out, a magnitude
// above 2047, "minus zero", or nonzero bits after the last coefficient in its final byte.
bool decompress(BitReader& r, std::size_t n, std::int16_t* s2) {
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t head = 0;
    if (!r.get(8, head)) return false;
    std::uint32_t high = 0;
    for (;;) {
      std::uint32_t bit = 0;
      if (!r.get(1, bit)) return false;
      if (bit != 0) break;
      if (++high > (kMaxS2 >> 7)) return false;
    }
    const std::uint32_t mag = (high << 7) | (head & 0x7F);
    if ((head & 0x80) != 0) {
      if (mag == 0) return false;
      s2[i] = static_cast<std::int16_t>(-static_cast<int>(mag));
    } else {
      s2[i] = static_cast<std::int16_t>(mag);
    }
  }
  return r.rest_is_zero();
}

}  // namespace

const Params* params_for(unsigned logn) noexcept {
  switch (logn) {
    case 9: return &kFalcon512;
    case 10: return &kFalcon1024;
    default: return nullptr;
  }
}

PrivateKey::~PrivateKey() {
  secure_wipe_object(f);
  secure_wipe_object(g);
  secure_wipe_object(big_f);
  secure_wipe_object(big_g);
}

Bytes encode_public_key(unsigned logn, std::span<const std::uint16_t> h) {
  const Params& p = *params_for(logn);
  Bytes out;
  out.reserve(p.public_key_bytes);
  out.push_back(static_cast<std::uint8_t>(kPublicKeyHeader + logn));
  BitWriter w(out);
  for (std::size_t i = 0; i < p.n; ++i) w.put(h[i], 14);
  w.flush();
  return out;
}

bool decode_public_key(unsigned logn, ByteView encoded, std::span<std::uint16_t> h) noexcept {
  const Params* p = params_for(logn);
  if (p == nullptr || encoded.size() != p->public_key_bytes || h.size() < p->n ||
      encoded[0] != kPublicKeyHeader + logn) {
    return false;
  }
  // Four 14-bit coefficients fill seven bytes exactly, so the key is read seven bytes at a time,
  // and the range of every coefficient is checked once at the end (a public key needs no early
  // exit).
  const std::uint8_t* in = encoded.data() + 1;
  std::uint32_t out_of_range = 0;
  for (std::size_t i = 0; i < p->n; i += 4, in += 7) {
    std::uint64_t group = 0;
    for (std::size_t j = 0; j < 7; ++j) group = (group << 8) | in[j];
    for (std::size_t k = 0; k < 4; ++k) {
      const auto v = static_cast<std::uint32_t>(group >> (42 - 14 * k)) & 0x3FFF;
      out_of_range |= static_cast<std::uint32_t>(v >= kQ);
      h[i + k] = static_cast<std::uint16_t>(v);
    }
  }
  return out_of_range == 0;
}

SecretBytes encode_private_key(unsigned logn, const std::int8_t* f, const std::int8_t* g,
                               const std::int8_t* big_f) {
  const Params& p = *params_for(logn);
  Bytes out;
  out.reserve(p.private_key_bytes);
  out.push_back(static_cast<std::uint8_t>(kPrivateKeyHeader + logn));
  BitWriter w(out);
  for (std::size_t i = 0; i < p.n; ++i) put_signed(w, p.fg_bits, f[i]);
  for (std::size_t i = 0; i < p.n; ++i) put_signed(w, p.fg_bits, g[i]);
  for (std::size_t i = 0; i < p.n; ++i) put_signed(w, 8, big_f[i]);
  w.flush();
  return SecretBytes(std::move(out));
}

bool decode_private_key(unsigned logn, ByteView encoded, PrivateKey& out) noexcept {
  // The size and the header byte are public; every coefficient is secret, so a value without an
  // encoding is noted in a flag and the key refused once, after the whole key is read.
  const Params* p = params_for(logn);
  if (p == nullptr || encoded.size() != p->private_key_bytes ||
      ct::public_value(encoded[0]) != kPrivateKeyHeader + logn) {
    return false;
  }
  out.logn = logn;
  BitReader r(encoded.subspan(1));
  std::array<std::int8_t, 1024>* parts[3] = {&out.f, &out.g, &out.big_f};
  const unsigned bits[3] = {p->fg_bits, p->fg_bits, 8};
  std::uint32_t unencodable = 0;
  for (std::size_t part = 0; part < 3; ++part) {
    const std::uint32_t sign = std::uint32_t{1} << (bits[part] - 1);
    for (std::size_t i = 0; i < p->n; ++i) {
      // The reads cannot run out: the size was checked above.
      std::uint32_t v = 0;
      (void)r.get(bits[part], v);
      // -2^(bits-1) has no encoding; v ^ sign is zero only for it.
      unencodable |= ((v ^ sign) - 1) >> 31;
      (*parts[part])[i] = static_cast<std::int8_t>(static_cast<int>(v) - static_cast<int>((v & sign) << 1));
    }
  }
  // Both checks are made before either verdict is read, so the time does not tell which failed.
  const bool complete = complete_private_key(out);
  return ct::public_value(unencodable) == 0 && complete;
}

bool encode_signature(unsigned logn, SignatureFormat format, Nonce nonce, std::span<const std::int16_t> s2,
                      Bytes& out) {
  const Params* p = params_for(logn);
  if (p == nullptr || s2.size() != p->n) return false;
  for (const std::int16_t s : s2) {
    if (s < -kMaxS2 || s > kMaxS2) return false;
  }
  out.clear();
  if (format == SignatureFormat::FixedWidth) {
    out.reserve(p->signature_bytes);
    out.push_back(static_cast<std::uint8_t>(kFixedWidthHeader + logn));
    out.insert(out.end(), nonce.begin(), nonce.end());
    BitWriter w(out);
    for (const std::int16_t s : s2) put_signed(w, 12, s);
    w.flush();
    return true;
  }
  out.reserve(p->padded_signature_bytes);
  out.push_back(static_cast<std::uint8_t>(kCompressedHeader + logn));
  out.insert(out.end(), nonce.begin(), nonce.end());
  BitWriter w(out);
  compress(w, s2);
  if (out.size() > p->padded_signature_bytes) {
    out.clear();
    return false;
  }
  if (format == SignatureFormat::Padded) out.resize(p->padded_signature_bytes, 0);
  return true;
}

bool decode_signature(unsigned logn, ByteView signature, DecodedSignature& out) noexcept {
  const Params* p = params_for(logn);
  if (p == nullptr || signature.size() < kSignatureOverhead) return false;
  const ByteView data = signature.subspan(kSignatureOverhead);
  if (signature[0] == kFixedWidthHeader + logn) {
    if (signature.size() != p->signature_bytes) return false;
    // Two 12-bit values fill three bytes exactly; -2048 is refused, as in the private key.
    const std::uint8_t* in = data.data();
    std::uint32_t minimum = 0;
    for (std::size_t i = 0; i < p->n; i += 2, in += 3) {
      const std::uint32_t group = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
      for (std::size_t k = 0; k < 2; ++k) {
        const std::uint32_t v = (group >> (12 - 12 * k)) & 0xFFF;
        minimum |= static_cast<std::uint32_t>(v == 0x800);
        out.s2[i + k] = static_cast<std::int16_t>(static_cast<int>(v) - static_cast<int>((v & 0x800) << 1));
      }
    }
    if (minimum != 0) return false;
  } else if (signature[0] == kCompressedHeader + logn) {
    // Compressed data must use every byte after the nonce, or be followed by zero bytes up to
    // exactly the padded size; no partial padding and nothing longer than the padded size.
    if (signature.size() > p->padded_signature_bytes) return false;
    BitReader r(data);
    if (!decompress(r, p->n, out.s2.data())) return false;
    const std::size_t used = r.bytes_used();
    if (used != data.size()) {
      if (signature.size() != p->padded_signature_bytes) return false;
      if (!std::all_of(data.begin() + static_cast<std::ptrdiff_t>(used), data.end(),
                       [](std::uint8_t b) { return b == 0; })) {
        return false;
      }
    }
  } else {
    return false;
  }
  std::copy_n(signature.begin() + 1, kNonceBytes, out.nonce.begin());
  return true;
}

}  // namespace velantra_pqc::falcon
