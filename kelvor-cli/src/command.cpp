/*
 * Turns one input line into a Command value without acting on it. Plain text becomes a message; a
 * line led by a slash is cut into its first word and the rest, and that word picks a branch that
 * checks the arguments. Wrong input comes back as a Command too, an Invalid one carrying the text
 * to show, so a caller handles one kind of result. No state is kept between lines.
 */
#include "kelvor_cli/command.hpp"

#include "kelvor/chat.hpp"
#include "kelvor_cli/options.hpp"

namespace kelvor_cli {
namespace {

constexpr std::string_view kBlanks = " \t";

std::string_view trim(std::string_view text) noexcept { return kelvor::trimmed(text, kBlanks); }

// split_word: the first word of text and what follows it, without the blanks between.
std::pair<std::string_view, std::string_view> split_word(std::string_view text) noexcept {
  const auto end = text.find_first_of(kBlanks);
  if (end == std::string_view::npos) return {text, {}};
  // The whole run of blanks is skipped, so "dm  1a2b3c4d hi" gives "dm" and "1a2b3c4d hi". Blanks
  // at the end of the rest stay, so callers trim where that matters.
  const auto rest = text.find_first_not_of(kBlanks, end);
  return {text.substr(0, end), rest == std::string_view::npos ? std::string_view{} : text.substr(rest)};
}

Command invalid(std::string error) {
  return Command{Command::Invalid{std::move(error)}};
}

// Changes only A to Z, whatever the locale: 1A2B3C4D becomes 1a2b3c4d. Whether the characters are
// hex digits is not checked here.
std::string lower_case(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace

std::string_view help_text() {
  return R"(commands (HEX: an identity's 64 hex digits, or its first 8 or more when they name one known peer):
  text             a message to the current conversation (the prompt names it)
  //text           a message that starts with "/text"
  /join NAME       join channel NAME; plain lines go there
  /dm HEX text     a direct message, sealed end to end; plain lines go to HEX after it
  /reply text      a direct message to whoever sent the last one
  /verify HEX      the safety code of the direct conversation with HEX
  /trust HEX       mark HEX verified, accepting a new key it announced
  /nick HEX name   a nickname for HEX, kept only with --profile (without a name: none)
  /reconnect       try to reconnect at once while the connection is down
  /help            this list
  /quit            end (so does the end of input, Ctrl+D at a terminal)
)";
}

Command parse_command(std::string_view line) {
  if (line.empty()) return Command{Command::Nothing{}};
  // Has to come before the single-slash test, which would take the line for a command. Dropping
  // one slash turns "//help" into the message "/help".
  if (line.starts_with("//")) return Command{Command::Say{std::string(line.substr(1))}};
  if (!line.starts_with('/')) return Command{Command::Say{std::string(line)}};

  const auto [word, rest] = split_word(line.substr(1));
  if (word == "quit") {
    if (!trim(rest).empty()) return invalid("usage: /quit");
    return Command{Command::Quit{}};
  }
  if (word == "reconnect") {
    if (!trim(rest).empty()) return invalid("usage: /reconnect");
    return Command{Command::Reconnect{}};
  }
  if (word == "join") {
    const std::string_view name = trim(rest);
    // A blank inside the name is refused, so "/join a b" does not quietly join "a".
    if (name.empty() || name.find_first_of(kBlanks) != std::string_view::npos)
      return invalid("usage: /join NAME");
    if (auto problem = check_channel_name(name)) return invalid(kelvor::concat({"/join: ", *problem}));
    return Command{Command::Join{std::string(name)}};
  }
  if (word == "dm") {
    const auto [peer, text] = split_word(rest);
    if (peer.empty() || text.empty()) return invalid("usage: /dm HEX text");
    return Command{Command::Direct{lower_case(peer), std::string(text)}};
  }
  if (word == "reply") {
    // Only the test is trimmed; the message keeps its trailing blanks.
    if (trim(rest).empty()) return invalid("usage: /reply text");
    return Command{Command::Reply{std::string(rest)}};
  }
  if (word == "help") {
    if (!trim(rest).empty()) return invalid("usage: /help");
    return Command{Command::Help{}};
  }
  if (word == "nick") {
    const auto [peer, name] = split_word(rest);
    if (peer.empty()) return invalid("usage: /nick HEX name");
    // An empty name is let through on purpose of the syntax: it asks for the nickname's removal.
    // Inner blanks stay, so "Ann Lee" is one name.
    return Command{Command::Nick{lower_case(peer), std::string(trim(name))}};
  }
  if (word == "verify" || word == "trust") {
    const std::string_view peer = trim(rest);
    if (peer.empty() || peer.find_first_of(kBlanks) != std::string_view::npos) {
      return invalid(kelvor::concat({"usage: /", word, " HEX"}));
    }
    if (word == "verify") return Command{Command::Verify{lower_case(peer)}};
    return Command{Command::Trust{lower_case(peer)}};
  }
  // Also reached by a lone "/" and by "/ join x", where the word is empty.
  return invalid(
      kelvor::concat({"unknown command \"/", word,
                      "\" (/help lists the commands; start a message with // to send a leading /)"}));
}

}  // namespace kelvor_cli
