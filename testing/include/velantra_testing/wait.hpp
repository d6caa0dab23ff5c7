#pragma once

// Waiting in tests for what another thread or process does.

#include <chrono>
#include <thread>

namespace velantra_testing {

// kPatience is how long a test waits for something that should happen at once. It is only
// reached when a test fails, so it is generous for loaded machines and sanitizer builds.
inline constexpr std::chrono::milliseconds kPatience{10'000};

// eventually polls pred until it holds (true) or limit has passed (false).
template <class Predicate>
bool eventually(Predicate pred, std::chrono::milliseconds limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace velantra_testing
