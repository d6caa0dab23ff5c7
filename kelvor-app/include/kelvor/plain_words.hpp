#pragma once

// Error texts as users read them. The libraries' errors name what failed inside ("bad
// pubkey", "TARN recv: IO error: early eof"), which scripts and logs rely on; a front end
// shows the same facts in plain words.

#include <string>
#include <string_view>

namespace kelvor {

// plain_words: text with every internal error phrase it contains replaced by its plain
// form; the rest unchanged.
[[nodiscard]] std::string plain_words(std::string_view text);

// refusal_words: why the relay refused a message, from the reason it gave: "refused by the
// relay", and after a colon what the reason means for the user; a reason it does not know is
// given as it came.
[[nodiscard]] std::string refusal_words(std::string_view reason);

}  // namespace kelvor
