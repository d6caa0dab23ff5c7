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

}  // namespace tarn
