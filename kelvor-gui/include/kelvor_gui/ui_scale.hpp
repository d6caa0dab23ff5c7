#pragma once

// The UI scale: how many pixels a point of the layout takes. It follows the monitor's
// content scale, so that text is readable on dense screens; VELANTRA_UI_SCALE overrides it.

#include <optional>
#include <string>

namespace kelvor {

inline constexpr float kMinUiScale = 0.5f;
inline constexpr float kMaxUiScale = 4.0f;

struct UiScale {
  float scale = 1.0f;
  // A line for standard error when the setting was ignored.
  std::optional<std::string> log;
};

// choose_ui_scale: the setting's value (nullptr when unset) when it is a number from 0.5 to 4;
// else the content scale, held within the same bounds (1 when it is not a positive number). A
// setting that is not such a number is ignored with a log line.
[[nodiscard]] UiScale choose_ui_scale(const char* setting, float content_scale);

}  // namespace kelvor
