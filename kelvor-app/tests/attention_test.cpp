#include "kelvor/attention.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace kelvor {
namespace {

using std::chrono::seconds;

const std::string kAlice = "1a2b3c4d" + std::string(56, 'e');

std::vector<Channel> sample_list() {
  // As conversations arrive: channels and direct ones mixed; the list shows channels first.
  return {{"kelvor", "#kelvor", 0, false},
          {"dm:" + kAlice, "DM 1a2b3c4d\u2026", 2, true},
          {"ops", "#ops", 0, false},
          {"news", "#news", 5, false}};
}

TEST(Attention, title_carries_the_unread_total) {
  EXPECT_EQ(window_title(0), "Velantra Secure Comms");
  EXPECT_EQ(window_title(3), "(3) Velantra Secure Comms");
  EXPECT_EQ(unread_total(sample_list()), 7u);
  EXPECT_EQ(window_title(unread_total(sample_list())), "(7) Velantra Secure Comms");
}

TEST(Attention, stepping_follows_the_list_as_shown_and_wraps) {
  const auto list = sample_list();
  EXPECT_EQ(list_order(list), (std::vector<std::string>{"kelvor", "ops", "news", "dm:" + kAlice}));
  EXPECT_EQ(step_conversation(list, "kelvor", 1), "ops");
  EXPECT_EQ(step_conversation(list, "news", 1), "dm:" + kAlice);
  EXPECT_EQ(step_conversation(list, "dm:" + kAlice, 1), "kelvor");
  EXPECT_EQ(step_conversation(list, "kelvor", -1), "dm:" + kAlice);
  EXPECT_EQ(step_conversation(list, "gone", 1), "kelvor");
  EXPECT_FALSE(step_conversation({}, "kelvor", 1));

  EXPECT_EQ(step_unread(list, "kelvor", false), "news");
  EXPECT_EQ(step_unread(list, "news", false), "dm:" + kAlice);
  EXPECT_EQ(step_unread(list, "dm:" + kAlice, false), "news");  // wraps past the read ones
  EXPECT_EQ(step_unread(list, "kelvor", true), "dm:" + kAlice);
  const std::vector<Channel> all_read = {{"kelvor", "#kelvor", 0, false}, {"ops", "#ops", 0, false}};
  EXPECT_FALSE(step_unread(all_read, "kelvor", false));
  // The current conversation's own count does not make it a step.
  const std::vector<Channel> only_current = {{"kelvor", "#kelvor", 4, false}, {"ops", "#ops", 0, false}};
  EXPECT_FALSE(step_unread(only_current, "kelvor", false));
}

TEST(Attention, a_mention_is_a_word_of_its_own) {
  const std::vector<std::string> names = {"Zoe", "1a2b3c4d"};
  EXPECT_TRUE(names_one_of("hi zoe!", names));
  EXPECT_TRUE(names_one_of("ZOE", names));
  EXPECT_TRUE(names_one_of("@1a2b3c4d: look", names));
  EXPECT_FALSE(names_one_of("zoey is here", names));
  EXPECT_FALSE(names_one_of("ozoe", names));
  EXPECT_FALSE(names_one_of("nothing here", names));
  EXPECT_FALSE(names_one_of("anything", {""}));
}

ChatMessage dm_from_alice(std::string text) {
  return ChatMessage{.sender = "1a2b3c4d", .text = std::move(text), .time = "12:00", .channel = "dm:" + kAlice,
                     .is_dm = true, .sender_identity = kAlice};
}

// A notifier that records, as the window's shell would be handed the policy's decisions.
struct FakeNotifier final : Notifier {
  void show(const Notification& n) override { shown.push_back(n); }
  std::vector<Notification> shown;
};

TEST(Attention, notifications_for_direct_messages_and_mentions_while_unfocused) {
  NotificationPolicy policy;
  Nicknames names;
  FakeNotifier notifier;
  const std::vector<std::string> own = {"Zoe", "99887766"};
  SteadyTime now{seconds(100)};
  const auto offer = [&](const ChatMessage& m, bool focused) {
    if (auto n = policy.decide(m, focused, own, names, now)) notifier.show(*n);
  };

  offer(dm_from_alice("while you look"), true);  // focused: the window shows it
  offer(test::message_on("ops", "unrelated chatter"), false);
  EXPECT_TRUE(notifier.shown.empty());

  offer(dm_from_alice("are you there?"), false);
  ASSERT_EQ(notifier.shown.size(), 1u);
  EXPECT_EQ(notifier.shown[0], (Notification{"1a2b3c4d", "are you there?"}));

  // The same conversation again within the quiet time: nothing; another conversation: shown.
  now += seconds(2);
  offer(dm_from_alice("hello??"), false);
  offer(test::message_on("ops", "zoe, the deploy"), false);
  ASSERT_EQ(notifier.shown.size(), 2u);
  EXPECT_EQ(notifier.shown[1], (Notification{"#ops", "zoe, the deploy"}));

  // After it, with a nickname: the title names both.
  now += kNotifyQuietTime;
  ASSERT_TRUE(names.set(kAlice, "Alice").has_value());
  offer(dm_from_alice("back"), false);
  ASSERT_EQ(notifier.shown.size(), 3u);
  EXPECT_EQ(notifier.shown[2].title, "Alice (1a2b3c4d)");

  // Own messages never notify.
  now += kNotifyQuietTime;
  ChatMessage own_message = dm_from_alice("mine");
  own_message.own = true;
  offer(own_message, false);
  EXPECT_EQ(notifier.shown.size(), 3u);
}

TEST(Attention, a_long_body_is_cut_between_characters) {
  NotificationPolicy policy;
  const Nicknames names;
  // Two-byte characters with one ASCII byte first: the limit falls inside a character.
  std::string text = "a";
  while (text.size() < 2 * kNotifyBodyBytes) text += "\xC3\xA9";
  const auto n = policy.decide(dm_from_alice(text), false, {}, names, SteadyTime{});
  ASSERT_TRUE(n);
  const std::string ellipsis = "\u2026";
  ASSERT_TRUE(n->body.ends_with(ellipsis));
  const std::string kept = n->body.substr(0, n->body.size() - ellipsis.size());
  EXPECT_LE(kept.size(), kNotifyBodyBytes);
  EXPECT_EQ(kept, text.substr(0, kept.size()));
  EXPECT_EQ(kept.size() % 2, 1u);  // "a" and whole "é"s
  EXPECT_GE(kept.size(), kNotifyBodyBytes - 1);

  // Control characters cannot rearrange the notification.
  const auto controlled = NotificationPolicy{}.decide(dm_from_alice("a\nb\x1b"), false, {}, names, SteadyTime{});
  ASSERT_TRUE(controlled);
  EXPECT_EQ(controlled->body, "a b ");
  // A short body is kept whole.
  EXPECT_EQ(NotificationPolicy{}.decide(dm_from_alice("short"), false, {}, names, SteadyTime{})->body, "short");
}

}  // namespace
}  // namespace kelvor
