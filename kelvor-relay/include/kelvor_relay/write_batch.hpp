#pragma once

// How the session groups queued frames into writes: one write per batch keeps a busy
// connection from costing a system call (and, over Tarn, a record) per frame.

#include <cstddef>

namespace kelvor_relay {

// Frames are copied into one buffer of about this size and written with one system call;
// under load a writer sends many frames per call instead of one.
inline constexpr std::size_t kWriteBatch = 64 * 1024;

// batch_length: how many of the `waiting` frames, whose sizes size_of(0), size_of(1), ... gives
// in queue order, go into the next write: at least one (a frame larger than a batch goes
// alone), then each following frame while the total stays within `batch`, stopping as soon as
// the total reaches it.
template <class SizeOf>
[[nodiscard]] constexpr std::size_t batch_length(std::size_t waiting, SizeOf&& size_of,
                                                 std::size_t batch = kWriteBatch) noexcept {
  std::size_t taken = 0;
  std::size_t bytes = 0;
  while (taken < waiting && (taken == 0 || bytes + size_of(taken) <= batch)) {
    bytes += size_of(taken);
    ++taken;
    if (bytes >= batch) break;
  }
  return taken;
}

}  // namespace kelvor_relay
