/*
 * Feeds input lines to parse_command and compares what comes back with what each table row
 * expects. A good line must give exactly the expected Command, with its text, channel or identity.
 * A malformed one must give a Command holding Command::Invalid, whose error text is then searched
 * for the row's phrase. The small builders at the top wrap each alternative in a Command, so a
 * table row can state its expected value in one call.
 */
#include "kelvor_cli/command.hpp"

#include <gtest/gtest.h>

namespace kelvor_cli {
namespace {

Command say(std::string text) {
  return Command{Command::Say{std::move(text)}};
}
Command join(std::string channel) {
  return Command{Command::Join{std::move(channel)}};
}
Command direct(std::string peer, std::string text) {
  return Command{Command::Direct{std::move(peer), std::move(text)}};
}
Command quit() {
  return Command{Command::Quit{}};
}
Command nothing() {
  return Command{Command::Nothing{}};
}

// Spacing rules differ by command, and the rows pin them down. "/dm ab   two  words " gives peer
// "ab" and text "two  words ": blanks before the text go, inner and trailing ones stay. "/nick
// ABCD  Alice  B.  " gives "abcd" and "Alice  B.", so there the trailing blanks go too. A leading
// double slash loses one slash and becomes a message.
TEST(Command, lines_read_as_messages_or_commands) {
  const struct {
    const char* name;
    // A std::string rather than a char pointer, so that a row can carry a zero byte. Such rows
    // pass the length explicitly, since construction from a bare literal would stop at the first
    // zero.
    std::string line;
    Command expected;
  } cases[] = {
      {"plain text", "hello there", say("hello there")},
      {"spaces are kept", "  two  spaces  ", say("  two  spaces  ")},
      {"only spaces are a message", "   ", say("   ")},
      {"empty line", "", nothing()},
      {"double slash escapes", "//join news", say("/join news")},
      {"slash later in the text", "and/or", say("and/or")},
      {"zero bytes stay in the text", std::string("a\0b", 3), say(std::string("a\0b", 3))},
      {"join", "/join news", join("news")},
      {"join with extra blanks", "/join \t news  ", join("news")},
      {"join with UTF-8", "/join caf\xC3\xA9", join("caf\xC3\xA9")},
      {"quit", "/quit", quit()},
      {"quit with trailing blanks", "/quit  ", quit()},
      {"reconnect", "/reconnect", Command{Command::Reconnect{}}},
      {"dm", "/dm abcdef hi there", direct("abcdef", "hi there")},
      {"dm lowercases the identity", "/dm ABCDEF x", direct("abcdef", "x")},
      {"dm keeps the text's own spacing", "/dm ab   two  words ", direct("ab", "two  words ")},
      {"verify lowercases the identity", "/verify ABcd ", Command{Command::Verify{"abcd"}}},
      {"trust", "/trust  abcd", Command{Command::Trust{"abcd"}}},
      {"nick keeps the name's inner spacing", "/nick ABCD  Alice  B.  ",
       Command{Command::Nick{"abcd", "Alice  B."}}},
      {"nick without a name removes it", "/nick abcd  ", Command{Command::Nick{"abcd", ""}}},
      {"reply keeps the text's own spacing", "/reply  see  you ", Command{Command::Reply{"see  you "}}},
      {"help", "/help ", Command{Command::Help{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_command(c.line), c.expected);
  }
}

TEST(Command, malformed_commands_are_refused_with_a_reason) {
  const struct {
    const char* name;
    std::string line;
    std::string error_part;
  } cases[] = {
      {"unknown command", "/nickname bob", "unknown command \"/nickname\""},
      {"nick without an identity", "/nick", "usage: /nick HEX name"},
      {"nick with blanks only", "/nick   ", "usage: /nick HEX name"},
      {"a lone slash", "/", "unknown command \"/\""},
      {"commands are lower case", "/JOIN news", "unknown command \"/JOIN\""},
      {"join without a name", "/join", "usage: /join NAME"},
      {"join with blanks only", "/join   ", "usage: /join NAME"},
      {"join with two words", "/join my channel", "usage: /join NAME"},
      {"join a direct conversation", "/join dm:abcd", "/dm HEX text"},
      {"join with a control character", "/join a\x1b[2Jb", "control characters"},
      // A zero byte would end the name on the wire and send the message elsewhere.
      {"join with a zero byte", std::string("/join a\0b", 9), "control characters"},
      {"join with broken UTF-8", "/join caf\xC3", "UTF-8"},
      {"dm without text", "/dm abcdef", "usage: /dm HEX text"},
      {"dm with blanks for text", "/dm abcdef   ", "usage: /dm HEX text"},
      {"dm without anything", "/dm", "usage: /dm HEX text"},
      {"quit with an argument", "/quit now", "usage: /quit"},
      {"reconnect with an argument", "/reconnect now", "usage: /reconnect"},
      {"verify without an identity", "/verify", "usage: /verify HEX"},
      {"trust with two words", "/trust ab cd", "usage: /trust HEX"},
      {"reply without text", "/reply  ", "usage: /reply text"},
      {"help with an argument", "/help dm", "usage: /help"},
      {"an unknown command points to help", "/msg bob hi", "/help lists the commands"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Command command = parse_command(c.line);
    // get_if points into command, so the parsed value is kept in a named local that outlives the
    // pointer.
    const auto* invalid = std::get_if<Command::Invalid>(&command.value);
    // Must be an ASSERT: it leaves the test when another alternative came back, before the lines
    // below dereference a null pointer.
    ASSERT_NE(invalid, nullptr);
    EXPECT_NE(invalid->error.find(c.error_part), std::string::npos) << invalid->error;
    // The reason must fit on one line, whatever the refused input was.
    EXPECT_EQ(invalid->error.find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace kelvor_cli
