// Acknowledged sends, positions and replay, against a real relay on loopback: what clients
// that ask for delivery records get, and that clients which never ask see today's bytes.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "brisel/delivery.hpp"
#include "brisel/message_signature.hpp"
#include "kelvor_relay/relay.hpp"
#include "proof_support.hpp"
#include "test_support.hpp"

namespace kelvor_relay {
namespace {

using namespace kelvor_relay::testing;
using brisel::AckStatus;
using brisel::LogPosition;
using brisel::MessageId;
using brisel::ReplaySince;

using Lines = std::vector<std::string>;

MessageId mid(std::uint8_t v) {
  MessageId id{};
  id.fill(v);
  return id;
}

// A client speaking frames on a bare socket, so the test sees every byte the relay sends.
class WireClient {
 public:
  explicit WireClient(std::uint16_t port) : socket_(port) {
    auto challenge = socket_.read_any_frame();
    if (challenge) nonce_ = brisel::read_challenge(challenge->payload);
  }

  bool send(const Frame& f) { return socket_.send(f); }
  bool send(const brisel::DeliveryRecord& r) { return socket_.send(brisel::delivery_frame(r)); }
  bool prove(const TestKey& key) { return nonce_ && send(brisel::proof_frame(key.proof(*nonce_))); }

  // hello says the delivery hello and gives the epoch the relay answers with.
  std::optional<std::uint64_t> hello() {
    if (!send(brisel::DeliveryHello{})) return std::nullopt;
    auto f = socket_.read_frame();
    if (!f) return std::nullopt;
    const auto read = brisel::read_delivery(f->payload);
    if (!f->is(brisel::FrameType::Reserved6) || read.kind != brisel::DeliveryPayload::Record)
      return std::nullopt;
    const auto* h = std::get_if<brisel::DeliveryHello>(&read.record);
    if (h == nullptr) return std::nullopt;
    return h->epoch;
  }

  // sync sends a marker to the own inbox and gives, as lines, everything that arrived before it.
  Lines sync(const Identity& own) {
    const std::string marker = "sync " + std::to_string(++syncs_);
    if (!send(brisel::dm_frame(own, own, bytes_of(marker)))) return {"send failed"};
    Lines out;
    for (;;) {
      auto f = socket_.read_frame();
      if (!f) {
        out.push_back("read failed: " + f.error().message);
        return out;
      }
      if (is_marker(*f, marker)) return out;
      const std::string line = describe(*f);
      if (!line.empty()) out.push_back(line);
    }
  }

  // frames: every frame before the marker, exactly as received.
  std::vector<Frame> frames_until_sync(const Identity& own) {
    const std::string marker = "sync " + std::to_string(++syncs_);
    std::vector<Frame> out;
    if (!send(brisel::dm_frame(own, own, bytes_of(marker)))) return out;
    for (;;) {
      auto f = socket_.read_frame();
      if (!f || is_marker(*f, marker)) return out;
      out.push_back(*f);
    }
  }

  // last_position: the position of the last "at" record read.
  [[nodiscard]] LogPosition last_position() const { return last_at_; }

