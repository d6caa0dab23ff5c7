#include "kelvor_relay/admission.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelvor_relay {
namespace {

using namespace std::chrono_literals;
using TimePoint = HandshakeAdmission::TimePoint;

Source at(std::string_view text) {
  return source_of(asio::ip::make_address(text));
}

TEST(Admission, sources_count_by_address_and_by_network) {
  struct Row {
    const char* peer;
    const char* address;
    const char* prefix;
  };
  const Row rows[] = {
      {"192.0.2.77", "192.0.2.77", "192.0.2.0/24"},
      {"127.3.200.9", "127.3.200.9", "127.3.200.0/24"},
      // A dual-stack listener sees IPv4 peers as mapped addresses; they count as IPv4.
      {"::ffff:192.0.2.77", "192.0.2.77", "192.0.2.0/24"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::1", "2001:db8:1:3::/64"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.peer);
    const Source s = at(row.peer);
    EXPECT_EQ(s.address, row.address);
    EXPECT_EQ(s.prefix, row.prefix);
  }
}

TEST(Admission, connection_caps_bite_only_once_half_the_places_are_taken) {
  ConnectionAdmission places({.max_connections = 100, .per_address = 10, .per_prefix = 20});
  const Source nat = at("198.51.100.1");
  // Many users behind one address fill half the relay while it has room.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(places.admit(nat), ConnectionAdmission::Verdict::Admitted) << i;
  EXPECT_EQ(places.admit(nat), ConnectionAdmission::Verdict::AddressAtCap);
  // Its neighbours in the same /24 count against the network's cap.
  EXPECT_EQ(places.admit(at("198.51.100.2")), ConnectionAdmission::Verdict::PrefixAtCap);
  // Everyone else still gets in, up to the caps, until the relay is full.
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(places.admit(at("203.0.113.5")), ConnectionAdmission::Verdict::Admitted);
  EXPECT_EQ(places.admit(at("203.0.113.5")), ConnectionAdmission::Verdict::AddressAtCap);
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(places.admit(at("10.0." + std::to_string(i) + ".1")), ConnectionAdmission::Verdict::Admitted);
  }
  EXPECT_EQ(places.open(), 100u);
  EXPECT_EQ(places.admit(at("10.9.9.9")), ConnectionAdmission::Verdict::Full);
  // A place given back is free again; the refusals above counted nothing.
  places.release(at("10.0.0.1"));
  EXPECT_EQ(places.from_address("198.51.100.1"), 50u);
  EXPECT_EQ(places.admit(at("10.9.9.9")), ConnectionAdmission::Verdict::Admitted);
}

class HandshakeAdmissionTest : public ::testing::Test {
 protected:
  HandshakeLimits limits() {
    HandshakeLimits l;
    l.capacity = 4;
    l.per_address = 2;
    l.hello_timeout = 2000ms;
    l.silent_grace = 250ms;
    l.stall_after = 2000ms;
    return l;
  }
  HandshakeAdmission table{limits()};
  TimePoint t0{};
  std::uint64_t next_id = 1;

