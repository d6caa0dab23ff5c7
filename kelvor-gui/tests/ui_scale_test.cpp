#include "kelvor_gui/ui_scale.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kelvor {
namespace {

TEST(UiScale, the_setting_overrides_the_monitor_within_bounds) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* setting;
    float content;
    float scale;
    bool logged;
  } cases[] = {
      {nullptr, 1.0f, 1.0f, false},
      {nullptr, 2.0f, 2.0f, false},   // a HiDPI monitor
      {nullptr, 1.25f, 1.25f, false},
      {nullptr, 9.0f, 4.0f, false},   // held within bounds
      {nullptr, 0.0f, 1.0f, false},   // no answer from the platform
      {nullptr, nan, 1.0f, false},
      {"1.5", 2.0f, 1.5f, false},
      {"0.5", 1.0f, 0.5f, false},
      {"4", 1.0f, 4.0f, false},
      {"0.49", 2.0f, 2.0f, true},     // out of range: the monitor's
      {"4.01", 1.0f, 1.0f, true},
      {"", 1.0f, 1.0f, true},
      {"2x", 1.0f, 1.0f, true},
      {" 2", 1.0f, 1.0f, true},
      {"nan", 1.0f, 1.0f, true},
      {"inf", 1.0f, 1.0f, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting == nullptr ? "(unset)" : c.setting);
    const UiScale chosen = choose_ui_scale(c.setting, c.content);
    EXPECT_FLOAT_EQ(chosen.scale, c.scale);
    EXPECT_EQ(chosen.log.has_value(), c.logged);
  }
  // The log line names the setting and never echoes what was given.
  const UiScale bad = choose_ui_scale("\x1b]0;evil\x07", 1.0f);
  ASSERT_TRUE(bad.log);
  EXPECT_TRUE(bad.log->starts_with("VELANTRA_UI_SCALE ignored"));
  EXPECT_EQ(bad.log->find("evil"), std::string::npos);
}

}  // namespace
}  // namespace kelvor
