// A switch for tests: every system call of both platform sides goes through
// one table of thin wrappers (posix/syscalls.h, win32/syscalls.h), and each
// wrapper asks the hook first and fails with the error it returns (an errno
// on POSIX, a Windows error code on Windows; 0: go on). This lets a test fail
// the Nth step of a replace for every N, from the inside, where a wrapper
// around the interface cannot reach, and a benchmark count the calls.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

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

// Every step of this platform's table, each name once: what a fault test
// must see fail.
std::vector<std::string_view> SystemCallSteps();

}  // namespace platform
