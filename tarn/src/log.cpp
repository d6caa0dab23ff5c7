#include "tarn/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "log_install.hpp"

namespace tarn::log {
namespace {

constexpr std::array<Target, 3> kTargets = {Target::Transport, Target::Handshake, Target::StateMachine};

struct Installed {
  std::once_flag once;
  // The shared owners keep the loggers alive for the whole process; call sites read the raw
  // pointers, which are published only after the loggers are complete.
  std::array<std::shared_ptr<spdlog::logger>, kTargets.size()> owners;
  std::array<std::atomic<spdlog::logger*>, kTargets.size()> loggers{};
};

Installed& installed() {
  static Installed instance;
  return instance;
}

std::size_t index_of(Target target) noexcept {
  return static_cast<std::size_t>(target);
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string_view target_name(Target target) noexcept {
  switch (target) {
    case Target::Transport: return "tarn::transport";
    case Target::Handshake: return "tarn::core::handshake";
    case Target::StateMachine: return "tarn::core::state_machine";
  }
  return "tarn";
}

spdlog::logger* logger(Target target) noexcept {
  return installed().loggers[index_of(target)].load(std::memory_order_acquire);
}

std::array<spdlog::level::level_enum, 3> filter_levels(std::string_view filter) {
  // Errors only unless the filter says otherwise; spdlog's own default would be info.
  std::optional<spdlog::level::level_enum> everyone;
  std::array<std::optional<spdlog::level::level_enum>, kTargets.size()> named{};
  std::size_t start = 0;
  while (start <= filter.size()) {
    std::size_t end = filter.find(',', start);
    if (end == std::string_view::npos) end = filter.size();
    const std::string_view directive = filter.substr(start, end - start);
    start = end + 1;
    const std::size_t eq = directive.find('=');
    const std::string name(trim(eq == std::string_view::npos ? std::string_view{} : directive.substr(0, eq)));
    std::string level_name(trim(eq == std::string_view::npos ? directive : directive.substr(eq + 1)));
    std::transform(level_name.begin(), level_name.end(), level_name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const spdlog::level::level_enum level = spdlog::level::from_str(level_name);
    if (level_name.empty() || (level == spdlog::level::off && level_name != "off")) {
      continue;  // not a level: ignored, as spdlog does
    }
    if (name.empty()) {
      everyone = level;
      continue;
    }
    for (const Target target : kTargets) {
      if (name == target_name(target)) named[index_of(target)] = level;
    }
  }
  std::array<spdlog::level::level_enum, kTargets.size()> levels{};
  for (const Target target : kTargets) {
    const std::size_t i = index_of(target);
    levels[i] = named[i].value_or(everyone.value_or(spdlog::level::err));
  }
  return levels;
}

bool install(std::string_view filter) {
  Installed& state = installed();
  bool first = false;
  std::call_once(state.once, [&] {
    first = true;
    try {
      const auto levels = filter_levels(filter);
      auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
      sink->set_pattern("%Y-%m-%d %H:%M:%S.%e %l %n: %v");
      for (const Target target : kTargets) {
        const std::string name(target_name(target));
        // A logger of that name set up by the application is used as it is: its level and
        // sinks are the application's business. Only loggers made here take the filter, and
        // no other logger of the process is touched.
        std::shared_ptr<spdlog::logger> logger = spdlog::get(name);
        if (logger == nullptr) {
          logger = std::make_shared<spdlog::logger>(name, sink);
          logger->set_level(levels[index_of(target)]);
          spdlog::register_logger(logger);
        }
        state.owners[index_of(target)] = logger;
      }
      for (const Target target : kTargets) {
        state.loggers[index_of(target)].store(state.owners[index_of(target)].get(),
                                              std::memory_order_release);
      }
    } catch (...) {
      // A logger that cannot be set up leaves the library silent; the transport works the same.
    }
  });
  return first;
}

}  // namespace tarn::log
