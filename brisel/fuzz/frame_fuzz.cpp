// Fuzzes both frame decoders with the same bytes. A frame that decodes must encode back to
// exactly the bytes it came from (trailing bytes are ignored, so those are a prefix of the
// input), and the stream reader must agree with the buffer decoder: the same frame when the
// buffer holds one, the same header error, or the stream's own end when the bytes run out.
// The payload of a decoded frame then goes through its type's payload decoder, and what that
// decoder accepts must build back into the same payload (or, for delivery records, the same
// record).

#include <algorithm>
#include <string>

#include "brisel/delivery.hpp"
#include "brisel/frame.hpp"
#include "velantra_testing/fuzz.hpp"

namespace {

using velantra_testing::fuzz::require;
using velantra_testing::fuzz::starts_with;

// A stream over the input that reads exactly or reports the end, as a socket would.
struct Stream {
  brisel::ByteView rest;
  brisel::Result<void> operator()(std::span<std::uint8_t> out) {
    if (out.size() > rest.size()) {
      rest = {};
      return brisel::io_error(brisel::IoErrorKind::UnexpectedEof, "end of stream");
    }
    std::copy_n(rest.begin(), out.size(), out.begin());
    rest = rest.subspan(out.size());
    return {};
  }
};

bool same(brisel::ByteView a, const brisel::Bytes& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

void check_payload(const brisel::Frame& frame) {
  const brisel::ByteView payload = frame.payload;
  if (frame.is(brisel::FrameType::Msg)) {
    if (const auto msg = brisel::decode_msg(payload)) {
      require(same(payload, brisel::msg_frame(msg->channel, msg->body).payload),
              "message payload round trip");
    }
  } else if (frame.is(brisel::FrameType::Dm)) {
    if (const auto dm = brisel::decode_dm(payload)) {
      require(same(payload, brisel::dm_frame(dm->recipient, dm->sender, dm->body).payload),
              "direct message round trip");
    }
  } else if (frame.is(brisel::FrameType::PublishKey)) {
    if (const auto key = brisel::decode_publish_key(payload)) {
      require(same(payload, brisel::publish_key_frame(key->owner, key->kem_public_key).payload),
              "key round trip");
    }
  } else if (frame.is(brisel::FrameType::Subscribe)) {
    if (const auto sub = brisel::decode_subscribe(payload)) {
      if (const auto* inbox = std::get_if<brisel::SubscribeInboxPayload>(&*sub)) {
        require(same(payload, brisel::subscribe_inbox_frame(inbox->inbox).payload),
                "inbox subscription round trip");
      } else {
        const auto name = std::get<brisel::SubscribeChannelPayload>(*sub).name;
        require(name.size() + 1 == payload.size(), "channel subscription name");
      }
    }
  } else if (frame.is(brisel::FrameType::Reserved6)) {
    // Not always the same bytes (a reason is read leniently, unknown flag bits are dropped),
    // but what a delivery record reads as must read back the same once built again.
    const brisel::ReadDelivery read = brisel::read_delivery(payload);
    if (read.kind == brisel::DeliveryPayload::Record) {
      const brisel::ReadDelivery again = brisel::read_delivery(brisel::delivery_frame(read.record).payload);
      require(again.kind == brisel::DeliveryPayload::Record && again.record == read.record,
              "delivery record round trip");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const brisel::ByteView input(data, size);
  const auto decoded = brisel::Frame::decode(input);
  Stream stream{input};
  const auto streamed = brisel::read_frame(stream);

  if (decoded) {
    const brisel::Bytes encoded = decoded->encode();
    require(encoded.size() == decoded->payload.size() + brisel::kFrameOverhead, "encoded length");
    require(encoded.size() <= input.size() && std::equal(encoded.begin(), encoded.end(), input.begin()),
            "re-encoding differs from the input it was decoded from");
    require(streamed && *streamed == *decoded, "the stream reader reads a different frame");
    require(stream.rest.size() == input.size() - encoded.size(), "the stream reader read past the frame");
    check_payload(*decoded);
    return 0;
  }

  const std::string& why = decoded.error().message;
  require(decoded.error().kind == brisel::IoErrorKind::InvalidData, "decode error of the wrong kind");
  require(!streamed, "the stream reader accepts what decode refuses");
  if (starts_with(why, "unsupported version: ")) {
    require(streamed.error().message == why, "the decoders disagree on the version");
  } else if (starts_with(why, "unknown frame type: ")) {
    require(streamed.error().message == "unknown frame type", "the decoders disagree on the type");
  } else if (why == "frame too short" || starts_with(why, "incomplete frame: have ")) {
    // The stream ran dry or, for a short buffer, stopped at a header error decode never saw.
    require(
        streamed.error().kind == brisel::IoErrorKind::UnexpectedEof || input.size() < brisel::kFrameOverhead,
        "the stream reader fails on a frame that is only incomplete");
  } else {
    velantra_testing::fuzz::fail("an unexpected decode error");
  }
  return 0;
}
