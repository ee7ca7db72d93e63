// Every step of a replace failing in turn, from inside the POSIX layer.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "helpers.h"
#include "platform/fault_hook.h"
#include "sweep/ini_file.h"

namespace {

using namespace testing_helpers;
using testing::IsEmpty;

const char kBefore[] = "[OTHERS]\r\nUTF8LISTING=0\r\nKEEP=me\r\n";
const char kAfter[] = "[OTHERS]\r\nUTF8LISTING=1\r\nKEEP=me\r\n";

class HookGuard {
 public:
  explicit HookGuard(std::function<int(std::string_view)> hook) { platform::SetFaultHook(std::move(hook)); }
  ~HookGuard() { platform::SetFaultHook({}); }
};

std::string LineFor(const std::vector<std::string>& lines, const std::string& name) {
  for (auto& l : lines) {
    if (l.rfind(name + "  ", 0) == 0) return l;
  }
  return "";
}

// Steps of opening and listing the base folder, which fail the whole run.
bool IsListingStep(const std::string& step) {
  for (const char* s : {"open", "opendir", "readdir", "OpenBaseFolder", "FindFirstFileW", "FindNextFileW",
                        "GetFileInformationByHandle(run lock)", "CreateSemaphoreW(run lock)"}) {
    if (step == s) return true;
  }
  return false;
}

// Fail call number N (counting every step of the whole sweep) with `error`,
// for N = 1, 2, ... until a sweep runs without reaching step N.
TEST(ReplaceFaultTest, EveryStepFailingLeavesOldOrNewBytesAndNoTemporary) {
#ifdef _WIN32
  // ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_DISK_FULL, ERROR_IO_DEVICE
  const int errors[] = {5, 32, 112, 1117};
#else
  const int errors[] = {EIO, ENOSPC, EDQUOT, EACCES, EMFILE, EBUSY, EPERM, EROFS, EXDEV};
#endif
  int injected = 0;
  for (int error : errors) {
    for (int n = 1;; ++n) {
      TempTree tree;
      auto a = tree.Settings("a", kBefore);
      int calls = 0;
      std::string failed_step;
      VectorLines lines;
      std::vector<std::string> reasons;
      SweepOptions options = TestOptions();
      options.on_result = OnFailure([&](const std::string&, const std::string& why) { reasons.push_back(why); });
      {
        HookGuard guard([&](std::string_view step) {
          if (++calls != n) return 0;
          failed_step = step;
          return error;
        });
        SweepUserFolders(platform::Default(), tree.base(), lines, options);
      }
      SCOPED_TRACE("errno " + std::string(std::strerror(error)) + ", step " + std::to_string(n) + " (" +
                   failed_step + ")");
      std::string content = Slurp(a);
      EXPECT_TRUE(content == kBefore || content == kAfter) << "torn file: " << content;
      EXPECT_THAT(Leftovers(tree.root()), IsEmpty());
      injected += !failed_step.empty();
      if (failed_step.empty()) {
        EXPECT_EQ(LineFor(lines.lines, "a"), "a  ------  OK!");
        EXPECT_EQ(content, kAfter);
        break;
      }
      if (IsListingStep(failed_step)) {
        // A listing that cannot start or breaks off is reported, never
        // taken for a complete run.
        ASSERT_FALSE(lines.lines.empty());
        EXPECT_THAT(lines.lines.back(), FailLine(DisplayText(tree.base())));
        EXPECT_EQ(content, LineFor(lines.lines, "a").empty() ? kBefore : kAfter);
        continue;
      }
#ifdef _WIN32
      // A sharing violation, and an open target refusing the rename, are
      // waited out and tried again: then the step after it decides.
      if ((error == 32 || (error == 5 && failed_step == "SetFileInformationByHandle(FileRenameInfo)")) &&
          LineFor(lines.lines, "a") == "a  ------  OK!") {
        EXPECT_EQ(content, kAfter);
        continue;
      }
#endif
      EXPECT_THAT(LineFor(lines.lines, "a"), FailLine("a")) << "never OK after a failed step";
      ASSERT_EQ(reasons.size(), 1u);
#ifndef _WIN32
      EXPECT_NE(reasons[0].find(std::strerror(error)), std::string::npos) << reasons[0];
#endif
      if (content == kAfter) {
#ifdef _WIN32
        EXPECT_NE(reasons[0].find("after the swap"), std::string::npos) << reasons[0];
#else
        EXPECT_NE(reasons[0].find("flushing its folder"), std::string::npos) << reasons[0];
#endif
      }
    }
  }
  std::printf("figure: %d faults injected, one at each step with each error code\n", injected);
}

// A failure in one folder leaves the folders after it to be handled.
TEST(ReplaceFaultTest, LaterFoldersStillHandled) {
  TempTree tree;
  tree.Settings("a", kBefore);
  tree.Settings("b", kBefore);
  tree.Settings("c", kBefore);
  int renames = 0;
#ifdef _WIN32
  const std::string_view rename = "SetFileInformationByHandle(FileRenameInfoEx)";
#else
  const std::string_view rename = "renameat2";
#endif
  HookGuard guard([&](std::string_view step) { return step == rename && renames++ == 0 ? EIO : 0; });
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
  platform::Status ReplaceFile(const std::string& name, const platform::FileStamp& stamp,
                               std::string_view old_bytes, std::string_view bytes) override {
    if (races_-- > 0) {
      std::ofstream(file_, std::ios::binary | std::ios::app) << "SERVER" << races_ << "=x\r\n";
    }
    return FolderWrapper::ReplaceFile(name, stamp, old_bytes, bytes);
  }

 private:
  fs::path file_;
  int races_;
};

class RacingPlatform : public PlatformWrapper {
 public:
  RacingPlatform(platform::Platform& target, int races) : PlatformWrapper(target), races_(races) {}
  platform::Status OpenFolder(const std::string& path, std::unique_ptr<platform::Folder>* folder) override {
    platform::Status s = target_.OpenFolder(path, folder);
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