 private:
  static bool is_marker(const Frame& f, std::string_view marker) {
    const std::string body(f.payload.begin(), f.payload.end());
    return f.is(brisel::FrameType::Dm) && body.size() >= 2 * brisel::kIdentityLen &&
           body.substr(2 * brisel::kIdentityLen) == marker;
  }
  // describe: one line per frame; markers of other syncs (in a replayed inbox) are "dm sync".
  std::string describe(const Frame& f) {
    const std::string body(f.payload.begin(), f.payload.end());
    switch (static_cast<brisel::FrameType>(f.frame_type)) {
      case brisel::FrameType::Msg: {
        const auto zero = body.find('\0');
        return "msg " + body.substr(0, zero) + ":" + body.substr(zero + 1);
      }
      case brisel::FrameType::Dm: {
        const std::string text = body.substr(2 * brisel::kIdentityLen);
        return text.starts_with("sync ") ? "dm sync" : "dm " + text;
      }
      case brisel::FrameType::Reserved6: break;
      default: return "";  // pings and keys are not what these tests look at
    }
    const auto signature = brisel::read_signature(f.payload);
    if (signature.kind == brisel::SignaturePayload::Record) {
      const auto* clear = std::get_if<brisel::MessageSignature>(&signature.record);
      return clear != nullptr ? "sig " + std::to_string(clear->writer[0]) : "sig sealed";
    }
    const auto read = brisel::read_delivery(f.payload);
    if (read.kind != brisel::DeliveryPayload::Record) return "type 6 other";
    if (const auto* ack = std::get_if<brisel::SendAck>(&read.record)) {
      if (ack->status == AckStatus::Refused)
        return "ack " + std::to_string(ack->id[0]) + " refused " + ack->reason;
      return "ack " + std::to_string(ack->id[0]) + " #" + std::to_string(ack->position.sequence);
    }
    if (const auto* at = std::get_if<brisel::DeliveredAt>(&read.record)) {
      last_at_ = at->position;
      return "at #" + std::to_string(at->position.sequence) + (at->earlier ? " earlier" : "");
    }
    if (const auto* done = std::get_if<brisel::ReplayDone>(&read.record))
      return "done " + std::to_string(done->count);
    return "type 6 record";
  }

  RawSocket socket_;
  std::optional<brisel::ChallengeNonce> nonce_;
  // Counted across clients: a replayed inbox may hold another client's marker.
  static inline int syncs_ = 0;
  LogPosition last_at_;
};

class RelayDeliveryTest : public ::testing::Test {
 protected:
  void start(Options options = {}, std::uint16_t port = 0) {
    options.host = "127.0.0.1";
    options.tcp_port = port;
    options.tarn_port = std::nullopt;
    options.threads = 2;
    auto relay = Relay::start(options, std::make_shared<spdlog::logger>("delivery-test", log_));
    ASSERT_TRUE(relay) << relay.error().message;
    relay_ = std::move(*relay);
  }
  void TearDown() override {
    if (relay_) relay_->stop();
  }
  std::uint16_t port() const { return relay_->tcp_port(); }

  // client connects and listens to its own inbox (for syncs) and the given channel.
  std::unique_ptr<WireClient> client(const Identity& own, std::string_view channel = "room") {
    auto c = std::make_unique<WireClient>(port());
    EXPECT_TRUE(c->send(brisel::subscribe_inbox_frame(own)));
    if (!channel.empty()) {
      EXPECT_TRUE(c->send(brisel::subscribe_channel_frame(channel)));
    }
    return c;
  }
  // say sends a channel message to room, tagged with id when it is given.
  static void say(WireClient& c, std::string_view body, std::optional<std::uint8_t> id = std::nullopt) {
    if (id) {
      ASSERT_TRUE(c.send(brisel::MessageTag{mid(*id)}));
    }
    ASSERT_TRUE(c.send(brisel::msg_frame("room", bytes_of(body))));
  }

  std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();
  std::unique_ptr<Relay> relay_;
  const Identity writer_ = id_of(0xA1);
  const Identity reader_ = id_of(0xB2);
  const Identity plain_ = id_of(0xC3);
};

TEST_F(RelayDeliveryTest, clients_that_never_ask_see_the_frames_of_today) {
  start();
  auto plain = client(plain_);
  auto asking = client(reader_);
  auto writer = client(writer_);
  ASSERT_TRUE(asking->hello());
  ASSERT_TRUE(writer->hello());
  EXPECT_EQ(plain->sync(plain_), Lines{});
  EXPECT_EQ(asking->sync(reader_), Lines{});

  say(*writer, "one", 1);
  EXPECT_EQ(writer->sync(writer_), Lines{"ack 1 #1"});
  // Exactly the frame the writer sent, and nothing else.
  const std::vector<Frame> seen = plain->frames_until_sync(plain_);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].encode(), brisel::msg_frame("room", bytes_of("one")).encode());
  EXPECT_EQ(asking->sync(reader_), (Lines{"at #1", "msg room:one"}));

