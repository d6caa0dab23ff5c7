#pragma once

// What a line typed in a chat input asks for: a message to post, or one of the commands
// common chat clients know. A pure function of the text, shared by every front end.
//
//   /join NAME        join a relay channel (a leading # is allowed) and go there
//   /leave            leave the current conversation
//   /dm HEX [TEXT]    open the direct conversation with an identity, sending TEXT if given
//   /nick HEX NAME    give an identity a nickname
//   /help             list the commands
//   //TEXT            post "/TEXT": a doubled slash sends a literal one
//
// Anything else that starts with a slash is refused rather than posted, so that a mistyped
// command never reaches everyone in the channel.

#include <string>
#include <string_view>

namespace kelvor {

struct ChatCommand {
  enum class Kind { Post, Join, Leave, Dm, Nick, Help, Refused };
  Kind kind = Kind::Post;
  // Post: the text to send. Join: the channel's name. Dm: the text to send (may be empty).
  // Nick: the name. Refused: why, in words for the user, with a hint.
  std::string text;
  // Dm and Nick: the identity as typed.
  std::string identity;
};

// The help text /help shows: one line.
inline constexpr std::string_view kCommandHelp =
    "Commands: /join NAME, /leave, /dm ID [TEXT], /nick ID NAME, /help; start with // to send a slash";

// parse_chat_command reads one input line. A line without a leading slash, blank or not, is
// a Post of the whole line. Refusals: an unknown command ("Unknown command /x - type /help
// for the list, or // to send a slash"), a missing argument ("Usage: /join NAME"), a channel
// name a relay would refuse.
[[nodiscard]] ChatCommand parse_chat_command(std::string_view line);

}  // namespace kelvor
