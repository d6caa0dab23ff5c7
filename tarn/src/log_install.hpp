#pragma once

#include <string_view>

namespace tarn::log {

// install creates and registers the three loggers, writing one line per event to standard
// output, and applies `filter` (see set_filter). Only the first call in the process does
// anything; it returns true for that call and false for every later one.
bool install(std::string_view filter);

// set_filter resets every logger of the process to error level and then applies `filter` in
// the syntax of kFilterVariable. Without the reset, spdlog would give loggers the filter does
// not name its own default, info.
void set_filter(std::string_view filter);

}  // namespace tarn::log