  // A writer that never tags is never acknowledged.
  say(*plain, "two");
  EXPECT_EQ(plain->sync(plain_), Lines{});
  EXPECT_EQ(asking->sync(reader_), (Lines{"at #2", "msg room:two"}));
}

TEST_F(RelayDeliveryTest, a_resend_is_acknowledged_again_and_not_routed_twice) {
  start();
  auto reader = client(reader_);
  auto writer = client(writer_);
  ASSERT_TRUE(reader->hello());
  ASSERT_TRUE(writer->hello());
  EXPECT_EQ(reader->sync(reader_), Lines{});

  say(*writer, "one", 1);
  say(*writer, "one", 1);  // as after a lost acknowledgement
  say(*writer, "two", 2);
  EXPECT_EQ(writer->sync(writer_), (Lines{"ack 1 #1", "ack 1 #1", "ack 2 #2"}));
  EXPECT_EQ(reader->sync(reader_), (Lines{"at #1", "msg room:one", "at #2", "msg room:two"}));

  // From another connection of the same writer, as after a reconnect.
  writer.reset();
  auto again = client(writer_);
  ASSERT_TRUE(again->hello());
  say(*again, "one", 1);
  EXPECT_EQ(again->sync(writer_), Lines{"ack 1 #1"});
  EXPECT_EQ(reader->sync(reader_), Lines{});
}

