// Linked into every test binary. ctest runs each test in a process of its own, which exits
// right after that test. Threads the client libraries detach by design (the bridge's pumps, the
// application's connection tasks) may still be finishing at that moment; one that ends while
// the process is already running its exit handlers never gets OpenSSL's per-thread state
// freed, and the leak checker of the sanitizer build reports it. Before exiting, wait for those
// threads, and only those, to end: they carry names beginning "velantra-"
// (brisel::kThreadNamePrefix). Threads that live until the process ends anyway, such as Asio's
// system pool, are not waited for.

#include <dirent.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr const char kProductPrefix[] = "velantra-";

// product_threads_running counts the threads of this process whose name begins with the
// client libraries' prefix.
std::size_t product_threads_running() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      const std::string path = std::string("/proc/self/task/") + entry->d_name + "/comm";
      if (std::FILE* comm = std::fopen(path.c_str(), "r")) {
        char name[32] = {};
        if (std::fgets(name, sizeof name, comm) != nullptr &&
            std::strncmp(name, kProductPrefix, sizeof kProductPrefix - 1) == 0) {
          ++count;
        }
        std::fclose(comm);
      }
    }
    ::closedir(dir);
  }
  return count;
}

class SettleThreads final : public ::testing::Environment {
 public:
  void TearDown() override {
    // Bounded: a thread that never ends would otherwise hold the process for ever; the leak
    // checker then names it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (product_threads_running() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

[[maybe_unused]] ::testing::Environment* const kSettleThreads =
    ::testing::AddGlobalTestEnvironment(new SettleThreads);

}  // namespace
