#pragma once

// How long a message may be: the largest frame every recipient can be given (one Tarn record
// holds one frame, and any recipient may be on Tarn), less what the frame carries besides the
// text. The same limit holds on every transport, so that a message typed over plain TCP
// reaches readers on Tarn too. A longer message is refused before it leaves, with the text
// kept for the user to shorten; nothing is ever cut.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kelvor {

// The start of the refusal: "Message too long: N bytes, at most M".
inline constexpr std::string_view kMessageTooLong = "Message too long: ";
// The input shows its length once it is at least this share of the limit (in percent).
inline constexpr std::size_t kCounterFromPercent = 80;

// max_text_bytes: the largest text in bytes that a frame to the conversation with this key
// can carry within brisel::kMaxDeliverablePayload: after the channel name and its separator for a relay
// channel; after both identities and the sealing for a direct message.
[[nodiscard]] std::size_t max_text_bytes(std::string_view conversation);

// too_long_text: the refusal for a text over the conversation's limit; nothing when it fits.
[[nodiscard]] std::optional<std::string> too_long_text(std::string_view conversation, std::string_view text);

// length_counter: "N / M" (bytes typed, bytes allowed) once the text nears the limit or
// passes it; nothing before.
[[nodiscard]] std::optional<std::string> length_counter(std::string_view conversation, std::string_view text);

}  // namespace kelvor
