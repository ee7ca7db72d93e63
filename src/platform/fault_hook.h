// A switch for tests: every step of the POSIX file operations that can fail
// asks the hook first, and fails with the errno it returns (0: go on). This
// lets a test fail the Nth step of a replace for every N, from the inside,
// where a wrapper around the interface cannot reach.
#pragma once

#include <functional>
#include <string_view>

namespace platform {

// `step` names the system call about to be made ("write", "fsync",
// "renameat", ...). Pass an empty function to remove the hook. Safe while
// a sweep's threads run: the hook is called for one step at a time, and
// once SetFaultHook returns the old hook is not called again.
void SetFaultHook(std::function<int(std::string_view step)> hook);

// For the platform implementations: the error the hook injects into `step`,
// or 0 to go on.
int InjectedFault(std::string_view step);

}  // namespace platform
