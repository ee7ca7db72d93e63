// Small tools shared by the tests: temporary trees, a line collector and
// forwarding wrappers around the platform that tests break one call at a time.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "platform/fault_hook.h"
#include "platform/platform.h"
#include "sweep/sweep.h"
#include "user_tree.h"

namespace testing_helpers {

namespace fs = std::filesystem;

// A fresh folder, removed with everything in it at the end of the test.
class TempTree {
 public:
  TempTree() {
    std::random_device random;
    for (;;) {
      root_ = fs::temp_directory_path() / ("utf8listing-test-" + std::to_string(random()));
      if (fs::create_directory(root_)) break;
    }
  }
  ~TempTree() {
    std::error_code ignored;
    // Read-only folders left by a test would stop the removal.
    for (auto it = fs::recursive_directory_iterator(root_, ignored); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
      } else if (!it->is_symlink(ignored)) {
        fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, ignored);
      }
    }
    fs::remove_all(root_, ignored);
  }
  const fs::path& root() const { return root_; }
  // The base folder as the sweep takes it: ending in a separator.
  std::string base() const { return (root_ / "").string(); }

  fs::path Folder(const std::string& name) const {
    fs::create_directories(root_ / name);
    return root_ / name;
  }
  fs::path Settings(const std::string& folder, const std::string& content) const {
    fs::path path = Folder(folder) / "userinfo.txt";
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

 private:
  fs::path root_;
};

inline std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Names in a folder that look like our temporary files.
inline std::vector<std::string> Leftovers(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code ignored;
  for (auto& e : fs::recursive_directory_iterator(folder, ignored)) {
    std::string name = e.path().filename().string();
    if (name.find(".tmp-") != std::string::npos) found.push_back(e.path().string());
  }
  return found;
}

// The options every in-process sweep of the tests starts from, and the extra
// arguments every run of the command line gets, so that a whole suite can be
// run again with other settings from one place.
// UTF8LISTING_TEST_JOBS (read by the tests only, never by the programs)
// sets how many folders are in hand; unset, the programs' default.
inline unsigned TestJobs() {
  const char* jobs = std::getenv("UTF8LISTING_TEST_JOBS");
  return jobs && *jobs ? static_cast<unsigned>(std::strtoul(jobs, nullptr, 10)) : kDefaultJobs;
}
inline SweepOptions TestOptions() {
  SweepOptions options;
  options.jobs = TestJobs();
  return options;
}
inline std::vector<std::string> TestArgs() { return {"--jobs", std::to_string(TestJobs())}; }

class VectorLines final : public TStrings {
 public:
  void Add(const std::string& line) override { lines.push_back(line); }
  std::vector<std::string> lines;
};

// Sets the platform's fault hook for its scope, and clears it also when the
// test fails or throws on the way.
class HookGuard {
 public:
  explicit HookGuard(std::function<int(std::string_view)> hook) { platform::SetFaultHook(std::move(hook)); }
  HookGuard(const HookGuard&) = delete;
  HookGuard& operator=(const HookGuard&) = delete;
  ~HookGuard() { platform::SetFaultHook({}); }
};

// Forwards every call; tests override only the one they break.
class FolderWrapper : public platform::Folder {
 public:
  explicit FolderWrapper(std::unique_ptr<platform::Folder> target) : target_(std::move(target)) {}
  platform::Status Next(std::uint32_t mask, platform::FolderEntry* entry) override {
    return target_->Next(mask, entry);
  }
  platform::Status OpenFolder(const std::string& name, std::unique_ptr<platform::Folder>* folder) override {
    return target_->OpenFolder(name, folder);
  }
  platform::Status FileExists(const std::string& name) override { return target_->FileExists(name); }
  platform::Status ReadFile(const std::string& name, std::uint64_t max_size, std::string* bytes,
                            platform::ReadState* read) override {
    return target_->ReadFile(name, max_size, bytes, read);
  }
  platform::Status ReplaceFile(const std::string& name, platform::ReadState& read, std::string_view old_bytes,
                               std::string_view bytes) override {
    return target_->ReplaceFile(name, read, old_bytes, bytes);
  }
  platform::Status CheckReplaceable(const std::string& name, std::string_view old_bytes,
                                    std::string_view bytes) override {
    return target_->CheckReplaceable(name, old_bytes, bytes);
  }
  platform::Status LockRun() override { return target_->LockRun(); }
  platform::Status Recover(const std::string& name, std::vector<std::string>* done, platform::Status* file) override {
    return target_->Recover(name, done, file);
  }
  platform::Status Identity(std::uint64_t* device, std::uint64_t* inode) override {
    return target_->Identity(device, inode);
  }
  const std::string& path() const override { return target_->path(); }

