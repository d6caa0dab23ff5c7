// kelvor-window-bench: what one frame of the chat window costs, and what the conversation
// takes in memory, with 100, 10,000 and 200,000 received messages of about 1 KB on the
// current channel. The window is drawn headlessly (an ImGui context with its font atlas and no
// renderer), so the figures are the window's own work per frame: layout and draw lists.
// A last run receives 200,000 messages under the default history limits, which keep 10,000.
// After the runs it prints each case's frame time (thread CPU time, which other work on the
// machine does not inflate) and memory as a ratio to 100 messages.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <time.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "headless_ui.hpp"
#include "kelvor_gui/window.hpp"

namespace kelvor {
namespace {

constexpr std::size_t kBodyBytes = 1000;

// heap_bytes: the heap memory in use. (The resident size would also count what earlier runs
// freed and the allocator kept.)
std::size_t heap_bytes() {
  return ::mallinfo2().uordblks;
}

class NoClipboard final : public Clipboard {
 public:
  void set_text(const std::string&) override {}
};

// thread_cpu_us: CPU time this thread has used, in microseconds.
double thread_cpu_us() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

struct Figures {
  double frame_us = 0;
  double memory_mib = 0;
};
// Keyed by the number of messages received and whether the default limits applied.
std::map<std::pair<std::size_t, bool>, Figures>& results() {
  static std::map<std::pair<std::size_t, bool>, Figures> figures;
  return figures;
}

double& flood_frame_us() {
  static double us = 0;
  return us;
}

void bench_frame(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const bool default_limits = state.range(1) != 0;
  test::HeadlessUi ui;
  ChatWindow window(ui.fonts());
  App app(SharedCells::make(), "127.0.0.1",
          AppServices{.clipboard = std::make_shared<NoClipboard>(), .subscriber = nullptr});
  // Everything kept, so that the figures are those of a conversation of this length, unless
  // the run is about the default limits.
  if (!default_limits) {
    app.history.set_limits(HistoryLimits{
        .per_conversation = count, .total_messages = count, .total_bytes = std::size_t{1} << 40});
  }
  ui.frame(window, app);

  const std::size_t before = heap_bytes();
  {
    std::vector<ChatMessage> messages;
    messages.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      std::string text = "message " + std::to_string(i) + " ";
      while (text.size() < kBodyBytes) text += "lorem ipsum dolor sit amet ";
      text.resize(kBodyBytes);
      messages.push_back(ChatMessage{.sender = "01020304",
                                     .text = std::move(text),
                                     .time = "12:00",
                                     .channel = "kelvor",
                                     .sender_identity = std::string(64, 'a')});
    }
    app.cells.inbox->set(std::move(messages));
  }
  (void)app.begin_frame();
  for (int i = 0; i < 3; ++i) ui.frame(window, app);
  const std::size_t after = heap_bytes();

  const double start = thread_cpu_us();
  for (auto _ : state) ui.frame(window, app);
  const double used = thread_cpu_us() - start;

  Figures& figures = results()[{count, default_limits}];
  figures.frame_us = used / static_cast<double>(state.iterations());
  figures.memory_mib = static_cast<double>(after > before ? after - before : 0) / (1 << 20);
  state.counters["rows_laid_out"] = static_cast<double>(window.layout().message_rows);
  state.counters["memory_MiB"] = figures.memory_mib;
  state.counters["kept"] = static_cast<double>(app.history.total_messages());
}

// bench_flood_frame: a frame that files a slice of a flood (kIntakePerFrame new messages) into
// a conversation already at the default limit of 10,000, dropping as many of its oldest.
void bench_flood_frame(benchmark::State& state) {
  test::HeadlessUi ui;
  ChatWindow window(ui.fonts());
  App app(SharedCells::make(), "127.0.0.1",
          AppServices{.clipboard = std::make_shared<NoClipboard>(), .subscriber = nullptr});
  const auto slice = [] {
    std::vector<ChatMessage> messages;
    for (std::size_t i = 0; i < kIntakePerFrame; ++i) {
      std::string text = "flood " + std::to_string(i) + " ";
      while (text.size() < kBodyBytes) text += "lorem ipsum dolor sit amet ";
      text.resize(kBodyBytes);
      messages.push_back(ChatMessage{.sender = "01020304",
                                     .text = std::move(text),
                                     .time = "12:00",
                                     .channel = "kelvor",
                                     .sender_identity = std::string(64, 'a')});
    }
    return messages;
  };
  for (int i = 0; i < 12; ++i) {
    app.cells.inbox->set(slice());
    ui.frame(window, app);
  }
  double used = 0;
  for (auto _ : state) {
    state.PauseTiming();
    app.cells.inbox->set(slice());
    state.ResumeTiming();
    const double start = thread_cpu_us();
    ui.frame(window, app);
    used += thread_cpu_us() - start;
  }
  flood_frame_us() = used / static_cast<double>(state.iterations());
  state.counters["kept"] = static_cast<double>(app.history.total_messages());
}

BENCHMARK(bench_flood_frame)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

BENCHMARK(bench_frame)
    ->Args({100, 0})
    ->Args({10'000, 0})
    ->Args({200'000, 0})
    ->Args({200'000, 1})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);

}  // namespace
}  // namespace kelvor

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const auto& figures = kelvor::results();
  const auto base = figures.find({100, false});
  if (base == figures.end()) return 0;
  std::printf("\n%10s %-9s %13s %12s %11s %13s\n", "received", "limits", "frame CPU us", "frame ratio",
              "memory MiB", "memory ratio");
  for (const auto& [key, f] : figures) {
    std::printf("%10zu %-9s %13.1f %12.2f %11.1f %13.1f\n", key.first, key.second ? "default" : "keep all",
                f.frame_us, f.frame_us / base->second.frame_us, f.memory_mib,
                base->second.memory_mib > 0 ? f.memory_mib / base->second.memory_mib : 0.0);
  }
  if (kelvor::flood_frame_us() > 0) {
    std::printf("\na frame filing %zu flood messages: %.1f us CPU, %.1f x an idle frame of 100 messages\n",
                kelvor::kIntakePerFrame, kelvor::flood_frame_us(),
                kelvor::flood_frame_us() / base->second.frame_us);
  }
  return 0;
}
