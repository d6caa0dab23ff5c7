// The App's actions that add conversations to the list and take them off it.

#include <algorithm>

#include "kelvor/app.hpp"

namespace kelvor {

void App::join_channel(const std::string& name) {
  // Dropped first, so a name that is joined again no longer counts as left.
  std::erase(left_, name);
  ensure_conversation(name, false);
  select_channel(name);
}

void App::set_seen(bool seen) {
  // Only the change from unseen to seen clears the open channel's count; repeated calls with true
  // leave it alone.
  if (seen && !seen_) {
    if (Channel* channel = find_channel(current_channel)) channel->unread = 0;
  }
  seen_ = seen;
}

bool App::leave_conversation(const std::string& key) {
  if (key == kDefaultChannel) return false;
  const auto found =
      std::find_if(channels.begin(), channels.end(), [&](const Channel& c) { return c.name == key; });
  if (found == channels.end()) return false;
  channels.erase(found);
  // A direct conversation just goes from the list; a channel is also dropped from the shared
  // joined names and noted once in left_.
  if (!is_dm_key(key)) {
    cells.joined->update([&](std::vector<std::string>& joined) { std::erase(joined, key); });
    if (std::find(left_.begin(), left_.end(), key) == left_.end()) left_.push_back(key);
  }
  if (current_channel == key) select_channel(std::string(kDefaultChannel));
  return true;
}

}  // namespace kelvor
