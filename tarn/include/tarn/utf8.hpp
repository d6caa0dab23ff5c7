#pragma once

// UTF-8 checks for text that arrives from the network: the one rule for well-formed text that
// the handshake's serial form and the relay client's frames and messages share.

#include <velantra_pqc/secure.hpp>

#include <string>
#include <string_view>

namespace tarn {

using velantra_pqc::ByteView;

// is_valid_utf8 accepts exactly the well-formed UTF-8 sequences: no overlong forms, no
// surrogates, nothing above U+10FFFF.
[[nodiscard]] bool is_valid_utf8(ByteView bytes) noexcept;
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

// decode_utf8_lossy keeps well-formed sequences and replaces each maximal ill-formed
// subpart with U+FFFD, so a text from the network is always displayable.
[[nodiscard]] std::string decode_utf8_lossy(ByteView bytes);

// kReplacementCharacter stands for what is not a character.
inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// next_code_point gives the character whose sequence starts at text[at] (at < text.size())
// and moves at past it; a maximal ill-formed subpart gives U+FFFD and is passed over whole,
// as decode_utf8_lossy replaces it.
[[nodiscard]] char32_t next_code_point(std::string_view text, std::size_t& at) noexcept;

// append_utf8 appends the sequence of c; a surrogate or a value past U+10FFFF, which no
// sequence encodes, appends U+FFFD.
void append_utf8(std::string& out, char32_t c);

}  // namespace tarn
