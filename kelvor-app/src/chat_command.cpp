/*
 * Turns a typed line into a ChatCommand without carrying anything out. A line without a leading
 * slash is a post; otherwise the command's name picks a branch, which checks its argument and
 * fills in the kind, text and identity. Bad usage and unknown names come back as Refused, with the
 * words to show in text, so the caller always gets a command to act on.
 */
#include "kelvor/chat_command.hpp"

#include "brisel/frame.hpp"
#include "kelvor/chat.hpp"

namespace kelvor {
namespace {

constexpr std::string_view kBlanks = " \t";

std::string_view trim(std::string_view text) noexcept { return kelvor::trimmed(text, kBlanks); }

// split_word: the first blank-separated word of text and the rest after its blanks.
std::pair<std::string_view, std::string_view> split_word(std::string_view text) {
  // With nothing but blanks the search gives npos, on which substr would throw; the min turns it
  // into the size and so into an empty view.
  text = text.substr(std::min(text.size(), text.find_first_not_of(kBlanks)));
  const auto end = text.find_first_of(kBlanks);
  if (end == std::string_view::npos) return {text, {}};
  std::string_view rest = text.substr(end);
  rest = rest.substr(std::min(rest.size(), rest.find_first_not_of(kBlanks)));
  return {text.substr(0, end), rest};
}

ChatCommand refused(std::string text) {
  return ChatCommand{.kind = ChatCommand::Kind::Refused, .text = std::move(text), .identity = {}};
}

}  // namespace

ChatCommand parse_chat_command(std::string_view line) {
  if (!line.starts_with('/'))
    return ChatCommand{.kind = ChatCommand::Kind::Post, .text = std::string(line), .identity = {}};
  // Tested before any name is read: "//help" posts "/help" and does not run the command.
  if (line.starts_with("//")) {
    return ChatCommand{.kind = ChatCommand::Kind::Post, .text = std::string(line.substr(1)), .identity = {}};
  }
  // The command's name ends at the first blank or line break; what follows is its argument.
  const auto name_end = line.find_first_of(" \t\n");
  // The line begins with a slash, so name_end is at least 1 and the subtraction cannot wrap. For
  // "/dm x" it is 3, and 2 characters are taken.
  const std::string_view name =
      line.substr(1, name_end == std::string_view::npos ? std::string_view::npos : name_end - 1);
  const std::string_view rest =
      name_end == std::string_view::npos ? std::string_view{} : line.substr(name_end + 1);

  if (name == "join") {
    std::string_view channel = trim(rest);
    // One leading '#' is dropped before the checks, so "/join #dev" and "/join dev" mean the same
    // and "/join #" gets the usage text.
    if (channel.starts_with('#')) channel.remove_prefix(1);
    if (channel.empty()) return refused("Usage: /join NAME");
    // Comes ahead of the general name check so that the user is pointed to /dm.
    if (is_dm_key(channel)) return refused("Use /dm ID to talk to one person");
    if (const auto problem = brisel::channel_name_problem(channel)) {
      return refused(concat({"Cannot join \"", channel, "\": ", *problem}));
    }
    return ChatCommand{.kind = ChatCommand::Kind::Join, .text = std::string(channel), .identity = {}};
  }
  // The command carries no name, and whatever is typed after it is ignored.
  if (name == "leave" || name == "part" || name == "close") {
    return ChatCommand{.kind = ChatCommand::Kind::Leave, .text = {}, .identity = {}};
  }
  if (name == "dm" || name == "msg") {
    const auto [identity, text] = split_word(rest);
    if (identity.empty()) return refused("Usage: /dm ID [TEXT]");
    // The text may be empty: "/dm ID" alone is accepted. Otherwise its inner and trailing blanks
    // are kept.
    return ChatCommand{
        .kind = ChatCommand::Kind::Dm, .text = std::string(text), .identity = std::string(identity)};
  }
  if (name == "nick") {
    const auto [identity, nickname] = split_word(rest);
    // split_word leaves blanks at the end of the nickname; trim removes them here and again when
    // it is stored.
    if (identity.empty() || trim(nickname).empty()) return refused("Usage: /nick ID NAME");
    return ChatCommand{.kind = ChatCommand::Kind::Nick,
                       .text = std::string(trim(nickname)),
                       .identity = std::string(identity)};
  }
  if (name == "help" || name == "?")
    return ChatCommand{.kind = ChatCommand::Kind::Help, .text = {}, .identity = {}};
  return refused(concat({"Unknown command /", name, " - type /help for the list, or // to send a slash"}));
}

}  // namespace kelvor
