#pragma once

#include <spdlog/common.h>

#include <array>
#include <string_view>

namespace tarn::log {

// install creates and registers the three loggers, writing one line per event to standard
// output, at the levels filter_levels gives. A logger of the same name that the application
// registered first is adopted unchanged. No other logger of the process, and not spdlog's
// global level, is touched. Only the first call in the process does anything; it returns true
// for that call and false for every later one.
bool install(std::string_view filter);

// filter_levels reads `filter` in the syntax of kFilterVariable ("level" for every target,
// "name=level" for one, comma-separated; a named level wins over the bare one; directives that
// are not levels are ignored) and gives the level of each Target, in Target order. Targets the
// filter does not reach get error level.
std::array<spdlog::level::level_enum, 3> filter_levels(std::string_view filter);

}  // namespace tarn::log
