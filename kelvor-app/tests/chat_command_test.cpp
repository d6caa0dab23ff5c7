/*
 * Feeds single input lines to parse_chat_command and compares the kind, text and identity that
 * come back. The text changes role with the kind: the message for a post or direct message, the
 * channel for a join, the new name for a nickname, the wording for a refusal.
 */
#include "kelvor/chat_command.hpp"

#include <gtest/gtest.h>

namespace kelvor {
namespace {

using Kind = ChatCommand::Kind;

TEST(ChatCommand, reads_messages_commands_and_refusals) {
  struct Row {
    const char* line;
    Kind kind;
    const char* text;
    const char* identity;
  };
  // Only the first space after the ID separates: "/dm abcd hello there" gives identity "abcd" and
  // text "hello there", with later spaces and newlines kept. Command words are case-sensitive.
  const Row rows[] = {
      {"hello", Kind::Post, "hello", ""},
      {" /join dev", Kind::Post, " /join dev", ""},  // not at the start: text
      {"//join is a command", Kind::Post, "/join is a command", ""},
      {"//", Kind::Post, "/", ""},
      {"/join dev", Kind::Join, "dev", ""},
      {"/join #dev  ", Kind::Join, "dev", ""},
      {"/join", Kind::Refused, "Usage: /join NAME", ""},
      {"/join #", Kind::Refused, "Usage: /join NAME", ""},
      {"/join dm:abcd", Kind::Refused, "Use /dm ID to talk to one person", ""},
      {"/leave", Kind::Leave, "", ""},
      {"/dm abcd hello there", Kind::Dm, "hello there", "abcd"},
      {"/dm abcd", Kind::Dm, "", "abcd"},
      {"/dm abcd line one\nline two", Kind::Dm, "line one\nline two", "abcd"},
      {"/dm", Kind::Refused, "Usage: /dm ID [TEXT]", ""},
      {"/nick abcd Alice B", Kind::Nick, "Alice B", "abcd"},
      {"/nick abcd", Kind::Refused, "Usage: /nick ID NAME", ""},
      {"/help", Kind::Help, "", ""},
      {"/frobnicate now", Kind::Refused,
       "Unknown command /frobnicate - type /help for the list, or // to send a slash", ""},
      {"/", Kind::Refused, "Unknown command / - type /help for the list, or // to send a slash", ""},
      {"/JOIN dev", Kind::Refused, "Unknown command /JOIN - type /help for the list, or // to send a slash",
       ""},
  };
  for (const Row& row : rows) {
    // The checks below are shared by all rows, so a failure has to name its input line.
    SCOPED_TRACE(row.line);
    const ChatCommand command = parse_chat_command(row.line);
    EXPECT_EQ(command.kind, row.kind);
    EXPECT_EQ(command.text, row.text);
    EXPECT_EQ(command.identity, row.identity);
  }
}

TEST(ChatCommand, a_channel_name_the_relay_would_refuse_is_refused_here) {
  const ChatCommand spaced = parse_chat_command("/join two\twords");
  EXPECT_EQ(spaced.kind, Kind::Refused);
  // Only the start is compared, leaving the reason after the colon free to change.
  EXPECT_TRUE(spaced.text.starts_with("Cannot join \"two\twords\": ")) << spaced.text;
  // With 2000 plain letters, length is the only ground for refusal.
  EXPECT_EQ(parse_chat_command("/join " + std::string(2000, 'a')).kind, Kind::Refused);
}

}  // namespace
}  // namespace kelvor
