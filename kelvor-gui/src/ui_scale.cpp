/*
 * Picks the interface scale: a valid user setting wins, otherwise the content scale clamped to the
 * limits, or 1 if that is not a positive finite number.
 */
#include "kelvor_gui/ui_scale.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "kelvor/chat.hpp"

namespace kelvor {

UiScale choose_ui_scale(const char* setting, float content_scale) {
  UiScale chosen;
  chosen.scale = std::isfinite(content_scale) && content_scale > 0
                     ? std::clamp(content_scale, kMinUiScale, kMaxUiScale)
                     : 1.0f;
  if (setting == nullptr) return chosen;
  const char* end = setting + std::strlen(setting);
  float value = 0;
  const auto [stop, error] = std::from_chars(setting, end, value);
  // The whole text must parse: "1.5" is taken, but "1.5x" stops early and is refused. A value out
  // of range is refused too, not clamped as the content scale is.
  if (error == std::errc() && stop == end && std::isfinite(value) && value >= kMinUiScale &&
      value <= kMaxUiScale) {
    chosen.scale = value;
    return chosen;
  }
  // The text is the user's own, but it goes to a terminal: only its length is repeated.
  chosen.log = concat({"VELANTRA_UI_SCALE ignored: not a number from 0.5 to 4 (", std::to_string(end - setting),
                       " characters given); using ", std::to_string(chosen.scale)});
  return chosen;
}

}  // namespace kelvor
