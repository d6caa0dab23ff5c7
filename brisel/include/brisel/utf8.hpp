#pragma once

// UTF-8 helpers for text that arrives from the network.

#include <string>

#include "brisel/frame.hpp"

namespace brisel {

// is_valid_utf8: well-formed UTF-8 (no overlongs, surrogates or code points above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(ByteView bytes) noexcept;

// decode_utf8_lossy keeps well-formed sequences and replaces each maximal ill-formed
// subpart with U+FFFD, so a text from the network is always displayable.
[[nodiscard]] std::string decode_utf8_lossy(ByteView bytes);

}  // namespace brisel
