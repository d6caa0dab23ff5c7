/*
 * Moves slow profile work off the calling thread. ProfileOpener runs one request and keeps its
 * answer for poll(); ProfileSaver loops in run(), passing the newest offered book to the keeper.
 * Each shares its state with its thread under mutex_, which is not held during the slow work
 * itself.
 */
#include "kelvor_gui/profile_worker.hpp"

#include <utility>

namespace kelvor {

// The thread starts in the initialiser list and uses mutex_ and answer_, so both must be declared
// before thread_.
ProfileOpener::ProfileOpener(std::string directory, ProfileRequest request, KdfCost cost)
    : thread_([this, directory = std::move(directory), request = std::move(request), cost]() mutable {
        auto answer = open_or_create_profile(directory, std::move(request), cost);
        const std::lock_guard lock(mutex_);
        answer_.emplace(std::move(answer));
      }) {}

// The thread uses this object, so destroying it early blocks until the request is done.
ProfileOpener::~ProfileOpener() {
  if (thread_.joinable()) thread_.join();
}

std::optional<ProfileResult<OpenedProfile>> ProfileOpener::poll() {
  const std::lock_guard lock(mutex_);
  return std::exchange(answer_, std::nullopt);
}

ProfileSaver::ProfileSaver(std::unique_ptr<ProfileKeeper> keeper)
    : keeper_(std::move(keeper)), thread_([this] { run(); }) {}

ProfileSaver::~ProfileSaver() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void ProfileSaver::offer(ProfileBook book) {
  {
    const std::lock_guard lock(mutex_);
    // Replaces a book not yet picked up, so intermediate states may be skipped.
    pending_ = std::move(book);
  }
  wake_.notify_one();
}

void ProfileSaver::flush() {
  std::unique_lock lock(mutex_);
  // run() empties pending_ before it writes, so busy_ is needed to cover the write itself.
  done_.wait(lock, [this] { return !pending_ && !busy_; });
}

std::optional<std::string> ProfileSaver::take_error() {
  const std::lock_guard lock(mutex_);
  return std::exchange(error_, std::nullopt);
}

std::size_t ProfileSaver::saves() {
  const std::lock_guard lock(mutex_);
  return saves_;
}

void ProfileSaver::run() {
  std::unique_lock lock(mutex_);
  bool failing = false;
  for (;;) {
    wake_.wait(lock, [this] { return pending_.has_value() || stopping_; });
    // What is pending when asked to stop is still written: it is the last state the user saw.
    if (!pending_) return;
    ProfileBook book = std::move(*pending_);
    pending_.reset();
    busy_ = true;
    lock.unlock();
    auto saved = keeper_->keep(std::move(book));
    lock.lock();
    busy_ = false;
    if (saved) {
      if (*saved) ++saves_;
      failing = false;
    } else if (!failing) {
      // Said once until a save works again, as the terminal client does.
      error_ = std::move(saved.error().text);
      failing = true;
    }
    done_.notify_all();
  }
}

}  // namespace kelvor
