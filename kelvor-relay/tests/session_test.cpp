// A session's life against its event loop: once closed, nothing of it may keep the loop busy.

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "../src/link.hpp"
#include "../src/session.hpp"
#include "kelvor_relay/identity_proof.hpp"
#include "kelvor_relay/metrics.hpp"
#include "kelvor_relay/options.hpp"
#include "kelvor_relay/registry.hpp"

namespace kelvor_relay {
namespace {

class Host final : public SessionHost {
 public:
  Registry& registry() noexcept override { return registry_; }
  const Options& options() const noexcept override { return options_; }
  spdlog::logger& log() noexcept override { return log_; }
  ProofCounters& proof_counters() noexcept override { return proofs_; }
  ClusterNode* cluster() noexcept override { return nullptr; }
  RelayCounters& counters() noexcept override { return counters_; }
  void session_closed(std::uint64_t, std::string_view, std::string_view, std::string_view reason) override {
    ++closed;
    last_reason = reason;
  }

  int closed = 0;
  std::string last_reason;

 private:
  Options options_;
  Registry registry_{options_.limits};
  spdlog::logger log_{"session-test", std::make_shared<spdlog::sinks::null_sink_mt>()};
  ProofCounters proofs_;
  RelayCounters counters_;
};

// A link whose connection has already ended: its read gives up without waiting for anything,
// as a secure connection does when the records that came with the end of the handshake are
// already bad. The session then closes while it is still starting.
class EndedLink final : public Link {
 public:
  explicit EndedLink(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  const std::string& label() const noexcept override { return label_; }
  std::size_t max_frame() const noexcept override { return 64 * 1024; }
  asio::any_io_executor executor() override { return executor_; }
  asio::awaitable<std::string> read_frames(FrameSink&) override { co_return "the client went away"; }
  asio::awaitable<std::optional<std::string>> write(std::span<SharedFrame>) override { co_return std::nullopt; }
  void close() noexcept override {}

 private:
  asio::any_io_executor executor_;
  std::string label_ = "ended";
};

// Once a session is closed nothing of it may keep waiting: a pinger, proof watch or idle
// writer left behind would hold the session's memory and keep a stopping relay's event loop
// running (under attack, the relay then took up to a ping interval to stop, or never did).
TEST(Session, ClosedWhileStartingLeavesNothingWaiting) {
  asio::io_context io;
  Host host;
  auto strand = asio::make_strand(io);
  auto session = std::make_shared<Session>(host, std::make_unique<EndedLink>(strand), 1, "test");
  session->start();
  session.reset();

  const auto began = std::chrono::steady_clock::now();
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(io.stopped()) << "the closed session left work on the event loop";
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  EXPECT_EQ(host.closed, 1);
  EXPECT_EQ(host.last_reason, "the client went away");
}

}  // namespace
}  // namespace kelvor_relay
