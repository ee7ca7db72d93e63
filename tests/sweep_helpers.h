// What the POSIX sweep tests share: the fixtures, a sweep as lines, and a
// run killed at a chosen step.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.h"

namespace testing_helpers {

inline const char kZero[] = "[MAIN]\r\nNAME=a\r\n[OTHERS]\r\nUTF8LISTING=0\r\nQUOTA=5\r\n";
inline const char kZeroEdited[] = "[MAIN]\r\nNAME=a\r\n[OTHERS]\r\nUTF8LISTING=1\r\nQUOTA=5\r\n";
inline const char kOne[] = "[OTHERS]\r\nUTF8LISTING=1\r\n";

inline std::vector<std::string> Sweep(const TempTree& tree, platform::Platform& os = platform::Default(),
                                      SweepOptions options = TestOptions()) {
  VectorLines lines;
  SweepUserFolders(os, tree.base(), lines, options);
  return lines.lines;
}

inline std::string Ok(const std::string& name) { return name + "  ------  OK!"; }
inline std::string Pass(const std::string& name) { return name + "  ------  PASS!"; }
inline auto Fail(const std::string& name) { return FailLine(name); }

inline bool IsRoot() { return ::geteuid() == 0; }

inline int Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

inline std::vector<std::string> ReasonsOf(const TempTree& tree, bool dry_run, std::vector<std::string>* lines) {
  std::vector<std::string> reasons;
  SweepOptions options = TestOptions();
  options.dry_run = dry_run;
  options.on_result = OnFailure([&](const std::string&, const std::string& why) { reasons.push_back(why); });
  *lines = Sweep(tree, platform::Default(), options);
  return reasons;
}

// A sweep in a child that dies at call `n` of `step`, as a SIGKILL would
// end it: what it leaves is what a killed run leaves.
inline void SweepDyingAt(const TempTree& tree, const char* step, int n) {
  pid_t child = ::fork();
  if (child == 0) {
    int calls = 0;
    HookGuard guard([&](std::string_view s) {
      if (s == step && ++calls == n) _exit(0);
      return 0;
    });
    VectorLines lines;
    SweepUserFolders(platform::Default(), tree.base(), lines, TestOptions());
    _exit(1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run did not reach " << step;
}

}  // namespace testing_helpers
