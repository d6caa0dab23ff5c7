#pragma once

// The transport's diagnostic loggers. They exist once init() has installed them; before that
// the library is silent. Every event is debug level and never carries key material or whole
// payloads.

#include <spdlog/logger.h>

#include <string_view>

namespace tarn::log {

// The environment variable read by init(), in spdlog's level syntax: "debug" for everything,
// "tarn::transport=debug,off" for one logger only. Absent, empty or invalid means errors only.
inline constexpr const char* kFilterVariable = "TARN_LOG";

enum class Target {
  Transport,     // "tarn::transport": records sealed and opened
  Handshake,     // "tarn::core::handshake": handshake milestones
  StateMachine,  // "tarn::core::state_machine": handshake state changes
};

// target_name gives the logger's name, e.g. "tarn::transport".
[[nodiscard]] std::string_view target_name(Target target) noexcept;

// logger returns the installed logger for the target, or nullptr before init().
[[nodiscard]] spdlog::logger* logger(Target target) noexcept;

// debug_logger returns the target's logger only when it would print a debug event, so a call
// site builds its message only then:
//   if (auto* l = log::debug_logger(log::Target::Transport)) l->debug(...);
[[nodiscard]] inline spdlog::logger* debug_logger(Target target) noexcept {
  spdlog::logger* l = logger(target);
  return l != nullptr && l->should_log(spdlog::level::debug) ? l : nullptr;
}

}  // namespace tarn::log
