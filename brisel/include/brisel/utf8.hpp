#pragma once

// UTF-8 helpers for text that arrives from the network; the rule itself lives in tarn.

#include "brisel/frame.hpp"
#include "tarn/utf8.hpp"

namespace brisel {

using tarn::append_utf8;
using tarn::decode_utf8_lossy;
using tarn::is_valid_utf8;
using tarn::kReplacementCharacter;
using tarn::next_code_point;

}  // namespace brisel
