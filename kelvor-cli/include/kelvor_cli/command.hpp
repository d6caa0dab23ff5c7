#pragma once

// What one line of standard input asks for. A line is a message to the current
// conversation unless it starts with "/": then it is a command, and a message that must
// start with "/" is written with "//".

#include <string>
#include <string_view>
#include <variant>

namespace kelvor_cli {

struct Command {
  // An empty line: nothing to do.
  struct Nothing {
    friend bool operator==(const Nothing&, const Nothing&) = default;
  };
  // A message to the current conversation.
  struct Say {
    std::string text;
    friend bool operator==(const Say&, const Say&) = default;
  };
  // /join NAME: subscribe to a channel and make it the current conversation.
  struct Join {
    std::string channel;
    friend bool operator==(const Join&, const Join&) = default;
  };
  // /dm HEX text: a direct message to the identity HEX, whose conversation becomes the
  // current one. HEX is all 64 digits or a prefix of a known identity, lowercased here;
  // which identity it names is decided against the peers known when the line is handled.
  // The same goes for the HEX of /verify, /trust and /nick.
  struct Direct {
    std::string peer;
    std::string text;
    friend bool operator==(const Direct&, const Direct&) = default;
  };
  // /verify HEX: print the safety code of the direct conversation with HEX.
  struct Verify {
    std::string peer;
    friend bool operator==(const Verify&, const Verify&) = default;
  };
  // /trust HEX: mark HEX verified, accepting a new key it announced.
  struct Trust {
    std::string peer;
    friend bool operator==(const Trust&, const Trust&) = default;
  };
  // /nick HEX name: the local nickname of the identity HEX; without a name, none.
  struct Nick {
    std::string peer;
    std::string name;
    friend bool operator==(const Nick&, const Nick&) = default;
  };
  // /reply text: a direct message to whoever sent the last one received.
  struct Reply {
    std::string text;
    friend bool operator==(const Reply&, const Reply&) = default;
  };
  // /help: the commands, one line each.
  struct Help {
    friend bool operator==(const Help&, const Help&) = default;
  };
  // /quit
  struct Quit {
    friend bool operator==(const Quit&, const Quit&) = default;
  };
  // /reconnect: try to reach the relay at once while the connection is down.
  struct Reconnect {
    friend bool operator==(const Reconnect&, const Reconnect&) = default;
  };
  // A line that asks for nothing sensible: an unknown command or wrong arguments. Nothing is
  // sent; error is the one-line text for the user.
  struct Invalid {
    std::string error;
    friend bool operator==(const Invalid&, const Invalid&) = default;
  };

  std::variant<Nothing, Say, Join, Direct, Reply, Verify, Trust, Nick, Help, Quit, Reconnect, Invalid> value;
  friend bool operator==(const Command&, const Command&) = default;
};

// parse_command reads one input line, without its line ending.
[[nodiscard]] Command parse_command(std::string_view line);

// help_text: what /help prints, a heading and one command a line, each ending in a line feed.
[[nodiscard]] std::string_view help_text();

}  // namespace kelvor_cli
