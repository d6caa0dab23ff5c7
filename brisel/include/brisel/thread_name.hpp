#pragma once

// Names for the threads the relay client starts, so that ps, gdb and /proc show which is which
// and a process about to exit can tell whether any of them is still winding down.

#include <string_view>

namespace brisel {

// kThreadNamePrefix begins the name of every thread the client libraries start (the bridge's
// pumps and workers, the application's connection tasks).
inline constexpr std::string_view kThreadNamePrefix = "velantra-";

// name_this_thread names the calling thread kThreadNamePrefix followed by `role`; the kernel
// keeps at most 15 characters, so a role longer than 6 is cut. Threads the named one starts
// inherit the name. Failure to name changes nothing else and is ignored.
void name_this_thread(std::string_view role) noexcept;

}  // namespace brisel
