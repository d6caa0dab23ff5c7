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

}  // namespace kelvor
