// A switch for tests: the system calls of both platform sides that can fail
// ask the hook first, and fail with the error it returns (an errno on POSIX,
// a Windows error code on Windows; 0: go on). This lets a test fail the Nth
// step of a replace for every N, from the inside, where a wrapper around the
// interface cannot reach, and a benchmark count the calls.
#pragma once

#include <functional>
#include <string_view>

namespace platform {

// `step` names the system call about to be made ("write", "fsync",
// "renameat2", ... on POSIX; "WriteFile", "FlushFileBuffers", ... on
// Windows). Pass an empty function to remove the hook. Safe while a sweep's
// threads run: the hook is called for one step at a time, and once
// SetFaultHook returns the old hook is not called again.
void SetFaultHook(std::function<int(std::string_view step)> hook);

// For the platform implementations: the error the hook injects into `step`,
// or 0 to go on.
int InjectedFault(std::string_view step);

}  // namespace platform
