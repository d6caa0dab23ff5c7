#include "kelvor_relay/delivery_log.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kelvor_relay {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kEpoch = 0x5EED;
const LogClock::time_point kStart{};

brisel::ByteView bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A frame of exactly size bytes whose first bytes name it, so replays can be read back.
SharedFrame frame_of(std::string_view name, std::size_t size = 40) {
  std::string wire(name);
  wire.resize(std::max(size, name.size()), '.');
  return make_shared_frame(bytes(wire));
}

std::string name_of(const SharedFrame& frame) {
  std::string s(frame.bytes().begin(), frame.bytes().end());
  return s.substr(0, s.find('.'));
}

std::vector<std::string> names(const std::vector<Replayed>& replayed) {
  std::vector<std::string> out;
  for (const Replayed& r : replayed) out.push_back(name_of(r.frame));
  return out;
}

MessageId mid(std::uint8_t v) {
  MessageId id;
  id.fill(v);
  return id;
}

Identity who(std::uint8_t v) {
  Identity id;
  id.fill(v);
  return id;
}

const LogKey kRoom = LogKey::channel(bytes("room"));
const LogKey kHall = LogKey::channel(bytes("hall"));

using Names = std::vector<std::string>;

TEST(DeliveryLog, replays_what_follows_a_position_in_order) {
  DeliveryLog log({}, kEpoch);
  std::vector<LogPosition> at;
  for (const char* m : {"m1", "m2", "m3"}) at.push_back(log.append(kRoom, frame_of(m), {}, true, kStart));
  log.append(kHall, frame_of("h1"), {}, true, kStart);
  for (std::size_t i = 1; i < at.size(); ++i) {
    EXPECT_EQ(at[i].epoch, kEpoch);
    EXPECT_GT(at[i].sequence, at[i - 1].sequence);
  }

  struct Row {
    const char* name;
    brisel::ReplaySince request;
    Names expected;
  };
  const std::vector<Row> rows = {
      {"after the first", {at[0], 0}, {"m2", "m3"}},
      {"after the last", {at[2], 0}, {}},
      {"no position", {{}, 0}, {"m1", "m2", "m3"}},
      {"another epoch", {{kEpoch + 1, at[2].sequence}, 0}, {"m1", "m2", "m3"}},
      {"last two on join", {{}, 2}, {"m2", "m3"}},
      {"limit above what is held", {{}, 10}, {"m1", "m2", "m3"}},
      {"limit after a position", {at[0], 1}, {"m3"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto replayed = log.since(kRoom, row.request, kStart);
    EXPECT_EQ(names(replayed), row.expected);
    for (const Replayed& r : replayed) EXPECT_EQ(r.position.epoch, kEpoch);
  }
  EXPECT_EQ(names(log.since(LogKey::channel(bytes("nowhere")), {}, kStart)), Names{});
  // An inbox and a channel of the same bytes are different logs.
  EXPECT_EQ(names(log.since(LogKey::inbox(who('r')), {}, kStart)), Names{});
}

TEST(DeliveryLog, keeps_within_count_age_and_bytes) {
  struct Row {
    const char* name;
    LogLimits limits;
    std::chrono::seconds step;  // time between appends
    Names room;                 // what the room holds after m1..m4, with h1 between m2 and m3
    Names hall;
  };
  const std::size_t frame = 100;
  const std::size_t entry = frame + kLogEntryCost + kRoom.bytes.size();
  const std::vector<Row> rows = {
      {"count per log", {2, 3600s, 1 << 20}, 0s, {"m3", "m4"}, {"h1"}},
      // Appended at 0, 10, 20 (h1), 30, 40 s; read at 40 s: older than 15 s is gone.
      {"age", {1000, 15s, 1 << 20}, 10s, {"m3", "m4"}, {}},
      // Room for three entries among all logs: the oldest anywhere goes first.
      {"bytes across logs", {1000, 3600s, 3 * entry}, 0s, {"m3", "m4"}, {"h1"}},
      {"bytes tighter", {1000, 3600s, 2 * entry}, 0s, {"m3", "m4"}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DeliveryLog log(row.limits, kEpoch);
    LogClock::time_point now = kStart;
    for (const char* m : {"m1", "m2", "h1", "m3", "m4"}) {
      log.append(m[0] == 'h' ? kHall : kRoom, frame_of(m, frame), {}, true, now);
      now += row.step;
    }
    now -= row.step;
    EXPECT_EQ(names(log.since(kRoom, {}, now)), row.room);
    EXPECT_EQ(names(log.since(kHall, {}, now)), row.hall);
    const LogStats stats = log.stats();
    EXPECT_EQ(stats.messages, row.room.size() + row.hall.size());
    EXPECT_LE(stats.bytes, row.limits.bytes);
  }
}

TEST(DeliveryLog, recognises_a_resend_while_the_message_is_held) {
  DeliveryLog log({2, 3600s, 1 << 20}, kEpoch);
  const Writer alice{who('a'), mid(1)};
  EXPECT_EQ(log.recall(alice, kStart), std::nullopt);
  const LogPosition first = log.append(kRoom, frame_of("m1"), alice, true, kStart);
  EXPECT_EQ(log.recall(alice, kStart), first);
  // The same id from another writer, and another id from the same writer, are new messages.
  EXPECT_EQ(log.recall({who('b'), mid(1)}, kStart), std::nullopt);
  EXPECT_EQ(log.recall({who('a'), mid(2)}, kStart), std::nullopt);
  // Untagged messages are never taken for resends.
  EXPECT_EQ(log.recall({who('a'), std::nullopt}, kStart), std::nullopt);

  // Once the message has left the log it is no longer recognised.
  log.append(kRoom, frame_of("m2"), {who('a'), mid(2)}, true, kStart);
  log.append(kRoom, frame_of("m3"), {who('a'), mid(3)}, true, kStart);
  EXPECT_EQ(log.recall(alice, kStart), std::nullopt);
  EXPECT_TRUE(log.recall({who('a'), mid(3)}, kStart).has_value());
}

TEST(DeliveryLog, id_only_entries_recognise_resends_but_are_never_replayed) {
  DeliveryLog log({}, kEpoch);
  const LogKey inbox = LogKey::inbox(who('r'));
  const Writer alice{who('a'), mid(7)};
  const LogPosition at = log.append(inbox, frame_of("d1"), alice, false, kStart);
  EXPECT_FALSE(at.empty());
  EXPECT_EQ(log.recall(alice, kStart), at);
  EXPECT_EQ(names(log.since(inbox, {}, kStart)), Names{});
  EXPECT_EQ(log.stats().messages, 0u);
  // Without an id there is nothing to remember.
  EXPECT_TRUE(log.append(inbox, frame_of("d2"), {who('a'), std::nullopt}, false, kStart).empty());
}

TEST(DeliveryLog, a_log_emptied_and_started_again_never_repeats_a_position) {
  DeliveryLog log({1000, 10s, 1 << 20}, kEpoch);
  const LogPosition old = log.append(kRoom, frame_of("m1"), {}, true, kStart);
  // m1 ages out and the room's log is gone; a client still holds old.
  EXPECT_EQ(names(log.since(kRoom, {}, kStart + 20s)), Names{});
  EXPECT_EQ(log.stats().logs, 0u);
  log.append(kRoom, frame_of("m2"), {}, true, kStart + 20s);
  EXPECT_EQ(names(log.since(kRoom, {old, 0}, kStart + 20s)), Names{"m2"});
}

TEST(DeliveryLog, logs_nothing_when_off_or_for_a_frame_above_the_budget) {
  DeliveryLog off({0, 3600s, 1 << 20}, kEpoch);
  EXPECT_TRUE(off.append(kRoom, frame_of("m1"), {who('a'), mid(1)}, true, kStart).empty());
  EXPECT_EQ(off.recall({who('a'), mid(1)}, kStart), std::nullopt);

  DeliveryLog small({1000, 3600s, 1000}, kEpoch);
  small.append(kRoom, frame_of("m1"), {}, true, kStart);
  EXPECT_TRUE(small.append(kRoom, frame_of("big", 2000), {}, true, kStart).empty());
  // What was held before stays.
  EXPECT_EQ(names(small.since(kRoom, {}, kStart)), Names{"m1"});
}

TEST(DeliveryLog, a_busy_log_trimmed_by_count_keeps_its_bookkeeping_bounded) {
  DeliveryLog log({3, 3600s, 1 << 24}, kEpoch);
  for (int i = 0; i < 10000; ++i) {
    std::string name = "m";
    name += std::to_string(i);
    log.append(kRoom, frame_of(name), {}, true, kStart);
  }
  EXPECT_EQ(names(log.since(kRoom, {}, kStart)), (Names{"m9997", "m9998", "m9999"}));
  // The budget counts only what is held, however many were trimmed.
  const std::size_t entry = 40 + kLogEntryCost + kRoom.bytes.size();
  EXPECT_EQ(log.stats().bytes, 3 * entry);
}

TEST(DeliveryLog, remembers_a_bounded_number_of_proven_inboxes) {
  DeliveryLog log({}, kEpoch);
  EXPECT_FALSE(log.inbox_logged(who('r')));
  EXPECT_TRUE(log.inbox_proven(who('r')));
  EXPECT_TRUE(log.inbox_logged(who('r')));
  for (std::size_t i = 1; i < kMaxLoggedInboxes; ++i) {
    Identity id{};
    for (std::size_t b = 0; b < sizeof i; ++b) id[b] = static_cast<std::uint8_t>(i >> (8 * b));
    ASSERT_TRUE(log.inbox_proven(id));
  }
  // Full: a newcomer's messages are not logged, those already remembered still are.
  EXPECT_FALSE(log.inbox_proven(who('s')));
  EXPECT_FALSE(log.inbox_logged(who('s')));
  EXPECT_TRUE(log.inbox_proven(who('r')));
}

// A direct message as the relay routes it, from a sender whose identity is all twos.
SharedFrame dm_to(const Identity& inbox, std::string_view text) {
  brisel::Frame f;
  f.frame_type = static_cast<std::uint8_t>(brisel::FrameType::Dm);
  f.flags = brisel::kDmFlags;
  f.payload.assign(inbox.begin(), inbox.end());
  f.payload.resize(brisel::kDmHeaderLen, 2);
  f.payload.insert(f.payload.end(), text.begin(), text.end());
  return make_shared_frame(f.encode());
}

TEST(DeliveryLog, with_a_store_proven_inboxes_take_its_positions_and_channels_stay_in_memory) {
  const auto path =
      std::filesystem::temp_directory_path() / ("delivery-log-store-" + std::to_string(::getpid()));
  std::filesystem::remove(path);
  InboxStoreLimits bounds;
  bounds.inbox_bytes = 4096;
  const auto wall = WallClock::time_point{} + std::chrono::seconds(1'800'000'000);
  auto store = InboxStore::open(path.string(), bounds, 0x570E, wall);
  ASSERT_TRUE(store) << store.error().message;
  DeliveryLog log(LogLimits{}, kEpoch);
  std::vector<std::string> reports;
  log.attach_store(
      std::move(*store), [&] { return wall; }, [&](const std::string& why) { reports.push_back(why); });
  Identity owner{};
  owner.fill(1);
  Identity stranger{};
  stranger.fill(2);
  ASSERT_TRUE(log.inbox_proven(owner));
  EXPECT_TRUE(log.inbox_logged(owner));
  EXPECT_FALSE(log.inbox_logged(stranger));

  const LogPosition in_channel = log.append(LogKey::channel(bytes("room")), frame_of("c"), {}, true, kStart);
  EXPECT_EQ(in_channel.epoch, kEpoch);
  const LogPosition first =
      log.append(LogKey::inbox(owner), dm_to(owner, "one"), {stranger, mid(1)}, true, kStart);
  EXPECT_EQ(first.epoch, 0x570Eu);
  // Larger than the store lets an inbox hold: routed without a position, and no failure.
  EXPECT_TRUE(
      log.append(LogKey::inbox(owner), dm_to(owner, std::string(5000, 'x')), {}, true, kStart).empty());
  const LogPosition second = log.append(LogKey::inbox(owner), dm_to(owner, "two"), {}, true, kStart);
  EXPECT_GT(second.sequence, first.sequence);
  // The id is its writer's: the same id from another writer is another message.
  EXPECT_EQ(log.recall_dm({stranger, mid(1)}, owner, kStart), first);
  EXPECT_FALSE(log.recall_dm({owner, mid(1)}, owner, kStart));
  // A channel message under the same id is not a resend of the direct message.
  EXPECT_FALSE(log.recall({stranger, mid(1)}, kStart));

  // A position of the memory log's epoch names another log: everything comes.
  const auto all = log.since(LogKey::inbox(owner), brisel::ReplaySince{{kEpoch, second.sequence}, 0}, kStart);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].position, first);
  EXPECT_EQ(all[0].id, mid(1));
  EXPECT_EQ(all[1].position, second);
  EXPECT_TRUE(log.since(LogKey::inbox(owner), brisel::ReplaySince{second, 0}, kStart).empty());
  EXPECT_EQ(names(log.since(LogKey::channel(bytes("room")), brisel::ReplaySince{}, kStart)),
            std::vector<std::string>{"c"});
  EXPECT_TRUE(reports.empty());
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace kelvor_relay