TEST_F(RelayDeliveryTest, replays_what_a_returning_or_new_client_asks_for_then_goes_live) {
  Options options;
  options.history.messages = 3;
  start(options);
  auto writer = client(writer_);
  auto first = client(reader_);
  ASSERT_TRUE(first->hello());
  const auto epoch = writer->hello();
  ASSERT_TRUE(epoch);
  EXPECT_EQ(first->sync(reader_), Lines{});
  say(*writer, "m1");
  EXPECT_EQ(writer->sync(writer_), Lines{});  // routed before the reader looks
  EXPECT_EQ(first->sync(reader_), (Lines{"at #1", "msg room:m1"}));
  const LogPosition held = first->last_position();
  EXPECT_EQ(held, (LogPosition{*epoch, 1}));
  first.reset();
  for (const char* m : {"m2", "m3"}) say(*writer, m);
  EXPECT_EQ(writer->sync(writer_), Lines{});

  struct Row {
    const char* name;
    ReplaySince since;
    Lines expected;
  };
  const std::vector<Row> rows = {
      {"after the position held",
       {held, 0},
       {"at #2 earlier", "msg room:m2", "at #3 earlier", "msg room:m3", "done 2"}},
      {"last one on join", {{}, 1}, {"at #3 earlier", "msg room:m3", "done 1"}},
      {"a position of another epoch",
       {{*epoch + 1, 3}, 0},
       {"at #1 earlier", "msg room:m1", "at #2 earlier", "msg room:m2", "at #3 earlier", "msg room:m3",
        "done 3"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto back = std::make_unique<WireClient>(port());
    ASSERT_TRUE(back->hello());
    ASSERT_TRUE(back->send(brisel::subscribe_inbox_frame(reader_)));
    ASSERT_TRUE(back->send(row.since));
    ASSERT_TRUE(back->send(brisel::subscribe_channel_frame("room")));
    EXPECT_EQ(back->sync(reader_), row.expected);
    // Asking again on a subscription already held replays nothing.
    ASSERT_TRUE(back->send(row.since));
    ASSERT_TRUE(back->send(brisel::subscribe_channel_frame("room")));
    EXPECT_EQ(back->sync(reader_), Lines{"done 0"});
  }

  // Live after the replay; the log keeps the last three (--history 3).
  auto live = std::make_unique<WireClient>(port());
  ASSERT_TRUE(live->hello());
  ASSERT_TRUE(live->send(brisel::subscribe_inbox_frame(reader_)));
  ASSERT_TRUE(live->send(ReplaySince{}));
  ASSERT_TRUE(live->send(brisel::subscribe_channel_frame("room")));
  EXPECT_EQ(live->sync(reader_), (Lines{"at #1 earlier", "msg room:m1", "at #2 earlier", "msg room:m2",
                                        "at #3 earlier", "msg room:m3", "done 3"}));
  say(*writer, "m4");
  EXPECT_EQ(writer->sync(writer_), Lines{});
  EXPECT_EQ(live->sync(reader_), (Lines{"at #4", "msg room:m4"}));
  ASSERT_TRUE(live->send(ReplaySince{}));
  ASSERT_TRUE(live->send(brisel::subscribe_channel_frame("hall")));
  ASSERT_TRUE(live->send(ReplaySince{}));
  ASSERT_TRUE(live->send(brisel::subscribe_channel_frame("room2")));
  EXPECT_EQ(live->sync(reader_), (Lines{"done 0", "done 0"}));
  auto late = client(plain_, "");
  ASSERT_TRUE(late->send(ReplaySince{}));
  ASSERT_TRUE(late->send(brisel::subscribe_channel_frame("room")));
  EXPECT_EQ(late->sync(plain_), (Lines{"at #2 earlier", "msg room:m2", "at #3 earlier", "msg room:m3",
                                       "at #4 earlier", "msg room:m4", "done 3"}));
}

TEST_F(RelayDeliveryTest, a_restart_on_the_same_port_starts_another_epoch) {
  start();
  const std::uint16_t same = port();
  auto writer = client(writer_);
  const auto before = writer->hello();
  ASSERT_TRUE(before);
  say(*writer, "lost", 1);
  EXPECT_EQ(writer->sync(writer_), Lines{"ack 1 #1"});
  writer.reset();
  relay_->stop();
  relay_.reset();

  start({}, same);
  ASSERT_EQ(port(), same);
  auto reader = std::make_unique<WireClient>(port());
  const auto after = reader->hello();
  ASSERT_TRUE(after);
  EXPECT_NE(*after, *before);
  ASSERT_TRUE(reader->send(brisel::subscribe_inbox_frame(reader_)));
  ASSERT_TRUE(reader->send(ReplaySince{{*before, 1}, 0}));
  ASSERT_TRUE(reader->send(brisel::subscribe_channel_frame("room")));
  // What the old relay held is gone with it.
  EXPECT_EQ(reader->sync(reader_), Lines{"done 0"});

  auto back = client(writer_);
  ASSERT_TRUE(back->hello());
  // The same id is a new message to the new relay: the old one never got to route it twice.
  say(*back, "lost", 1);
  EXPECT_EQ(back->sync(writer_), Lines{"ack 1 #1"});
  reader.reset();
  auto resumed = std::make_unique<WireClient>(port());
  ASSERT_TRUE(resumed->hello());
  ASSERT_TRUE(resumed->send(brisel::subscribe_inbox_frame(reader_)));
  ASSERT_TRUE(resumed->send(ReplaySince{{*before, 1}, 0}));
  ASSERT_TRUE(resumed->send(brisel::subscribe_channel_frame("room")));
  EXPECT_EQ(resumed->sync(reader_), (Lines{"at #1 earlier", "msg room:lost", "done 1"}));
}

TEST_F(RelayDeliveryTest, an_inbox_is_replayed_only_to_the_connection_that_proved_it) {
  start();
  const TestKey key(7);
  ASSERT_TRUE(key.ok());
  const Identity owner = key.identity();
  {
    // The owner proves itself once, so its inbox is logged from then on.
    WireClient first(port());
    ASSERT_TRUE(first.prove(key));
    ASSERT_TRUE(first.send(brisel::subscribe_inbox_frame(owner)));
    EXPECT_EQ(first.sync(owner), Lines{});
  }
  auto writer = client(writer_, "");
  ASSERT_TRUE(writer->hello());
  ASSERT_TRUE(writer->send(brisel::MessageTag{mid(9)}));
  ASSERT_TRUE(writer->send(brisel::dm_frame(owner, writer_, bytes_of("secret"))));
  // Position 1 went to the owner's own sync, kept in its inbox like any message to it.
  EXPECT_EQ(writer->sync(writer_), Lines{"ack 9 #2"});

  // A stranger asks for the owner's inbox while the owner is away: the inbox is held for the
  // owner's return, so nothing is replayed and nothing comes live either.
  WireClient stranger(port());
  ASSERT_TRUE(stranger.hello());
  ASSERT_TRUE(stranger.send(ReplaySince{}));
  ASSERT_TRUE(stranger.send(brisel::subscribe_inbox_frame(owner)));
  ASSERT_TRUE(stranger.send(brisel::subscribe_inbox_frame(plain_)));
  EXPECT_EQ(stranger.sync(plain_), (Lines{"done 0"}));

  WireClient owner_back(port());
  ASSERT_TRUE(owner_back.hello());
  ASSERT_TRUE(owner_back.prove(key));
  ASSERT_TRUE(owner_back.send(ReplaySince{}));
  ASSERT_TRUE(owner_back.send(brisel::subscribe_inbox_frame(owner)));
  EXPECT_EQ(owner_back.sync(owner),
            (Lines{"at #1 earlier", "dm sync", "at #2 earlier", "dm secret", "done 2", "at #3"}));
}

TEST_F(RelayDeliveryTest, an_inbox_store_keeps_direct_messages_for_a_proven_identity_across_a_restart) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("relay-inbox-store-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  Options options;
  options.inbox_store.path = (dir / "inbox.db").string();
  start(options);
  const std::uint16_t same = port();
  const TestKey key(7);
  ASSERT_TRUE(key.ok());
  const Identity owner = key.identity();
  {
    WireClient first(port());
    ASSERT_TRUE(first.prove(key));
    ASSERT_TRUE(first.send(brisel::subscribe_inbox_frame(owner)));
    EXPECT_EQ(first.sync(owner), Lines{});
  }
  {
    auto writer = client(writer_, "");
    ASSERT_TRUE(writer->hello());
    for (const std::uint8_t id : {1, 2}) {
      ASSERT_TRUE(writer->send(brisel::MessageTag{mid(id)}));
      ASSERT_TRUE(writer->send(brisel::dm_frame(owner, writer_, bytes_of("m" + std::to_string(id)))));
    }
    EXPECT_EQ(writer->sync(writer_), (Lines{"ack 1 #2", "ack 2 #3"}));
  }
  relay_->stop();
  relay_.reset();

  start(options, same);
  ASSERT_EQ(port(), same);
  const auto kept = relay_->stats().inbox_store;
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->inboxes, 1u);
  EXPECT_EQ(kept->messages, 3u);
  // A resend whose acknowledgement went missing before the restart is still recognised.
  auto writer = client(writer_, "");
  ASSERT_TRUE(writer->hello());
  ASSERT_TRUE(writer->send(brisel::MessageTag{mid(2)}));
  ASSERT_TRUE(writer->send(brisel::dm_frame(owner, writer_, bytes_of("m2"))));
  EXPECT_EQ(writer->sync(writer_), Lines{"ack 2 #3"});

  WireClient stranger(port());
  ASSERT_TRUE(stranger.hello());
  ASSERT_TRUE(stranger.send(ReplaySince{}));
  ASSERT_TRUE(stranger.send(brisel::subscribe_inbox_frame(owner)));
  ASSERT_TRUE(stranger.send(brisel::subscribe_inbox_frame(plain_)));
  EXPECT_EQ(stranger.sync(plain_), Lines{"done 0"});

  LogPosition held;
  {
    WireClient owner_back(port());
    ASSERT_TRUE(owner_back.hello());
    ASSERT_TRUE(owner_back.prove(key));
    ASSERT_TRUE(owner_back.send(ReplaySince{}));
    ASSERT_TRUE(owner_back.send(brisel::subscribe_inbox_frame(owner)));
    EXPECT_EQ(owner_back.sync(owner), (Lines{"at #1 earlier", "dm sync", "at #2 earlier", "dm m1",
                                             "at #3 earlier", "dm m2", "done 3", "at #4"}));
    held = owner_back.last_position();
  }
  // Resuming from the last position held gets nothing twice.
  WireClient again(port());
  ASSERT_TRUE(again.hello());
  ASSERT_TRUE(again.prove(key));
  ASSERT_TRUE(again.send(ReplaySince{held, 0}));
  ASSERT_TRUE(again.send(brisel::subscribe_inbox_frame(owner)));
  EXPECT_EQ(again.sync(owner), (Lines{"done 0", "at #5"}));
  relay_->stop();
  relay_.reset();
  std::filesystem::remove_all(dir);
}

TEST_F(RelayDeliveryTest, an_inbox_store_keeps_the_newest_within_its_budget) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("relay-store-budget-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  Options options;
  options.inbox_store.path = (dir / "inbox.db").string();
  // Each message below is a 400-byte frame: the inbox holds two of them.
  options.inbox_store.limits.inbox_bytes = 1024;
  start(options);
  const TestKey key(7);
  ASSERT_TRUE(key.ok());
  const Identity owner = key.identity();
  {
    WireClient first(port());
    ASSERT_TRUE(first.prove(key));
    ASSERT_TRUE(first.send(brisel::subscribe_inbox_frame(owner)));
    EXPECT_EQ(first.sync(owner), Lines{});
  }
  auto writer = client(writer_, "");
  for (int i = 1; i <= 5; ++i) {
    std::string text = "m" + std::to_string(i);
    text.resize(400 - brisel::kFrameOverhead - brisel::kDmHeaderLen, '.');
    ASSERT_TRUE(writer->send(brisel::dm_frame(owner, writer_, bytes_of(text))));
  }
  EXPECT_EQ(writer->sync(writer_), Lines{});
  const auto kept = relay_->stats().inbox_store;
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->messages, 2u);
  EXPECT_LE(kept->bytes, 1024u);

  WireClient owner_back(port());
  ASSERT_TRUE(owner_back.hello());
  ASSERT_TRUE(owner_back.prove(key));
  ASSERT_TRUE(owner_back.send(ReplaySince{}));
  ASSERT_TRUE(owner_back.send(brisel::subscribe_inbox_frame(owner)));
  const Lines got = owner_back.sync(owner);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_TRUE(got[1].starts_with("dm m4.")) << got[1];
  EXPECT_TRUE(got[3].starts_with("dm m5.")) << got[3];
  EXPECT_EQ(got[4], "done 2");
  relay_->stop();
  relay_.reset();
  std::filesystem::remove_all(dir);
}

