// LinkControl: which reports of a loss count, and how the worker's waits end. No thread
// waits here on a clock: every wait either has its reason already or a deadline passed.

#include "kelvor/link.hpp"

#include <gtest/gtest.h>

namespace kelvor {
namespace {

const SteadyTime kPast{};

TEST(Link, only_the_first_loss_of_the_current_connection_counts) {
  LinkControl link;
  link.hand_over(Handover{.generation = 1, .channels = {"kelvor"}});
  link.report_lost(0, "an older connection");  // replaced already: ignored
  link.report_lost(1, "reset by peer");
  link.report_lost(1, "a send failed too");  // the loss is known
  EXPECT_EQ(link.wait_lost(), "reset by peer");

  // The next connection starts with a clean slate; the old one's late word changes nothing.
  link.hand_over(Handover{.generation = 2, .channels = {"kelvor", "news"}});
  link.report_lost(1, "late");
  EXPECT_EQ(link.handover().generation, 2u);
  EXPECT_EQ(link.handover().channels, (std::vector<std::string>{"kelvor", "news"}));
  link.report_lost(2, "closed");
  EXPECT_EQ(link.wait_lost(), "closed");
}

TEST(Link, waits_end_on_their_deadline_a_retry_or_stop) {
  LinkControl link;
  link.hand_over(Handover{.generation = 1, .channels = {}});
  // Asking to retry while the link is up does nothing.
  link.retry_now();
  EXPECT_EQ(link.wait_until(kPast), LinkControl::Wake::Due);

  link.report_lost(1, "gone");
  link.retry_now();
  const SteadyTime far = std::chrono::steady_clock::now() + std::chrono::hours(1);
  EXPECT_EQ(link.wait_until(far), LinkControl::Wake::RetryNow);
  // One request, one early wake.
  EXPECT_EQ(link.wait_until(kPast), LinkControl::Wake::Due);

  link.stop();
  EXPECT_TRUE(link.stopped());
  EXPECT_EQ(link.wait_until(far), LinkControl::Wake::Stopped);
  EXPECT_EQ(link.wait_lost(), std::nullopt);
}

TEST(Link, events_come_out_once_in_order) {
  LinkControl link;
  link.push_event(LinkEvent{LinkEvent::Lost{1, "gone", kPast}});
  link.push_event(LinkEvent{LinkEvent::AttemptFailed{1, "refused", kPast}});
  const auto events = link.take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<LinkEvent::Lost>(events[0].value));
  EXPECT_TRUE(std::holds_alternative<LinkEvent::AttemptFailed>(events[1].value));
  EXPECT_TRUE(link.take_events().empty());
}

TEST(Link, a_send_error_is_a_broken_connection_only_when_the_link_failed) {
  using brisel::IoErrorKind;
  const struct {
    IoErrorKind kind;
    bool broken;
  } rows[] = {
      {IoErrorKind::BrokenPipe, true},        {IoErrorKind::ConnectionReset, true},
      {IoErrorKind::ConnectionAborted, true}, {IoErrorKind::NotConnected, true},
      {IoErrorKind::UnexpectedEof, true},     {IoErrorKind::TimedOut, true},
      {IoErrorKind::InvalidInput, false},     {IoErrorKind::NotFound, false},
      {IoErrorKind::InvalidData, false},      {IoErrorKind::Other, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(brisel::io_error_kind_name(row.kind));
    EXPECT_EQ(is_broken_connection(brisel::IoError{row.kind, "x"}), row.broken);
  }
}

}  // namespace
}  // namespace kelvor