  HandshakeAdmission::Decision admit(std::string_view peer, TimePoint now) {
    return table.admit(next_id++, at(peer), now);
  }
};

TEST_F(HandshakeAdmissionTest, one_address_takes_every_place_while_there_is_room) {
  for (int i = 0; i < 4; ++i) {
    const auto d = admit("192.0.2.1", t0);
    ASSERT_TRUE(d.admitted) << i;
    EXPECT_FALSE(d.evicted);
  }
  EXPECT_EQ(table.from_address("192.0.2.1"), 4u);
  // Full of young handshakes: nothing may be given away yet, and the relay knows when.
  EXPECT_FALSE(table.has_place(t0 + 100ms));
  EXPECT_EQ(table.next_place(t0 + 100ms), t0 + 250ms);
  EXPECT_FALSE(admit("203.0.113.1", t0 + 100ms).admitted);
  table.end(2);
  EXPECT_TRUE(table.has_place(t0 + 100ms));
}

TEST_F(HandshakeAdmissionTest, a_full_table_gives_away_the_heaviest_networks_oldest_silent_place) {
  // 198.51.100.0/24 holds three places, 203.0.113.0/24 one; ids 1..4.
  ASSERT_TRUE(admit("198.51.100.1", t0).admitted);
  ASSERT_TRUE(admit("198.51.100.2", t0 + 10ms).admitted);
  ASSERT_TRUE(admit("198.51.100.3", t0 + 20ms).admitted);
  ASSERT_TRUE(admit("203.0.113.9", t0).admitted);
  table.spoke(1);  // a client that said hello is making progress and keeps its place

  const auto d = admit("192.0.2.50", t0 + 500ms);
  ASSERT_TRUE(d.admitted);
  EXPECT_EQ(d.evicted, 2u);
  EXPECT_EQ(table.from_prefix("198.51.100.0/24"), 2u);
  EXPECT_EQ(table.in_progress(), 4u);
  table.end(2);  // the evicted handshake ending later frees nothing a second time
  EXPECT_EQ(table.in_progress(), 4u);
}

TEST_F(HandshakeAdmissionTest, a_stalled_place_goes_only_from_heavier_networks_and_a_silent_one_to_anyone) {
  // ids 1..4; 10.0.1.0/24 holds two places, the others one each; all said hello and stalled.
  for (const char* peer : {"10.0.1.1", "10.0.1.2", "10.0.2.1", "10.0.3.1"})
    ASSERT_TRUE(admit(peer, t0).admitted);
  for (std::uint64_t id = 1; id <= 4; ++id) table.spoke(id);
  const TimePoint later = t0 + 3s;
  // From a network holding one: the heavier network's oldest, not an equal network's.
  const auto first = admit("10.0.2.7", later);  // id 5
  ASSERT_TRUE(first.admitted);
  EXPECT_EQ(first.evicted, 1u);
  table.spoke(5);
  // Now 10.0.2.0/24 is the heavier one; its place that has not stalled yet (5) stays.
  const auto second = admit("10.0.1.3", later);  // id 6
  ASSERT_TRUE(second.admitted);
  EXPECT_EQ(second.evicted, 3u);
  table.spoke(6);

  // Every network now holds one place or, for 10.0.1.0/24, two, one of them young. A silent
  // newcomer takes nobody's stalled place from a network no heavier than its own...
  table.end(2);
  ASSERT_TRUE(admit("10.0.4.1", later).admitted);  // id 7, never says hello
  // ...and its silent place is anyone's once the grace is over, even a network's as heavy.
  EXPECT_FALSE(admit("10.0.2.9", later + 100ms).admitted);
  const auto silent = admit("10.0.2.9", later + 300ms);  // id 9
  ASSERT_TRUE(silent.admitted);
  EXPECT_EQ(silent.evicted, 7u);
}

TEST_F(HandshakeAdmissionTest, an_address_at_its_cap_under_pressure_only_trades_its_own_stalled_places) {
  ASSERT_TRUE(admit("192.0.2.1", t0 + 1s).admitted);  // ids 1 and 2: at its cap of two
  ASSERT_TRUE(admit("192.0.2.1", t0 + 1s).admitted);
  ASSERT_TRUE(admit("192.0.2.9", t0).admitted);    // 3, a neighbour on the same network
  ASSERT_TRUE(admit("203.0.113.1", t0).admitted);  // 4
  for (std::uint64_t id = 1; id <= 4; ++id) table.spoke(id);
  // Its neighbour has stalled, but the address at its cap may only replace its own.
  EXPECT_FALSE(admit("192.0.2.1", t0 + 2500ms).admitted);
  // Anyone else takes from the heaviest network.
  const auto other = admit("198.51.100.7", t0 + 2500ms);  // id 6
  ASSERT_TRUE(other.admitted);
  EXPECT_EQ(other.evicted, 3u);
  table.spoke(6);
  // Once its own handshakes have stalled, it replaces the oldest of them.
  const auto own = admit("192.0.2.1", t0 + 3s);
  ASSERT_TRUE(own.admitted);
  EXPECT_EQ(own.evicted, 1u);
}

TEST_F(HandshakeAdmissionTest, silent_handshakes_run_out_of_time_and_speaking_ones_do_not) {
  ASSERT_TRUE(admit("192.0.2.1", t0).admitted);
  ASSERT_TRUE(admit("192.0.2.2", t0 + 500ms).admitted);
  ASSERT_TRUE(admit("192.0.2.3", t0 + 700ms).admitted);
  table.spoke(2);
  EXPECT_EQ(table.next_overdue(), t0 + 2000ms);
  EXPECT_TRUE(table.take_overdue(t0 + 1999ms).empty());
  EXPECT_EQ(table.take_overdue(t0 + 2000ms), std::vector<std::uint64_t>{1});
  EXPECT_EQ(table.next_overdue(), t0 + 2700ms);
  EXPECT_EQ(table.take_overdue(t0 + 10s), std::vector<std::uint64_t>{3});
  EXPECT_FALSE(table.next_overdue());
  EXPECT_EQ(table.in_progress(), 1u);
  EXPECT_EQ(table.from_address("192.0.2.1"), 0u);
}

TEST(NetworkKeyBudget, a_network_announces_its_burst_then_its_rate_and_others_are_untouched) {
  NetworkKeyBudget budget({.bytes_per_second = 1000, .burst = 5000, .max_networks = 2});
  const TimePoint t0{};
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(budget.try_spend("a", 1000, t0)) << i;
  EXPECT_FALSE(budget.try_spend("a", 1, t0));
  EXPECT_TRUE(budget.try_spend("b", 5000, t0));
  // Half a second gives half the rate back, never more than the burst.
  EXPECT_FALSE(budget.try_spend("a", 501, t0 + 500ms));
  EXPECT_TRUE(budget.try_spend("a", 500, t0 + 500ms));
  // A third network when two are tracked: those full again are let go first.
  EXPECT_TRUE(budget.try_spend("c", 100, t0 + 10s));
  EXPECT_LE(budget.networks(), 2u);

  struct Row {
    const char* remote;
    const char* prefix;
  };
  const Row rows[] = {
      {"192.0.2.7:4433", "192.0.2.0/24"},
      {"[2001:db8::1]:7780", "2001:db8::/64"},
      {"unknown peer", "unknown"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.remote);
    EXPECT_EQ(remote_source(row.remote).prefix, row.prefix);
  }
}

// A flood of silent connections from more networks than there are places, one every 50 ms,
// while a real client arrives and says hello at once: it always gets a place and keeps it.
TEST(HandshakeAdmissionFlood, a_real_client_gets_and_keeps_a_place_under_a_flood_from_many_networks) {
  HandshakeLimits limits;  // the relay's defaults
  HandshakeAdmission table(limits);
  const TimePoint t0{};
  std::uint64_t id = 0;
  std::uint64_t real = 0;
  TimePoint now = t0;
  for (int i = 0; i < 2000; ++i) {
    now = t0 + i * 5ms;
    for (std::uint64_t overdue : table.take_overdue(now)) ASSERT_NE(overdue, real);
    const std::string peer = "127." + std::to_string(1 + i % 97) + "." + std::to_string(i % 7) + ".9";
    if (table.has_place(now)) {
      const auto d = table.admit(++id, at(peer), now);
      if (d.evicted) {
        ASSERT_NE(*d.evicted, real);
      }
    }
    if (i % 400 == 399) {
      ASSERT_TRUE(table.has_place(now));
      const auto d = table.admit(++id, at("127.0.0.1"), now);
      ASSERT_TRUE(d.admitted) << i;
      table.spoke(id);
      real = id;
    }
    if (real != 0 && i % 400 == 99) {  // its handshake done half a second later
      ASSERT_EQ(table.from_address("127.0.0.1"), 1u) << i;
      table.end(real);
      real = 0;
    }
  }
  EXPECT_EQ(table.in_progress(), limits.capacity);
}

}  // namespace
}  // namespace kelvor_relay
