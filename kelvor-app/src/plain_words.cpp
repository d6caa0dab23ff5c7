/*
 * Turns the text of internal errors and the relay's refusal codes into wording a person can read.
 * One function looks up a whole refusal code, the other replaces known phrases wherever they stand
 * in a longer text; both work from constant tables and pass on what they do not recognise.
 */
#include "kelvor/plain_words.hpp"

#include <array>
#include <utility>

#include "kelvor/chat.hpp"
#include "kelvor/direct.hpp"

namespace kelvor {
namespace {

constexpr std::string_view kNotAnIdentity = "that is not an identity (64 hexadecimal digits)";
constexpr std::string_view kRelayClosed = "the relay closed the connection";

// Longest first where one phrase holds another.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kPhrases = {{
    {"TARN recv: IO error: early eof", kRelayClosed},
    {"TARN recv gone", kRelayClosed},
    {"IO error: early eof", kRelayClosed},
    {"early eof", kRelayClosed},
    {kBadPubkey, kNotAnIdentity},
    {kBadHex, kNotAnIdentity},
    {kNoRecipientKey, "no key from this person on the relay yet; they have to be online once"},
}};

constexpr std::string_view kRefused = "refused by the relay";

// The relay's reasons for refusing a message, as it names them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kRefusals = {{
    {"too_large", "too large for some of the people in the conversation to receive"},
    {"dm_not_proven", "it takes direct messages only once it has checked who you are, which it has not"},
    {"dm_wrong_sender", "it knows this connection under another identity"},
    {"dm_sender_proven_by_another", "another connection has proven your identity to it"},
}};

}  // namespace

std::string refusal_words(std::string_view reason) {
  if (reason.empty()) return std::string(kRefused);
  for (const auto& [name, plain] : kRefusals) {
    if (reason == name) return concat({kRefused, ": ", plain});
  }
  // An unknown reason is shown as the relay gave it, so a new code still reaches the reader.
  return concat({kRefused, ": ", reason});
}

std::string plain_words(std::string_view text) {
  std::string out(text);
  for (const auto& [internal, plain] : kPhrases) {
    // The search resumes behind the inserted text, so a replacement that contained its own phrase
    // could not loop for ever. Entries run in table order, each over the result of those before
    // it.
    for (std::size_t at = out.find(internal); at != std::string::npos;
         at = out.find(internal, at + plain.size())) {
      out.replace(at, internal.size(), plain);
    }
  }
  return out;
}

}  // namespace kelvor
