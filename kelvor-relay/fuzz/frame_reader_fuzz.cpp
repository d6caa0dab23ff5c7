// Fuzzes the relay's frame reader and frame classification. The input is a byte stream cut
// into reads of fuzzer-chosen sizes (one leading byte per read gives its size). The reader must
// hand out, read by read, exactly the frames the buffer decoder finds in the whole stream, in
// order and byte for byte, stop at the same header error, refuse a payload above its limit
// before storing it, and always offer room for the next read. Every frame it hands out is then
// classified, and what classification returns must point inside the frame's payload.

#include <algorithm>
#include <variant>
#include <vector>

#include "brisel/frame.hpp"
#include "kelvor_relay/frame_reader.hpp"
#include "kelvor_relay/routing.hpp"
#include "velantra_testing/fuzz.hpp"

namespace {

using velantra_testing::fuzz::require;

constexpr std::size_t kMaxPayload = 4096;

bool inside(brisel::ByteView part, brisel::ByteView whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void check_classification(const kelvor_relay::RawFrame& frame) {
  const auto action = kelvor_relay::classify_frame(frame.frame_type, frame.payload);
  if (const auto* s = std::get_if<kelvor_relay::SubscribeChannel>(&action)) {
    require(inside(s->name, frame.payload), "channel name outside the payload");
  } else if (const auto* p = std::get_if<kelvor_relay::PublishToChannel>(&action)) {
    require(inside(p->channel, frame.payload), "channel outside the payload");
    require(p->channel.size() < frame.payload.size() && frame.payload[p->channel.size()] == 0,
            "a channel that does not end at the first zero byte");
    require(std::find(p->channel.begin(), p->channel.end(), 0) == p->channel.end(), "a zero byte in a channel");
  } else if (const auto* m = std::get_if<kelvor_relay::Malformed>(&action)) {
    require(!m->reason.empty(), "a malformed frame without a reason");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Split the input into read sizes and the stream itself: byte i of the first part is the
  // size of read i.
  velantra_testing::fuzz::Input in(data, size);
  const std::size_t reads = in.u8() % 16 + 1;
  std::vector<std::size_t> read_sizes;
  for (std::size_t i = 0; i < reads; ++i) read_sizes.push_back(std::size_t{in.u8()} * 37 + 1);
  const auto stream = in.rest();

  // What the stream holds, by the header rules: whole frames up to the first header error or
  // payload above the limit; a frame not yet complete only makes the reader wait. Each frame's
  // bytes come from the buffer decoder.
  std::vector<brisel::Bytes> expected;
  brisel::ByteView rest = stream;
  bool expect_error = false;
  while (rest.size() >= brisel::kFrameHeaderLen) {
    const std::size_t len = rest[3] | (rest[4] << 8) | (rest[5] << 16);
    if (rest[0] != brisel::kFrameVersion || !brisel::is_known_frame_type(rest[1]) || len > kMaxPayload) {
      expect_error = true;
      break;
    }
    if (rest.size() < len + brisel::kFrameOverhead) break;
    const auto frame = brisel::Frame::decode(rest);
    require(frame && frame->payload.size() == len, "the buffer decoder refuses a whole frame");
    const brisel::Bytes encoded = frame->encode();
    expected.push_back(encoded);
    rest = rest.subspan(encoded.size());
  }

  kelvor_relay::FrameReader reader(kMaxPayload);
  std::size_t fed = 0;
  std::size_t got = 0;
  bool error = false;
  for (std::size_t r = 0; fed < stream.size() && !error; ++r) {
    const auto space = reader.write_space();
    require(!space.empty(), "no room for the next read");
    const std::size_t n = std::min({space.size(), read_sizes[r % read_sizes.size()], stream.size() - fed});
    std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(fed), n, space.begin());
    reader.commit(n);
    fed += n;
    for (;;) {
      auto frame = reader.next();
      if (!frame) {
        error = true;
        break;
      }
      if (!*frame) break;
      require(got < expected.size(), "the reader hands out a frame the decoder does not find");
      const auto& wire = (*frame)->wire;
      require(std::equal(wire.begin(), wire.end(), expected[got].begin(), expected[got].end()),
              "the reader hands out different bytes");
      require(inside((*frame)->payload, wire) && (*frame)->payload.size() + brisel::kFrameOverhead == wire.size(),
              "payload view");
      require((*frame)->frame_type == wire[1], "frame type");
      check_classification(**frame);
      ++got;
    }
  }
  require(got == expected.size(), "the reader misses frames the decoder finds");
  require(error == expect_error, "the reader and the decoder disagree on an error");
  if (!error) require(reader.buffered() == rest.size(), "bytes kept for the next frame");
  return 0;
}