 protected:
  std::unique_ptr<platform::Folder> target_;
};

class PlatformWrapper : public platform::Platform {
 public:
  explicit PlatformWrapper(platform::Platform& target) : target_(target) {}
  std::string ExecutablePath() override { return target_.ExecutablePath(); }
  platform::Status OpenFolder(const std::string& path, platform::Mode mode,
                              std::unique_ptr<platform::Folder>* folder) override {
    return target_.OpenFolder(path, mode, folder);
  }
  char Separator() const override { return target_.Separator(); }
  unsigned CodePage() const override { return target_.CodePage(); }
  platform::Status CreateJournal(const std::string& path, platform::Folder& outside,
                                 std::unique_ptr<platform::AppendFile>* file) override {
    return target_.CreateJournal(path, outside, file);
  }

 protected:
  platform::Platform& target_;
};

// A long run's tree: user folders user0, user1, ... each with its value 0.
inline const std::string kZeroSettings = usertree::SettingsText(usertree::Kind::kZero);
inline const std::string kOneSettings = usertree::SettingsText(usertree::Kind::kOne);
inline void MakeUserFolders(const TempTree& tree, size_t count) {
  usertree::Write(tree.root(), usertree::Tree(count));
}
// Every file MakeUserFolders made is whole, old or edited; how many are edited.
inline size_t CountEdited(const TempTree& tree, size_t count) {
  const usertree::Tree made(count);
  size_t edited = 0;
  for (size_t i = 0; i < count; ++i) {
    std::string bytes = Slurp(tree.root() / made.Name(i) / "userinfo.txt");
    EXPECT_TRUE(bytes == kZeroSettings || bytes == kOneSettings) << "torn: " << bytes;
    edited += bytes == kOneSettings;
  }
  return edited;
}

// The platform as the window program sees it when it lies in `tree`.
class PlacedPlatform : public PlatformWrapper {
 public:
  explicit PlacedPlatform(const TempTree& tree)
#ifdef _WIN32
      : PlatformWrapper(platform::Default()), exe_(tree.base() + "utf8listing-helper.exe") {}
#else
      : PlatformWrapper(platform::Default()), exe_(tree.base() + "utf8listing-helper") {}
#endif
  std::string ExecutablePath() override { return exe_; }

 private:
  std::string exe_;
};

// Tells `on_listed` how many entries the base folder's listing has given.
class HookedPlatform : public PlacedPlatform {
 public:
  using PlacedPlatform::PlacedPlatform;
  std::function<void(size_t listed)> on_listed;
  size_t listed = 0;

  platform::Status OpenFolder(const std::string& path, platform::Mode mode,
                              std::unique_ptr<platform::Folder>* folder) override {
    platform::Status s = target_.OpenFolder(path, mode, folder);
    if (s.ok()) *folder = std::make_unique<Base>(std::move(*folder), *this);
    return s;
  }

 private:
  class Base : public FolderWrapper {
   public:
    Base(std::unique_ptr<platform::Folder> target, HookedPlatform& os) : FolderWrapper(std::move(target)), os_(os) {}
    platform::Status Next(std::uint32_t mask, platform::FolderEntry* entry) override {
      platform::Status s = target_->Next(mask, entry);
      if (s.ok() && os_.on_listed) os_.on_listed(++os_.listed);
      return s;
    }

   private:
    HookedPlatform& os_;
  };
};

// Calls `f` with the name and reason of every failed folder.
inline std::function<void(const FolderResult&)> OnFailure(
    std::function<void(const std::string& name, const std::string& reason)> f) {
  return [f = std::move(f)](const FolderResult& r) {
    if (r.outcome == FolderOutcome::kFailed) f(r.name, r.reason);
  };
}

// A FAIL line for `shown` (a name as lines show it), whatever its reason.
inline testing::Matcher<const std::string&> FailLine(const std::string& shown) {
  return testing::StartsWith(shown + std::string(kFailSuffix) + "  (");
}

inline bool IsFailLine(const std::string& line) { return line.find(kFailSuffix) != std::string::npos; }

}  // namespace testing_helpers
