// Every step of the platform failing in turn, from inside the platform
// layer (POSIX or Windows), in every path a sweep takes: the replace, the
// recovery of a killed run's leftover, a dry run, the listing and the lock.
#ifdef _WIN32
// Before the platform's header, as in the platform itself: ReplaceFile is
// one of its macros.
#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "helpers.h"
#include "platform/fault_hook.h"
#include "sweep/ini_file.h"
#ifdef _WIN32
#include "platform/win32/leftover_names.h"
#else
#include "platform/posix/temp_names.h"
#endif

namespace {

using namespace testing_helpers;
using testing::IsEmpty;

const char kBefore[] = "[OTHERS]\r\nUTF8LISTING=0\r\nKEEP=me\r\n";
const char kAfter[] = "[OTHERS]\r\nUTF8LISTING=1\r\nKEEP=me\r\n";
// A value that must be added: the edit takes a temporary file and the
// rename, where one of the same length is written into the file.
const char kAddBefore[] = "[OTHERS]\r\nKEEP=me\r\n";
const char kAddAfter[] = "[OTHERS]\r\nKEEP=me\r\nUTF8LISTING=1\r\n";

std::string LineFor(const std::vector<std::string>& lines, const std::string& name) {
  for (auto& l : lines) {
    if (l.rfind(name + "  ", 0) == 0) return l;
  }
  return "";
}

// Steps of opening and listing the base folder and of its lock, which fail
// the whole run (on POSIX the lock also looks at the folder, and makes and
// opens its lock file).
bool IsListingStep(const std::string& step) {
  for (const char* s : {"open", "fcntl(F_DUPFD_CLOEXEC)", "fdopendir", "readdir", "flock", "fstat", "mkdir",
                        "openat", "OpenBaseFolder",
                        "GetCurrentDirectoryW", "FindFirstFileW", "FindNextFileW",
                        "GetFileInformationByHandle(run lock)", "CreateSemaphoreW(run lock)",
                        "WaitForSingleObject(run lock)"}) {
    if (step == s) return true;
  }
  return false;
}

// Steps whose failure the platform takes, by design, as a feature this file
// system or this user lacks, so that the run goes on and may end OK: no
// lease (a failed look at it counts as a broken lease: the edit is redone),
// no inode flags, no mount information.
// A process that cannot be asked about counts as running: its leftovers
// stay. A run lock refused in the global namespace is taken in the
// session's; on POSIX a folder for the locks that cannot be made (no /run,
// a read-only one) leaves the run unlocked, and a dry run that cannot learn
// the file system's free room foresees nothing of it.
bool MayGoOn(const std::string& step) {
  for (const char* s : {"fcntl(F_SETSIG)", "fcntl(F_SETLEASE)", "fcntl(F_GETLEASE)", "ioctl(FS_IOC_GETFLAGS)", "mkdir", "fstatvfs",
                        "statx", "kill", "OpenProcess", "WaitForSingleObject(process)", "GetProcessTimes",
                        "CreateSemaphoreW(run lock)"}) {
    if (step == s) return true;
  }
  return false;
}

// Looks at a name and the last removal, whose failure the POSIX replace
// takes as a change (the edit is redone), or ignores after the swap, where a
// copy of the old content may stay for the next run to remove (on Windows
// the removal of the original's second name by handle, which falls back to
// its name; the look after a write in place, which counts as a change: the
// file is read again). Their failure may end OK, and leave such a copy.
bool IsLookOrCleanup(const std::string& step) {
  return step == "fstat" || step == "fstatat" || step == "unlinkat" ||
         step == "SetFileInformationByHandle(FileDispositionInfo)" ||
         step == "GetFileInformationByHandleEx(after the write)";
}

// What is left is at one of our own names, for a later run to judge.
bool AtOurName(const std::string& leftover) {
#ifdef _WIN32
  (void)leftover;
  return false;
#else
  platform::posix::TempInfo info;
  return platform::posix::ParseTemp("userinfo.txt", fs::path(leftover).filename().string(), &info);
#endif
}

// A FAIL line of this run's kind for `shown`.
testing::Matcher<const std::string&> Failed(const std::string& shown, bool dry_run) {
  return testing::StartsWith(shown + std::string(dry_run ? kWouldFailSuffix : kFailSuffix) + "  (");
}

#ifndef _WIN32
// Reasons that, as the full seam shows, do not carry the system's error:
// a failed look at our own temporary file is reported as a stranger at its
// name.
bool DropsTheError(const std::string& reason) {
  return reason.find("our temporary file was replaced by another") != std::string::npos;
}
#endif

// The paths of a sweep the steps are failed in.
enum class Path { kReplace, kRecovery, kDryRun };

// What a run killed after its flush leaves: our temporary file holding the
// edit, under a name of a process that is gone.
std::string KilledRunsLeftover(const fs::path& file, const std::string& edit) {
#ifdef _WIN32
  std::wstring name =
      file.filename().wstring() + platform::win32::TempSuffix(platform::win32::RunPart(0xFFFFFFF0u, 1, 2), 3, edit);
  std::ofstream(file.parent_path() / name, std::ios::binary) << edit;
  return fs::path(name).string();
#else
  pid_t dead = ::fork();
  if (dead == 0) _exit(0);
  ::waitpid(dead, nullptr, 0);
  struct stat st;
  ::stat(file.c_str(), &st);
  std::string unique = std::to_string(dead) + "-1-2";
  std::string name = platform::posix::TempName(file.filename().string(), unique, st.st_ino, edit);
  std::ofstream(file.parent_path() / name, std::ios::binary) << edit;
  return name;
#endif
}

// Fail call number N (counting every step of the whole sweep) with `error`,
// for N = 1, 2, ... until a sweep runs without reaching step N, in every
// path; then every step of the platform's table must have failed somewhere.
TEST(ReplaceFaultTest, EveryStepFailingLeavesOldOrNewBytesAndNoTemporary) {
#ifdef _WIN32
  // ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_DISK_FULL, ERROR_IO_DEVICE
  const int errors[] = {5, 32, 112, 1117};
  // Not on this path with a local disk and a full base path: the classic
  // rename where the POSIX one is missing, the removal of our temporary file
  // through its handle (only after another failure, and one fault is
  // injected at a time), a backup an older version left, a process of the
  // leftover's id still there, the look FileExists makes (in a sweep the
  // recovery's listing answers), a relative base folder or one relative to
  // another drive, the program's own path, and a run lock someone else made
  // (its owner) or keeps us out of.
  // The journal's own steps are failed by undo_test (JournalFileTest).
  const std::set<std::string> unreached = {"SetFileInformationByHandle(FileRenameInfo)", "MoveFileExW",
                                           "WaitForSingleObject(process)", "GetProcessTimes", "GetFileAttributesW",
                                           "GetCurrentDirectoryW", "GetModuleFileNameW", "GetFullPathNameW",
                                           "GetSecurityInfo(run lock)", "OpenSemaphoreW(run lock)",
                                           "CreateFileW(journal)", "GetFileInformationByHandle(journal)",
                                           "GetFinalPathNameByHandleW", "SetFilePointerEx", "SetEndOfFile"};
#else
  const int errors[] = {EIO, ENOSPC, EDQUOT, EACCES, EMFILE, EBUSY, EPERM, EROFS, EXDEV};
  // Not on this path on a local ext4 as root: the rename where the file
  // system cannot exchange, the setting of flags the original lacks, an
  // attribute the new file has and the original lacks (a folder's default
  // ACL), a race that leaves a server's version at our name, the program's
  // own path; a close of our temporary file, which stays open for its lease
  // until the edit is settled and is closed then without a step.
  // The journal's own truncate is failed by undo_test (JournalFileTest).
  const std::set<std::string> unreached = {"renameat", "ioctl", "renameat2(RENAME_NOREPLACE)", "readlink",
                                           "fremovexattr", "ftruncate", "fstatat(no links)", "close", "dup3"};
#endif
  std::set<std::string> failed_steps;
  int injected = 0, kept_for_the_next_run = 0, without_the_error = 0;
  const bool value_added[] = {false, true};
  for (bool added : value_added)
  for (Path path : {Path::kReplace, Path::kRecovery, Path::kDryRun}) {
    const std::string before = added ? kAddBefore : kBefore, after = added ? kAddAfter : kAfter;
    for (int error : errors) {
      for (int n = 1;; ++n) {
        TempTree tree;
        auto a = tree.Settings("a", before);
#ifndef _WIN32
        // Metadata to carry over: an attribute, and as root another owner.
        ::setxattr(a.c_str(), "user.kept", "1", 1, 0);
        if (::geteuid() == 0) ::chown(a.c_str(), 65534, 65534);
#endif
        std::string leftover = path == Path::kReplace ? "" : KilledRunsLeftover(a, after);
        int calls = 0;
        std::string failed_step;
        VectorLines lines;
        std::vector<std::string> reasons;
        SweepOptions options = TestOptions();
        options.dry_run = path == Path::kDryRun;
        options.on_result = OnFailure([&](const std::string&, const std::string& why) { reasons.push_back(why); });
        bool kept = false;
        options.on_note = [&](const std::string& note) { kept |= note.find("kept") != std::string::npos; };
        {
          HookGuard guard([&](std::string_view step) {
            if (++calls != n) return 0;
            failed_step = step;
            return error;
          });
          SweepUserFolders(platform::Default(), tree.base(), lines, options);
        }
        SCOPED_TRACE(std::string(added ? "value added, " : "") + "path " + std::to_string(static_cast<int>(path)) + ", error " + std::to_string(error) +
                     ", step " + std::to_string(n) + " (" + failed_step + ")");
        std::string content = Slurp(a);
        EXPECT_TRUE(content == before || content == after) << "torn file: " << content;
        std::vector<std::string> left = Leftovers(tree.root());
        if (!leftover.empty() && left.size() == 1 && fs::path(left[0]).filename() == leftover) left.clear();
        if (left.size() == 1 && IsLookOrCleanup(failed_step) && AtOurName(left[0])) {
          left.clear();
          ++kept_for_the_next_run;
        }
        EXPECT_THAT(left, IsEmpty());
        injected += !failed_step.empty();
        failed_steps.insert(failed_step);
        std::string line = LineFor(lines.lines, "a");
        bool ok = line == (options.dry_run ? "a  ------  WOULD CHANGE (dry run)" : "a  ------  OK!");
        if (failed_step.empty()) {
          EXPECT_TRUE(ok) << line;
          EXPECT_EQ(content, options.dry_run ? before : after);
          if (!leftover.empty() && !options.dry_run) {
            EXPECT_FALSE(fs::exists(a.parent_path() / leftover));
          }
          break;
        }
        ASSERT_FALSE(lines.lines.empty());
        if (lines.lines.back().starts_with(DisplayText(tree.base()) + "  ")) {
          // A listing that cannot start or breaks off, or a lock that cannot
          // be taken, is reported, never taken for a complete run.
          EXPECT_TRUE(IsListingStep(failed_step)) << lines.lines.back();
          EXPECT_THAT(lines.lines.back(), Failed(DisplayText(tree.base()), options.dry_run));
          EXPECT_EQ(content, line.empty() || options.dry_run ? before : after);
          continue;
        }
        // A leftover that a failed look cannot prove ours is kept, and said
        // so: the run goes on.
        bool kept_leftover = path != Path::kReplace && kept && fs::exists(a.parent_path() / leftover);
        if (ok && (MayGoOn(failed_step) || IsLookOrCleanup(failed_step) || kept_leftover)) {
          EXPECT_EQ(content, options.dry_run ? before : after);
          continue;
        }
#ifdef _WIN32
        // A sharing violation, and an open target refusing the rename, are
        // waited out and tried again: then the step after it decides. The
        // write in place that cannot open the file for either reason leaves
        // the edit to the replace.
        if ((error == 32 || (error == 5 && (failed_step == "SetFileInformationByHandle(FileRenameInfo)" ||
                                            failed_step == "CreateFileW(in place)"))) &&
            ok) {
          EXPECT_EQ(content, options.dry_run ? before : after);
          continue;
        }
#endif
        EXPECT_THAT(line, Failed("a", options.dry_run)) << "never OK after a failed step";
        if (reasons.size() != 1u) {
          ADD_FAILURE() << "reasons: " << reasons.size();
          continue;
        }
#ifndef _WIN32
        if (DropsTheError(reasons[0])) {
          ++without_the_error;
        } else {
          EXPECT_NE(reasons[0].find(std::strerror(error)), std::string::npos) << reasons[0];
        }
#endif
        if (content == after) {
#ifdef _WIN32
          // After the swap, or the file after a write into it.
          EXPECT_TRUE(reasons[0].find("after the swap") != std::string::npos ||
                      reasons[0].find("but flushing") != std::string::npos)
              << reasons[0];
#else
          // The folder after the exchange, or the file after a write into it.
          EXPECT_NE(reasons[0].find("but flushing"), std::string::npos) << reasons[0];
#endif
        }
      }
    }
  }
  std::vector<std::string> never;
  for (std::string_view step : platform::SystemCallSteps()) {
    if (!failed_steps.count(std::string(step)) && !unreached.count(std::string(step))) never.emplace_back(step);
  }
  EXPECT_THAT(never, IsEmpty()) << "steps of the table no path reached";
  std::printf("figure: %zu steps in the table, %zu failed in some path; %d faults injected, one at each step of "
              "each path with each error code; %d left a copy at our own name for a later run, %d reasons without the error\n",
              platform::SystemCallSteps().size(), failed_steps.size() - 1, injected, kept_for_the_next_run,
              without_the_error);
}

// A failure in one folder leaves the folders after it to be handled.
TEST(ReplaceFaultTest, LaterFoldersStillHandled) {
  TempTree tree;
  tree.Settings("a", kBefore);
  tree.Settings("b", kBefore);
  tree.Settings("c", kBefore);
  int renames = 0;
#ifdef _WIN32
  const std::string_view rename = "SetFileInformationByHandle(FileRenameInfoEx)", in_place = "WriteFile(in place)";
  const int error = ERROR_IO_DEVICE;
#else
  const std::string_view rename = "renameat2", in_place = "pwrite";
  const int error = EIO;
#endif
  // The write that puts the edit in place: the rename, or the write into the
  // file itself for a value of the same length.
  HookGuard guard([&](std::string_view step) {
    return (step == rename || step == in_place) && renames++ == 0 ? error : 0;
  });
  VectorLines lines;
  SweepUserFolders(platform::Default(), tree.base(), lines, TestOptions());
  int ok = 0, fail = 0;
  for (auto& l : lines.lines) {
    ok += l.ends_with("OK!");
    fail += IsFailLine(l);
  }
  EXPECT_EQ(ok, 2);
  EXPECT_EQ(fail, 1);
}

// The server rewrites the file between our read and our replace: its change
// must survive, and ours must land on top of it.
class RacingFolder : public FolderWrapper {
 public:
  RacingFolder(std::unique_ptr<platform::Folder> target, fs::path file, int races)
      : FolderWrapper(std::move(target)), file_(std::move(file)), races_(races) {}
  platform::Status ReplaceFile(const std::string& name, platform::ReadState& read, std::string_view old_bytes,
                               std::string_view bytes) override {
    if (races_-- > 0) {
      std::ofstream(file_, std::ios::binary | std::ios::app) << "SERVER" << races_ << "=x\r\n";
    }
    return FolderWrapper::ReplaceFile(name, read, old_bytes, bytes);
  }

