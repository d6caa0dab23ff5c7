// What keeping direct messages on disk costs the relay: the journal's lock is held while a
// message is appended to the inbox store, so this is the time every other routing waits.
//
//   kelvor-relay-inbox-store-bench [DIR] [--benchmark_...]
//
// BM_LogInMemory is the same message kept by the in-memory log instead (no --inbox-store), the
// baseline. BM_StoreAppend runs with one inbox at its byte budget, so every append also drops
// the oldest message; BM_StoreSince reads a whole inbox of 100 messages back.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "brisel/frame.hpp"
#include "kelvor_relay/delivery_log.hpp"
#include "kelvor_relay/inbox_store.hpp"

namespace {

using kelvor_relay::Identity;
using kelvor_relay::InboxStore;

std::filesystem::path g_dir = std::filesystem::temp_directory_path();

brisel::Bytes dm(const Identity& to, std::size_t body) {
  brisel::Frame f;
  f.frame_type = static_cast<std::uint8_t>(brisel::FrameType::Dm);
  f.flags = brisel::kDmFlags;
  f.payload.assign(to.begin(), to.end());
  f.payload.resize(brisel::kDmHeaderLen + body, 0x5A);
  return f.encode();
}

struct Fresh {
  explicit Fresh(kelvor_relay::InboxStoreLimits limits) {
    path = g_dir / ("inbox-store-bench-" + std::to_string(::getpid()) + ".db");
    std::filesystem::remove(path);
    auto opened = InboxStore::open(path.string(), limits, 1, kelvor_relay::WallClock::now());
    if (opened) store = std::move(*opened);
  }
  ~Fresh() {
    store.reset();
    std::filesystem::remove(path);
    std::filesystem::remove(path.string() + "-wal");
  }
  std::filesystem::path path;
  std::unique_ptr<InboxStore> store;
};

constexpr std::size_t kBody = 300;  // a short sealed text

void BM_StoreAppend(benchmark::State& state) {
  kelvor_relay::InboxStoreLimits limits;
  limits.inbox_bytes = 100 * (kBody + 200);
  Fresh fresh(limits);
  if (!fresh.store) {
    state.SkipWithError("store not opened");
    return;
  }
  Identity inbox{};
  inbox.fill(1);
  const auto now = kelvor_relay::WallClock::now();
  if (!fresh.store->prove(inbox, now)) state.SkipWithError("prove failed");
  const brisel::Bytes frame = dm(inbox, kBody);
  brisel::MessageId id{};
  std::uint64_t n = 0;
  for (auto _ : state) {
    ++n;
    std::copy_n(reinterpret_cast<const std::uint8_t*>(&n), sizeof n, id.begin());
    if (!fresh.store->append(inbox, frame, id, now)) state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreAppend);

void BM_LogInMemory(benchmark::State& state) {
  kelvor_relay::DeliveryLog log(kelvor_relay::LogLimits{}, 1);
  Identity inbox{};
  inbox.fill(1);
  log.inbox_proven(inbox);
  const kelvor_relay::SharedFrame frame = kelvor_relay::make_shared_frame(dm(inbox, kBody));
  const auto key = kelvor_relay::LogKey::inbox(inbox);
  brisel::MessageId id{};
  std::uint64_t n = 0;
  for (auto _ : state) {
    ++n;
    std::copy_n(reinterpret_cast<const std::uint8_t*>(&n), sizeof n, id.begin());
    benchmark::DoNotOptimize(log.append(key, frame, {inbox, id}, true, kelvor_relay::LogClock::now()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogInMemory);

void BM_StoreSince(benchmark::State& state) {
  Fresh fresh({});
  if (!fresh.store) {
    state.SkipWithError("store not opened");
    return;
  }
  Identity inbox{};
  inbox.fill(1);
  const auto now = kelvor_relay::WallClock::now();
  if (!fresh.store->prove(inbox, now)) state.SkipWithError("prove failed");
  const brisel::Bytes frame = dm(inbox, kBody);
  for (int i = 0; i < 100; ++i) {
    if (!fresh.store->append(inbox, frame, std::nullopt, now)) state.SkipWithError("append failed");
  }
  for (auto _ : state) {
    auto held = fresh.store->since(inbox, 0, 0, now);
    if (!held || held->size() != 100) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(held);
  }
}
BENCHMARK(BM_StoreSince);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // A directory of the caller's choice: the disk it is on decides what an append costs.
  if (argc > 1) g_dir = argv[1];
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
