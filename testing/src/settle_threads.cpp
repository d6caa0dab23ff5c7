// Linked into every test binary. ctest runs each test in a process of its own, which exits
// right after that test. Threads the product detaches by design (a client's receive thread,
// the connection worker) may still be finishing at that moment; one that ends while the
// process is already running its exit handlers never gets OpenSSL's per-thread state freed,
// and the leak checker of the sanitizer build reports it. Before exiting, give such threads
// a moment to end.

#include <dirent.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

std::size_t threads_in_process() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
  }
  return count;
}

class SettleThreads final : public ::testing::Environment {
 public:
  void TearDown() override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (threads_in_process() > 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

[[maybe_unused]] ::testing::Environment* const kSettleThreads =
    ::testing::AddGlobalTestEnvironment(new SettleThreads);

}  // namespace
