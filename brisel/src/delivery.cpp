#include "brisel/delivery.hpp"

#include <algorithm>
#include <optional>
#include <type_traits>

#include "brisel/utf8.hpp"

namespace brisel {
namespace {

enum class Kind : std::uint8_t { Hello = 1, Tag = 2, Ack = 3, At = 4, Since = 5, Replayed = 6 };

constexpr std::size_t kPrefixLen = kDeliveryLabel.size() + 1;

void put_u32_be(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_u64_be(Bytes& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put(Bytes& out, ByteView bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_position(Bytes& out, const LogPosition& p) {
  put_u64_be(out, p.epoch);
  put_u64_be(out, p.sequence);
}

// The reader over one record's fields: each read checks what is left; failure sticks.
class FieldReader {
 public:
  explicit FieldReader(ByteView fields) : rest_(fields) {}

  std::uint8_t u8() { return static_cast<std::uint8_t>(be(1)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(be(4)); }
  std::uint64_t u64() { return be(8); }
  LogPosition position() {
    LogPosition p;
    p.epoch = u64();
    p.sequence = u64();
    return p;
  }
  MessageId id() {
    MessageId out{};
    if (!take(out.size())) return out;
    std::copy_n(rest_.begin(), out.size(), out.begin());
    rest_ = rest_.subspan(out.size());
    return out;
  }
  ByteView rest() {
    const ByteView out = rest_;
    rest_ = {};
    return out;
  }
  // done: every read fitted and nothing is left over.
  [[nodiscard]] bool done() const noexcept { return ok_ && rest_.empty(); }

 private:
  bool take(std::size_t n) {
    if (!ok_ || rest_.size() < n) ok_ = false;
    return ok_;
  }
  std::uint64_t be(std::size_t n) {
    if (!take(n)) return 0;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | rest_[i];
    rest_ = rest_.subspan(n);
    return v;
  }

  ByteView rest_;
  bool ok_ = true;
};

// cut_reason: at most kMaxAckReason bytes of reason, not ending inside a character.
std::string_view cut_reason(std::string_view reason) {
  if (reason.size() <= kMaxAckReason) return reason;
  std::size_t end = kMaxAckReason;
  while (end > 0 && (static_cast<std::uint8_t>(reason[end]) & 0xC0) == 0x80) --end;
  return reason.substr(0, end);
}

ReadDelivery malformed(std::string_view why) {
  ReadDelivery out;
  out.kind = DeliveryPayload::Malformed;
  out.reason = why;
  return out;
}

ReadDelivery record(DeliveryRecord r) {
  ReadDelivery out;
  out.kind = DeliveryPayload::Record;
  out.record = std::move(r);
  return out;
}

}  // namespace

Frame delivery_frame(const DeliveryRecord& record) {
  Frame frame;
  frame.frame_type = static_cast<std::uint8_t>(FrameType::Reserved6);
  Bytes& out = frame.payload;
  out.reserve(kPrefixLen + 48);
  out.insert(out.end(), kDeliveryLabel.begin(), kDeliveryLabel.end());
  std::visit(
      [&out](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, DeliveryHello>) {
          out.push_back(static_cast<std::uint8_t>(Kind::Hello));
          out.push_back(kDeliveryVersion);
          put_u64_be(out, r.epoch);
        } else if constexpr (std::is_same_v<R, MessageTag>) {
          out.push_back(static_cast<std::uint8_t>(Kind::Tag));
          put(out, r.id);
        } else if constexpr (std::is_same_v<R, SendAck>) {
          out.push_back(static_cast<std::uint8_t>(Kind::Ack));
          put(out, r.id);
          out.push_back(static_cast<std::uint8_t>(r.status));
          put_position(out, r.position);
          const std::string_view reason = cut_reason(r.reason);
          out.insert(out.end(), reason.begin(), reason.end());
        } else if constexpr (std::is_same_v<R, DeliveredAt>) {
          out.push_back(static_cast<std::uint8_t>(Kind::At));
          put_position(out, r.position);
          out.push_back(r.earlier ? 1 : 0);
          put(out, r.id);
          put_u32_be(out, r.payload_len);
        } else if constexpr (std::is_same_v<R, ReplaySince>) {
          out.push_back(static_cast<std::uint8_t>(Kind::Since));
          put_position(out, r.after);
          put_u32_be(out, r.limit);
        } else {
          out.push_back(static_cast<std::uint8_t>(Kind::Replayed));
          put_u32_be(out, r.count);
        }
      },
      record);
  return frame;
}

ReadDelivery read_delivery(ByteView payload) {
  if (payload.size() < kDeliveryLabel.size() ||
      !std::equal(kDeliveryLabel.begin(), kDeliveryLabel.end(), payload.begin(),
                  [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
    return {};
  }
  if (payload.size() < kPrefixLen) return malformed("delivery record without a kind");
  FieldReader in(payload.subspan(kPrefixLen));
  switch (static_cast<Kind>(payload[kDeliveryLabel.size()])) {
    case Kind::Hello: {
      const std::uint8_t version = in.u8();
      DeliveryHello hello{in.u64()};
      if (!in.done()) return malformed("delivery hello of the wrong length");
      // A newer peer still speaks version 1 to us; it says so by its own hello.
      if (version == 0) return malformed("delivery hello of version 0");
      return record(hello);
    }
    case Kind::Tag: {
      MessageTag tag{in.id()};
      if (!in.done()) return malformed("message tag of the wrong length");
      return record(tag);
    }
    case Kind::Ack: {
      SendAck ack;
      ack.id = in.id();
      const std::uint8_t status = in.u8();
      ack.position = in.position();
      const ByteView reason = in.rest();
      if (!in.done()) return malformed("acknowledgement too short");
      if (status > static_cast<std::uint8_t>(AckStatus::Refused))
        return malformed("unknown acknowledgement status");
      ack.status = static_cast<AckStatus>(status);
      if (reason.size() > kMaxAckReason) return malformed("acknowledgement reason too long");
      ack.reason = decode_utf8_lossy(reason);
      return record(std::move(ack));
    }
    case Kind::At: {
      DeliveredAt at;
      at.position = in.position();
      const std::uint8_t flags = in.u8();
      at.id = in.id();
      at.payload_len = in.u32();
      if (!in.done()) return malformed("delivery position of the wrong length");
      // Bits this reader does not know mean nothing to it; only bit 0 is read.
      at.earlier = (flags & 1) != 0;
      if (at.position.empty()) return malformed("delivery position without an epoch");
      return record(at);
    }
    case Kind::Since: {
      ReplaySince since;
      since.after = in.position();
      since.limit = in.u32();
      if (!in.done()) return malformed("replay request of the wrong length");
      return record(since);
    }
    case Kind::Replayed: {
      ReplayDone done{in.u32()};
      if (!in.done()) return malformed("replay end of the wrong length");
      return record(done);
    }
  }
  return malformed("unknown delivery record kind");
}

}  // namespace brisel