 private:
  fs::path file_;
  int races_;
};

class RacingPlatform : public PlatformWrapper {
 public:
  RacingPlatform(platform::Platform& target, int races) : PlatformWrapper(target), races_(races) {}
  platform::Status OpenFolder(const std::string& path, platform::Mode mode,
                              std::unique_ptr<platform::Folder>* folder) override {
    platform::Status s = target_.OpenFolder(path, mode, folder);
    if (s.ok()) *folder = std::make_unique<Base>(std::move(*folder), races_);
    return s;
  }

 private:
  class Base : public FolderWrapper {
   public:
    Base(std::unique_ptr<platform::Folder> target, int races) : FolderWrapper(std::move(target)), races_(races) {}
    platform::Status OpenFolder(const std::string& name, std::unique_ptr<platform::Folder>* folder) override {
      platform::Status s = target_->OpenFolder(name, folder);
      fs::path file = fs::path(target_->path()) / name / "userinfo.txt";
      if (s.ok()) *folder = std::make_unique<RacingFolder>(std::move(*folder), file, races_);
      return s;
    }
    int races_;
  };
  int races_;
};

TEST(ReplaceFaultTest, ConcurrentWriteIsRedoneNotLost) {
  TempTree tree;
  auto a = tree.Settings("a", kBefore);
  RacingPlatform os(platform::Default(), 2);
  VectorLines lines;
  SweepUserFolders(os, tree.base(), lines, TestOptions());
  EXPECT_EQ(lines.lines, std::vector<std::string>{"a  ------  OK!"});
  EXPECT_EQ(Slurp(a), std::string(kAfter) + "SERVER1=x\r\nSERVER0=x\r\n");
}

TEST(ReplaceFaultTest, FileThatKeepsChangingFails) {
  TempTree tree;
  auto a = tree.Settings("a", kBefore);
  RacingPlatform os(platform::Default(), 1000);
  VectorLines lines;
  SweepUserFolders(os, tree.base(), lines, TestOptions());
  EXPECT_THAT(lines.lines, ElementsAre(FailLine("a")));
  EXPECT_EQ(Slurp(a).find("UTF8LISTING=1"), std::string::npos);
  EXPECT_THAT(Leftovers(tree.root()), IsEmpty());
}

}  // namespace