TEST_F(RelayDeliveryTest, an_unusable_inbox_store_is_left_alone_and_the_relay_runs_in_memory) {
  const auto dir = std::filesystem::temp_directory_path() / ("relay-bad-store-" + std::to_string(::getpid()));
  const auto path = dir / "inbox.db";
  struct Row {
    const char* name;
    void (*make)(const std::filesystem::path& dir, const std::filesystem::path& path);
  };
  const Row rows[] = {
      {"not a database",
       [](const auto&, const auto& path) { std::ofstream(path) << std::string(8192, 'x'); }},
      {"a symbolic link",
       [](const auto& dir, const auto& path) {
         std::ofstream(dir / "elsewhere") << "kept";
         std::filesystem::create_symlink(dir / "elsewhere", path);
       }},
      {"a directory", [](const auto&, const auto& path) { std::filesystem::create_directory(path); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    row.make(dir, path);
    const auto listing = [&] {
      std::string out;
      for (const auto& e : std::filesystem::directory_iterator(dir)) {
        out += e.path().filename().string() + ";";
        if (e.is_regular_file()) {
          std::ifstream in(e.path(), std::ios::binary);
          out += std::string(std::istreambuf_iterator<char>(in), {}) + ";";
        }
      }
      return out;
    };
    const std::string before = listing();
    Options options;
    options.inbox_store.path = path.string();
    log_ = std::make_shared<LogCapture>();
    start(options);
    EXPECT_TRUE(log_->wait_for({"inbox store", "kept in memory only"})) << log_->all();
    EXPECT_FALSE(relay_->stats().inbox_store);
    // Direct messages still go, and the file is as it was.
    auto reader = client(reader_, "");
    ASSERT_TRUE(reader->hello());
    auto writer = client(writer_, "");
    ASSERT_TRUE(writer->hello());
    ASSERT_TRUE(writer->send(brisel::dm_frame(reader_, writer_, bytes_of("hi"))));
    // The writer's own round trip first: the two connections' frames are routed side by side.
    (void)writer->sync(writer_);
    EXPECT_EQ(reader->sync(reader_), Lines{"dm hi"});
    relay_->stop();
    relay_.reset();
    EXPECT_EQ(listing(), before);
  }
  std::filesystem::remove_all(dir);
}

TEST_F(RelayDeliveryTest, a_refused_direct_message_is_acknowledged_as_refused) {
  Options options;
  options.proofs.policy = ProofPolicy::Required;
  start(options);
  const TestKey key(5);
  WireClient writer(port());
  ASSERT_TRUE(writer.prove(key));
  ASSERT_TRUE(writer.hello());
  ASSERT_TRUE(writer.send(brisel::subscribe_inbox_frame(key.identity())));
  // In another's name: refused, and the writer hears why.
  ASSERT_TRUE(writer.send(brisel::MessageTag{mid(3)}));
  ASSERT_TRUE(writer.send(brisel::dm_frame(reader_, writer_, bytes_of("forged"))));
  ASSERT_TRUE(writer.send(brisel::MessageTag{mid(4)}));
  ASSERT_TRUE(writer.send(brisel::dm_frame(reader_, key.identity(), bytes_of("fine"))));
  // The reader never proved itself here: its inbox keeps only the id (position 1); the
  // writer's own inbox is kept, so its sync arrives with a position.
  EXPECT_EQ(writer.sync(key.identity()), (Lines{"ack 3 refused dm_wrong_sender", "ack 4 #1", "at #2"}));
}

TEST_F(RelayDeliveryTest, a_tagged_frame_too_large_for_tarn_is_refused_and_its_tag_goes_with_it) {
  Options options;
  options.host = "127.0.0.1";
  options.tcp_port = 0;
  options.tarn_port = 0;  // served: every message must fit one Tarn record
  options.tarn.identity_pool = 1;
  auto relay = Relay::start(options, std::make_shared<spdlog::logger>("delivery-test", log_));
  ASSERT_TRUE(relay) << relay.error().message;
  relay_ = std::move(*relay);
  auto w = client(writer_, "");
  ASSERT_TRUE(w->hello());
  say(*w, std::string(brisel::kMaxRecordFrameLen, 'x'), 7);
  say(*w, "small", 8);
  // The refusal answers the tag sent with the large frame; the next message keeps its own.
  EXPECT_EQ(w->sync(writer_), (Lines{"ack 7 refused too_large", "ack 8 #1"}));
}

TEST_F(RelayDeliveryTest, a_replay_counts_its_records_against_the_send_queue) {
  // Each replayed message brings a new record, about 100 bytes and the queue's entry cost:
  // a queue of 4096 bytes takes some 25 of them at once.
  struct Row {
    const char* name;
    std::size_t history;
    bool closed;
  };
  const Row rows[] = {{"a replay that fits", 10, false}, {"a replay that does not", 100, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Options options;
    options.limits.max_frame_payload = 128;
    options.limits.max_send_queue = 4096;
    options.history.messages = row.history;
    start(options);
    auto writer = client(writer_, "");
    for (int i = 0; i < 100; ++i) say(*writer, "m");
    EXPECT_EQ(writer->sync(writer_), Lines{});
    auto reader = std::make_unique<WireClient>(port());
    ASSERT_TRUE(reader->send(brisel::subscribe_inbox_frame(reader_)));
    ASSERT_TRUE(reader->send(ReplaySince{}));
    ASSERT_TRUE(reader->send(brisel::subscribe_channel_frame("room")));
    if (row.closed) {
      EXPECT_TRUE(log_->wait_for({"send queue full"}));
    } else {
      const Lines got = reader->sync(reader_);
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.back(), "done 10");
    }
    relay_->stop();
    relay_.reset();
  }
}

// A signature goes to the recipients of the writer's next message, right before it and its
// position, live and from the log, and never to a client that did not say the hello.
TEST_F(RelayDeliveryTest, carries_signatures_right_before_their_message) {
  for (const bool logged : {true, false}) {
    SCOPED_TRACE(logged ? "with the log" : "with the log off");
    Options options;
    if (!logged) options.history.messages = 0;
    start(options);
    auto plain = client(plain_);
    auto reader = client(reader_);
    auto writer = client(writer_);
    ASSERT_TRUE(reader->hello());
    ASSERT_TRUE(writer->hello());
    EXPECT_EQ(reader->sync(reader_), Lines{});
    const brisel::MessageSignature signature{.writer = writer_, .id = std::nullopt, .signature = {}};
    ASSERT_TRUE(writer->send(brisel::signature_frame(signature)));
    ASSERT_TRUE(writer->send(brisel::subscribe_channel_frame("hall")));  // not a message: waits
    say(*writer, "one");
    say(*writer, "two");  // unsigned: the signature went with the first
    ASSERT_TRUE(writer->send(brisel::signature_frame(signature)));
    ASSERT_TRUE(writer->send(brisel::dm_frame(reader_, writer_, bytes_of("three"))));
    EXPECT_EQ(writer->sync(writer_), Lines{});
    if (logged) {
      EXPECT_EQ(reader->sync(reader_), (Lines{"sig 161", "at #1", "msg room:one", "at #2", "msg room:two",
                                              "sig 161", "dm three"}));
    } else {
      EXPECT_EQ(reader->sync(reader_), (Lines{"sig 161", "msg room:one", "msg room:two", "sig 161", "dm three"}));
    }
    const std::vector<Frame> seen = plain->frames_until_sync(plain_);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].encode(), brisel::msg_frame("room", bytes_of("one")).encode());
    if (logged) {
      auto back = std::make_unique<WireClient>(port());
      ASSERT_TRUE(back->hello());
      ASSERT_TRUE(back->send(brisel::subscribe_inbox_frame(plain_)));
      ASSERT_TRUE(back->send(ReplaySince{}));
      ASSERT_TRUE(back->send(brisel::subscribe_channel_frame("room")));
      EXPECT_EQ(back->sync(plain_),
                (Lines{"sig 161", "at #1 earlier", "msg room:one", "at #2 earlier", "msg room:two", "done 2"}));
    }
    relay_->stop();
    relay_.reset();
  }
}

TEST_F(RelayDeliveryTest, with_the_log_off_sends_are_acknowledged_without_positions) {
  Options options;
  options.history.messages = 0;
  start(options);
  auto reader = client(reader_);
  auto writer = client(writer_);
  EXPECT_EQ(writer->hello(), std::optional<std::uint64_t>(0));
  ASSERT_TRUE(reader->hello());
  say(*writer, "one", 1);
  EXPECT_EQ(writer->sync(writer_), Lines{"ack 1 #0"});
  EXPECT_EQ(reader->sync(reader_), Lines{"msg room:one"});
  EXPECT_FALSE(relay_->stats().history.has_value());
}

}  // namespace
}  // namespace kelvor_relay
