#include "tarn/init.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "tarn/log.hpp"

namespace tarn {
namespace {

// init installs the loggers once per process and reads the filter only then, so every case
// runs in a fresh child process (a death test that re-executes this binary). The child sends
// its standard output to standard error, where the parent can match it, and reports a failed
// expectation through its exit code.
class Init : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void set_filter_variable(const char* value) {
  if (value == nullptr) {
    unsetenv(log::kFilterVariable);
  } else {
    setenv(log::kFilterVariable, value, 1);
  }
}

bool debug_enabled(log::Target target) {
  spdlog::logger* logger = log::logger(target);
  return logger != nullptr && logger->should_log(spdlog::level::debug);
}

struct FilterRow {
  const char* name;
  const char* value;  // nullptr: variable unset
  bool transport_debug;
  bool handshake_debug;
};

[[noreturn]] void run_filter_case(const FilterRow& row) {
  dup2(STDERR_FILENO, STDOUT_FILENO);
  set_filter_variable(row.value);
  if (!init().has_value()) std::_Exit(2);
  if (log::logger(log::Target::Transport) == nullptr || log::logger(log::Target::StateMachine) == nullptr) {
    std::_Exit(3);
  }
  if (debug_enabled(log::Target::Transport) != row.transport_debug) std::_Exit(4);
  if (debug_enabled(log::Target::Handshake) != row.handshake_debug) std::_Exit(5);
  log::logger(log::Target::Transport)->error("an error is always shown");
  log::logger(log::Target::Transport)->debug("a debug event");
  std::fflush(stdout);
  std::_Exit(0);
}

TEST_F(Init, filter_variable_selects_levels_and_targets) {
  const FilterRow rows[] = {
      {"unset", nullptr, false, false},
      {"empty", "", false, false},
      {"invalid", "verbose-please", false, false},
      {"debug everywhere", "debug", true, true},
      {"one target only", "tarn::transport=debug,off", true, false},
      {"another target", "tarn::core::handshake=debug", false, true},
  };
  for (const FilterRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EXIT(run_filter_case(row), testing::ExitedWithCode(0),
                "error tarn::transport: an error is always shown");
  }
}

[[noreturn]] void run_init_twice() {
  set_filter_variable("debug");
  if (!init().has_value()) std::_Exit(2);
  spdlog::logger* installed = log::logger(log::Target::Transport);

  // Later calls, even concurrent ones with another filter, leave the loggers as they are.
  set_filter_variable("off");
  std::vector<std::thread> threads;
  std::vector<char> ok(4, 0);
  for (std::size_t i = 0; i < ok.size(); ++i) {
    threads.emplace_back([&ok, i] { ok[i] = init().has_value() ? 1 : 0; });
  }
  for (std::thread& t : threads) t.join();
  for (const char o : ok) {
    if (o == 0) std::_Exit(3);
  }
  if (log::logger(log::Target::Transport) != installed) std::_Exit(4);
  if (!debug_enabled(log::Target::Transport)) std::_Exit(5);
  std::_Exit(0);
}

TEST_F(Init, later_calls_change_nothing) {
  EXPECT_EXIT(run_init_twice(), testing::ExitedWithCode(0), "");
}

// The application's loggers are its own: init neither filters nor redirects them, whatever
// TARN_LOG says. A logger the application registered under one of the library's names first
// is used as it is.
[[noreturn]] void run_beside_application_loggers(const char* filter, bool handshake_debug) {
  dup2(STDERR_FILENO, STDOUT_FILENO);
  auto app_sink = std::make_shared<spdlog::sinks::null_sink_mt>();
  auto app = std::make_shared<spdlog::logger>("app", app_sink);
  app->set_level(spdlog::level::info);
  spdlog::register_logger(app);
  auto app_transport = std::make_shared<spdlog::logger>("tarn::transport", app_sink);
  app_transport->set_level(spdlog::level::warn);
  spdlog::register_logger(app_transport);
  const auto default_sinks = spdlog::default_logger()->sinks();
  spdlog::default_logger()->set_level(spdlog::level::trace);

  set_filter_variable(filter);
  if (!init().has_value()) std::_Exit(2);

  if (app->level() != spdlog::level::info || app->sinks() != std::vector<spdlog::sink_ptr>{app_sink}) {
    std::_Exit(3);
  }
  if (spdlog::default_logger()->level() != spdlog::level::trace ||
      spdlog::default_logger()->sinks() != default_sinks) {
    std::_Exit(4);
  }
  if (log::logger(log::Target::Transport) != app_transport.get() ||
      app_transport->level() != spdlog::level::warn ||
      app_transport->sinks() != std::vector<spdlog::sink_ptr>{app_sink}) {
    std::_Exit(5);
  }
  // The library's own loggers do take the filter.
  if (debug_enabled(log::Target::Handshake) != handshake_debug) std::_Exit(6);
  // A logger made after init starts at spdlog's usual level, not at the library's filter.
  auto later = std::make_shared<spdlog::logger>("later", app_sink);
  spdlog::initialize_logger(later);
  if (later->level() != spdlog::level::info) std::_Exit(7);
  std::_Exit(0);
}

TEST_F(Init, leaves_application_loggers_alone) {
  const struct {
    const char* filter;
    bool handshake_debug;
  } rows[] = {{"debug", true}, {"off", false}, {"tarn::core::handshake=trace,critical", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.filter);
    EXPECT_EXIT(run_beside_application_loggers(row.filter, row.handshake_debug), testing::ExitedWithCode(0),
                "");
  }
}

[[noreturn]] void run_without_init() {
  if (log::logger(log::Target::Transport) != nullptr) std::_Exit(2);
  if (log::debug_logger(log::Target::Transport) != nullptr) std::_Exit(3);
  std::_Exit(0);
}

TEST_F(Init, library_is_silent_before_init) {
  EXPECT_EXIT(run_without_init(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarn
