#include "brisel/thread_name.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>

namespace brisel {

void name_this_thread(std::string_view role) noexcept {
  // 15 characters and the terminating zero: the kernel's limit for a thread name.
  std::array<char, 16> name{};
  const auto prefix_end = std::copy(kThreadNamePrefix.begin(), kThreadNamePrefix.end(), name.begin());
  const std::size_t room = static_cast<std::size_t>(name.end() - prefix_end) - 1;
  std::copy_n(role.begin(), std::min(role.size(), room), prefix_end);
  (void)::pthread_setname_np(::pthread_self(), name.data());
}

}  // namespace brisel
