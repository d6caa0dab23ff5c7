#pragma once

// What the terminal client writes: one line per event, as text for people or as one JSON
// object for programs. Texts from the network are untrusted: nothing here lets a control
// or direction character through to a terminal, and every JSON string is valid and fully
// escaped. Lines come without their last line feed.

#include <optional>
#include <string>
#include <string_view>

#include "brisel/transport.hpp"
#include "kelvor/app.hpp"
#include "kelvor/chat.hpp"

namespace kelvor_cli {

// terminal_safe: the text as UTF-8 (ill-formed sequences become U+FFFD) with every control
// character shown in caret notation, as `cat -v` does: C0 as ^@ to ^_ (a line feed is ^J, an
// escape ^[), DEL as ^?, and C1 (U+0080 to U+009F) as M-^@ to M-^_. Characters that turn the
// text's direction (embeddings, overrides, isolates, direction marks) or draw nothing (zero
// width spaces, word joiners, fillers, tags, separators) are shown by their code, as <U+202E>.
// The zero width joiner and non-joiner pass between two characters beyond ASCII, where
// scripts and emoji sequences need them, and tag characters inside a flag sequence.
[[nodiscard]] std::string terminal_safe(std::string_view text);

// terminal_text_block: a text of several lines as terminal_safe shows each, the lines after
// the first indented, so none starts where a message line starts. A carriage return before
// a line feed goes with it; others show as ^M.
[[nodiscard]] std::string terminal_text_block(std::string_view text);

// json_string: the text as a quoted JSON string of valid UTF-8. Quotes, backslashes and
// control characters (C0, DEL, C1) are escaped, and so are the characters terminal_safe shows
// by their code (U+2028 and U+2029 among them, which some JSON readers take for line ends),
// and the joiners; the string still reads back as exactly the text.
[[nodiscard]] std::string json_string(std::string_view text);

// message_line: "HH:MM #channel sender: text", or for a direct-message conversation
// "HH:MM dm:<first 8 characters of the peer> sender: text"; a text of several lines goes on
// as terminal_text_block writes it, line feeds between. Earlier history (sent from the
// relay's log) is led by "[earlier] ". With mark_unsigned (a message from a peer the user
// verified that no signature proves) the sender is followed by kNotSignedMark.
[[nodiscard]] std::string message_line(const kelvor::ChatMessage& message, bool mark_unsigned = false);

// Beside the sender of a message from a verified peer that its signature does not prove.
inline constexpr std::string_view kNotSignedMark = " [not signed]";

// message_json: {"type":"message","channel":...,"sender":...,"text":...,"time":...,
// "own":...,"is_dm":...,"signed":...} in that order, "signed" true when the message's
// signature proved its writer (false for own messages, which are not checked), and
// "signature_failed":true after it when a signature came and failed (the text is then the
// warning shown in the message's place); "earlier":true at the end for earlier history.
[[nodiscard]] std::string message_json(const kelvor::ChatMessage& message);

// ack_json: the relay's answer to an own message that went out tagged, as
// {"type":"ack","conversation":...,"id":<32 hex digits>,"status":"routed"|"refused"|
// "unacknowledged","reason":...} (reason empty when routed); nothing for a result that is no
// answer (a relay that acknowledges nothing, a message that failed before it went).
[[nodiscard]] std::optional<std::string> ack_json(const kelvor::OutboxResult& result);

// identity_line: "identity " and the 64 hexadecimal characters, or as JSON
// {"type":"identity","identity":...}.
[[nodiscard]] std::string identity_line(std::string_view identity, bool json);

// safety_line: "safety <64 hex digits> <code>", or as JSON {"type":"safety","identity":...,
// "code":...,"verified":...,"key_changed":...} (key_changed: a new key of the peer waits for
// /trust).
[[nodiscard]] std::string safety_line(const kelvor::SafetyView& view, bool json);

// transport_line: "transport TARN <suite>" (followed by " relay <fingerprint>" when the
// relay proved the pinned key) or "transport TCP", or as JSON
// {"type":"transport","transport":"TARN"|"TCP","suite":...} (suite empty over TCP).
[[nodiscard]] std::string transport_line(const brisel::TransportInfo& info, bool json);

}  // namespace kelvor_cli
