#pragma once

// The window's profile work off its own thread. ProfileOpener derives the key and reads or
// writes the file for one request while the window keeps drawing, and hands the answer back
// through a cell the frame loop polls. ProfileSaver owns the open profile and writes what the
// window hands it, the latest book only, so that no frame waits for the disk.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "kelvor/profile_keeper.hpp"
#include "kelvor_gui/start_choice.hpp"

namespace kelvor {

class ProfileOpener {
 public:
  // ProfileOpener starts the request's work in directory at once.
  ProfileOpener(std::string directory, ProfileRequest request, KdfCost cost = default_kdf_cost());
  // ~ProfileOpener waits for the work to end.
  ~ProfileOpener();
  ProfileOpener(const ProfileOpener&) = delete;
  ProfileOpener& operator=(const ProfileOpener&) = delete;

  // poll: the answer, once, when the work is done; nothing before.
  [[nodiscard]] std::optional<ProfileResult<OpenedProfile>> poll();

 private:
  std::mutex mutex_;
  std::optional<ProfileResult<OpenedProfile>> answer_;
  std::thread thread_;
};

class ProfileSaver {
 public:
  explicit ProfileSaver(std::unique_ptr<ProfileKeeper> keeper);
  // ~ProfileSaver writes what is still pending, then stops.
  ~ProfileSaver();
  ProfileSaver(const ProfileSaver&) = delete;
  ProfileSaver& operator=(const ProfileSaver&) = delete;

  // offer hands the model's book over (book_of); a book still waiting is replaced by it.
  // The saver writes it when it differs from what it saved last.
  void offer(ProfileBook book);
  // flush waits until every book offered so far was dealt with (saved, unchanged or failed).
  void flush();
  // take_error: the last save's failure, once (nothing when it worked, or was told already).
  // A failed save is tried again with the next offer.
  [[nodiscard]] std::optional<std::string> take_error();
  // saves: how many times the profile was written.
  [[nodiscard]] std::size_t saves();

 private:
  void run();

  std::unique_ptr<ProfileKeeper> keeper_;  // used by the saver's thread only
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::optional<ProfileBook> pending_;
  bool busy_ = false;
  bool stopping_ = false;
  std::optional<std::string> error_;
  std::size_t saves_ = 0;
  std::thread thread_;
};

}  // namespace kelvor
