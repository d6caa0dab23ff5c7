// How long a message may be, checked against the frames actually built: the longest text
// allowed fills the largest deliverable frame exactly, one byte more is refused and kept.

#include "kelvor/compose.hpp"

#include <gtest/gtest.h>

#include <string>

#include "brisel/frame.hpp"
#include "kelvor/app.hpp"
#include "kelvor/direct.hpp"
#include "kelvor/identity.hpp"
#include "test_support.hpp"

namespace kelvor {
namespace {

brisel::Identity identity_of(std::uint8_t fill) {
  brisel::Identity id{};
  id.fill(fill);
  return id;
}

TEST(Compose, the_longest_text_allowed_fills_one_tarn_record_exactly) {
  for (const char* channel : {"kelvor", "a", "a-much-longer-channel-name"}) {
    SCOPED_TRACE(channel);
    const std::string text(max_text_bytes(channel), 'x');
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const brisel::Frame frame = brisel::msg_frame(channel, brisel::ByteView(bytes, text.size()), identity_of(1));
    EXPECT_EQ(frame.payload.size(), brisel::kMaxDeliverablePayload);
  }

  // A direct message is sealed first: the limit holds for what actually goes out.
  const velantra_pqc::KemKeypair peer_keys = make_kem_keypair().value();
  const std::string key = dm_key(identity_of(2));
  const std::string text(max_text_bytes(key), 'y');
  const auto sealed = seal_direct_payload(text, peer_keys.public_key.bytes);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(brisel::dm_frame(identity_of(2), identity_of(1), *sealed).payload.size(),
            brisel::kMaxDeliverablePayload);
}

// The figures the user is told: a 16384-byte record less its 28-byte seal and the frame's 38
// bytes; then the channel name and its zero byte, or both identities (64), the sealed
// message's header (16), the ML-KEM-1024 ciphertext (1568) and the tag (16).
TEST(Compose, limits_as_documented) {
  EXPECT_EQ(brisel::kMaxRecordFrameLen, 16356u);
  EXPECT_EQ(max_text_bytes("kelvor"), 16311u);
  EXPECT_EQ(max_text_bytes(dm_key(identity_of(2))), 14654u);
}

TEST(Compose, refusal_and_counter_texts) {
  const std::size_t limit = max_text_bytes("kelvor");
  EXPECT_EQ(limit, brisel::kMaxDeliverablePayload - 7);
  EXPECT_FALSE(too_long_text("kelvor", std::string(limit, 'a')));
  EXPECT_EQ(too_long_text("kelvor", std::string(limit + 1, 'a')),
            "Message too long: " + std::to_string(limit + 1) + " bytes, at most " + std::to_string(limit));
  // Bytes, not characters: four-byte characters count four each.
  const std::string emoji = "\xF0\x9F\x99\x82";
  std::string many;
  while (many.size() <= limit) many += emoji;
  EXPECT_TRUE(too_long_text("kelvor", many));

  EXPECT_FALSE(length_counter("kelvor", "hello"));
  EXPECT_FALSE(length_counter("kelvor", std::string(limit * 79 / 100, 'a')));
  const std::size_t near = limit * 80 / 100 + 1;
  EXPECT_EQ(length_counter("kelvor", std::string(near, 'a')),
            std::to_string(near) + " / " + std::to_string(limit));
  EXPECT_EQ(length_counter("kelvor", std::string(limit + 5, 'a')),
            std::to_string(limit + 5) + " / " + std::to_string(limit));
}

// An App over a scripted connection, for what leaves and what stays.
class ComposeApp : public ::testing::Test {
 protected:
  ComposeApp() {
    f.cells.identity_slot->set(identity_text(own));
    f.cells.client_slot->set(link.client);
    f.cells.link->hand_over(Handover{.generation = 1, .channels = {"kelvor"}});
    f.cells.connected->store(true);
    f.app.begin_frame();
  }

  test::Fixture f;
  brisel::Identity own = identity_of(0x11);
  test::ScriptedLink link{own};
};

TEST_F(ComposeApp, a_message_over_the_limit_is_refused_whole_and_stays_in_the_input) {
  const std::size_t limit = max_text_bytes("kelvor");
  const std::string too_long = std::string(limit, 'a') + "Z";
  f.app.input = too_long;
  f.app.send();
  EXPECT_EQ(f.app.input, too_long);
  EXPECT_EQ(f.app.status_detail, "Message too long: " + std::to_string(limit + 1) + " bytes, at most " +
                                     std::to_string(limit));
  EXPECT_TRUE(f.app.detail_is_warning);
  EXPECT_TRUE(link.sent().empty());
  EXPECT_TRUE(f.app.history.at("kelvor").empty());

  // The same call from another front end fails the same way and keeps nothing either.
  const auto direct = f.app.send_to("kelvor", too_long);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().kind, brisel::IoErrorKind::InvalidInput);
  EXPECT_TRUE(link.sent().empty());
  EXPECT_TRUE(f.app.history.at("kelvor").empty());

  // Shortened by one byte it goes, whole.
  f.app.input.pop_back();
  f.app.send();
  EXPECT_TRUE(f.app.input.empty());
  const auto sent = link.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload.size(), brisel::kMaxDeliverablePayload);
  ASSERT_EQ(f.app.history.at("kelvor").size(), 1u);
  EXPECT_EQ(f.app.history.at("kelvor")[0].text.size(), limit);
}

TEST_F(ComposeApp, a_message_over_the_limit_is_not_queued_while_the_link_is_down) {
  f.cells.link->set_reconnects(true);
  f.cells.link->report_lost(1, "connection reset");
  f.cells.link->push_event(LinkEvent{LinkEvent::Lost{1, "connection reset", SteadyTime{}}});
  f.app.begin_frame();
  ASSERT_TRUE(f.app.reconnecting);
  const auto queued = f.app.send_to("kelvor", std::string(max_text_bytes("kelvor") + 1, 'q'));
  EXPECT_FALSE(queued.has_value());
  EXPECT_EQ(f.app.outbox_size(), 0u);
}

}  // namespace
}  // namespace kelvor
