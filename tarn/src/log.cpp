#include "tarn/log.hpp"

#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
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

void set_filter(std::string_view filter) {
  spdlog::set_level(spdlog::level::err);
  spdlog::cfg::helpers::load_levels(std::string(filter));
}

bool install(std::string_view filter) {
  Installed& state = installed();
  bool first = false;
  std::call_once(state.once, [&] {
    first = true;
    try {
      auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
      sink->set_pattern("%Y-%m-%d %H:%M:%S.%e %l %n: %v");
      for (const Target target : kTargets) {
        const std::string name(target_name(target));
        std::shared_ptr<spdlog::logger> logger = spdlog::get(name);
        if (logger == nullptr) {
          logger = std::make_shared<spdlog::logger>(name, sink);
          spdlog::register_logger(logger);
        }
        state.owners[index_of(target)] = logger;
      }
      set_filter(filter);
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
