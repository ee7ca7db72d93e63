#include "sweep/sweep.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>

#include "helpers.h"
#include "platform/fault_hook.h"
#include "sweep/ini_file.h"

namespace {

using namespace testing_helpers;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

const char kZero[] = "[MAIN]\r\nNAME=a\r\n[OTHERS]\r\nUTF8LISTING=0\r\nQUOTA=5\r\n";
const char kZeroEdited[] = "[MAIN]\r\nNAME=a\r\n[OTHERS]\r\nUTF8LISTING=1\r\nQUOTA=5\r\n";
const char kOne[] = "[OTHERS]\r\nUTF8LISTING=1\r\n";

std::vector<std::string> Sweep(const TempTree& tree, platform::Platform& os = platform::Default(),
                               SweepOptions options = {}) {
  VectorLines lines;
  SweepUserFolders(os, tree.base(), lines, options);
  return lines.lines;
}

std::string Ok(const std::string& name) { return name + "  ------  OK!"; }
std::string Pass(const std::string& name) { return name + "  ------  PASS!"; }
std::string Fail(const std::string& name) { return name + "  ------  FAIL!"; }

bool IsRoot() { return ::geteuid() == 0; }

TEST(SweepTest, OneLinePerUserFolderAndTheFilesAsExpected) {
  TempTree tree;
  auto zero = tree.Settings("zero", kZero);
  auto one = tree.Settings("one", kOne);
  auto no_key = tree.Settings("nokey", "[OTHERS]\nA=1\n");
  auto no_section = tree.Settings("nosection", "[MAIN]\nA=1");
  auto hidden = tree.Settings(".hidden", kZero);
  tree.Folder("nofile");
  tree.Folder("dirfile/userinfo.txt");
  std::ofstream(tree.root() / "utf8listing-helper") << "the program itself";
  std::ofstream(tree.root() / "notes.txt") << "[OTHERS]\n";

  EXPECT_THAT(Sweep(tree), UnorderedElementsAre(Ok("zero"), Pass("one"), Ok("nokey"), Ok("nosection"),
                                                Ok(".hidden"), Pass("nofile"), Pass("dirfile")));
  EXPECT_EQ(Slurp(zero), kZeroEdited);
  EXPECT_EQ(Slurp(hidden), kZeroEdited);
  EXPECT_EQ(Slurp(one), kOne);
  EXPECT_EQ(Slurp(no_key), "[OTHERS]\nA=1\nUTF8LISTING=1\n");
  EXPECT_EQ(Slurp(no_section), "[MAIN]\nA=1\n[OTHERS]\nUTF8LISTING=1\n");
  EXPECT_FALSE(fs::exists(tree.root() / "nofile/userinfo.txt")) << "a missing file is not created";
  EXPECT_THAT(Leftovers(tree.root()), IsEmpty());

  EXPECT_THAT(Sweep(tree), UnorderedElementsAre(Pass("zero"), Pass("one"), Pass("nokey"), Pass("nosection"),
                                                Pass(".hidden"), Pass("nofile"), Pass("dirfile")))
      << "a second run finds everything done";
}

TEST(SweepTest, NoUserFoldersNoLines) {
  TempTree tree;
  std::ofstream(tree.root() / "utf8listing-helper") << "x";
  EXPECT_THAT(Sweep(tree), IsEmpty());
}

// Delivers the real entries in reverse name order, which no plain sort gives.
class ReversedPlatform : public PlatformWrapper {
 public:
  using PlatformWrapper::PlatformWrapper;
  class Reversed : public FolderWrapper {
   public:
    using FolderWrapper::FolderWrapper;
    platform::Status Next(std::uint32_t mask, platform::FolderEntry* entry) override {
      if (!loaded_) {
        for (platform::FolderEntry e; target_->Next(mask, &e).ok();) entries_.push_back(e);
        std::sort(entries_.begin(), entries_.end(), [](auto& a, auto& b) { return a.name < b.name; });
        loaded_ = true;
      }
      if (entries_.empty()) return platform::Status::NotFound("end");
      *entry = entries_.back();
      entries_.pop_back();
      return platform::Status::Ok();
    }
    bool loaded_ = false;
    std::vector<platform::FolderEntry> entries_;
  };
  platform::Status OpenFolder(const std::string& path, std::unique_ptr<platform::Folder>* folder) override {
    platform::Status s = target_.OpenFolder(path, folder);
    if (s.ok()) *folder = std::make_unique<Reversed>(std::move(*folder));
    return s;
  }
};

TEST(SweepTest, LinesFollowTheEnumerationOrder) {
  TempTree tree;
  tree.Settings("b", kZero);
  tree.Settings("c", kOne);
  tree.Folder("a");
  ReversedPlatform os(platform::Default());
  EXPECT_THAT(Sweep(tree, os), ElementsAre(Pass("c"), Ok("b"), Pass("a")));
}

TEST(SweepTest, UnlistableBaseFolderGivesOneFailLine) {
  TempTree tree;
  VectorLines lines;
  std::string reason;
  SweepOptions options;
  options.on_failure = [&](const std::string&, const std::string& why) { reason = why; };
  std::string missing = (tree.root() / "missing").string() + "/";
  SweepUserFolders(platform::Default(), missing, lines, options);
  EXPECT_THAT(lines.lines, ElementsAre(Fail(missing)));
  EXPECT_NE(reason.find("missing"), std::string::npos) << reason;
}

TEST(SweepTest, ReadOnlyFileFailsUnchangedAlsoForRoot) {
  TempTree tree;
  auto locked = tree.Settings("locked", kZero);
  auto later = tree.Settings("later", kZero);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_THAT(Sweep(tree), UnorderedElementsAre(Fail("locked"), Ok("later")));
  EXPECT_EQ(Slurp(locked), kZero);
  EXPECT_EQ(Slurp(later), kZeroEdited);
  EXPECT_THAT(Leftovers(tree.root()), IsEmpty());
}

TEST(SweepTest, FileTheUserMayNotWriteFails) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to hand the file to another user";
  TempTree tree;
  auto other = tree.Settings("other", kZero);
  fs::permissions(tree.root(), fs::perms::all);
  fs::permissions(other.parent_path(), fs::perms::all);
  ASSERT_EQ(::chown(other.c_str(), 4242, 4242), 0);
  ::chmod(other.c_str(), 0644);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(4343) != 0 || ::setuid(4343) != 0) _exit(3);
    VectorLines lines;
    SweepUserFolders(platform::Default(), tree.base(), lines);
    _exit(lines.lines == std::vector<std::string>{Fail("other")} ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Slurp(other), kZero);
}

TEST(SweepTest, LinksAndSpecialFilesFailWithoutTouchingTheTarget) {
  TempTree tree;
  TempTree outside;
  auto target = outside.Settings("victim", kZero);
  tree.Folder("filelink");
  fs::create_symlink(target, tree.root() / "filelink/userinfo.txt");
  fs::create_directory_symlink(target.parent_path(), tree.root() / "folderlink");
  tree.Folder("dangling");
  fs::create_symlink(tree.root() / "nowhere", tree.root() / "dangling/userinfo.txt");
  tree.Folder("hardlink");
  fs::create_hard_link(target, tree.root() / "hardlink/userinfo.txt");
  tree.Folder("fifo");
  ASSERT_EQ(::mkfifo((tree.root() / "fifo/userinfo.txt").c_str(), 0644), 0);
  tree.Folder("socket");
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = (tree.root() / "socket/userinfo.txt").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto fine = tree.Settings("fine", kZero);

  std::vector<std::string> reasons;
  SweepOptions options;
  options.on_failure = [&](const std::string& name, const std::string& why) { reasons.push_back(name + ": " + why); };
  EXPECT_THAT(Sweep(tree, platform::Default(), options),
              UnorderedElementsAre(Fail("filelink"), Fail("folderlink"), Fail("dangling"), Fail("hardlink"),
                                   Fail("fifo"), Fail("socket"), Ok("fine")));
  ::close(sock);
  EXPECT_EQ(Slurp(target), kZero);
  EXPECT_EQ(Slurp(fine), kZeroEdited);
  EXPECT_TRUE(fs::is_symlink(tree.root() / "filelink/userinfo.txt"));
  std::string all;
  for (auto& r : reasons) all += r + "\n";
  for (const char* why : {"symbolic link", "hard links", "not a regular file"}) {
    EXPECT_NE(all.find(why), std::string::npos) << why << " in\n" << all;
  }
}

TEST(SweepTest, ReplacementKeepsModeOwnerAndExtendedAttributes) {
  TempTree tree;
  auto file = tree.Settings("kept", kZero);
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  if (IsRoot()) {
    ASSERT_EQ(::chown(file.c_str(), 4242, 4343), 0);
  }
  bool xattrs = ::setxattr(file.c_str(), "user.origin", "server", 6, 0) == 0;
  struct stat before;
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  EXPECT_THAT(Sweep(tree), ElementsAre(Ok("kept")));
  struct stat after;
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_NE(after.st_ino, before.st_ino) << "replaced by rename, not rewritten in place";
  if (xattrs) {
    char value[16] = {};
    EXPECT_EQ(::getxattr(file.c_str(), "user.origin", value, sizeof value), 6);
    EXPECT_STREQ(value, "server");
  }
}

TEST(SweepTest, DryRunWritesNothingAndSaysSo) {
  TempTree tree;
  auto zero = tree.Settings("zero", kZero);
  tree.Settings("one", kOne);
  auto locked = tree.Settings("locked", kZero);
  ::chmod(locked.c_str(), 0444);
  SweepOptions options;
  options.dry_run = true;
  EXPECT_THAT(Sweep(tree, platform::Default(), options),
              UnorderedElementsAre("zero  ------  WOULD CHANGE (dry run)", "one  ------  WOULD PASS (dry run)",
                                   Fail("locked")));
  EXPECT_EQ(Slurp(zero), kZero);
}

TEST(SweepTest, ControlCharactersInNamesStayOnOneLine) {
  TempTree tree;
  tree.Settings("two\nlines", kOne);
  EXPECT_THAT(Sweep(tree), ElementsAre(Pass("two\\x0Alines")));
}

TEST(SweepTest, TooLargeFileFailsUnchanged) {
  TempTree tree;
  auto big = tree.Settings("big", "");
  fs::resize_file(big, TIniFile::kMaxSize + 1);
  EXPECT_THAT(Sweep(tree), ElementsAre(Fail("big")));
  EXPECT_EQ(fs::file_size(big), TIniFile::kMaxSize + 1);
}

// A sink that fails once must not stop the folders after it.
TEST(SweepTest, FailingSinkDoesNotStopTheSweep) {
  TempTree tree;
  tree.Settings("a", kZero);
  tree.Settings("b", kZero);
  class Flaky final : public TStrings {
   public:
    void Add(const std::string& line) override {
      if (calls++ < 2) throw std::runtime_error("log full");
      lines.push_back(line);
    }
    int calls = 0;
    std::vector<std::string> lines;
  } lines;
  SweepUserFolders(platform::Default(), tree.base(), lines);
  EXPECT_EQ(lines.lines.size(), 1u);
  EXPECT_EQ(Slurp(tree.root() / "a/userinfo.txt"), kZeroEdited);
  EXPECT_EQ(Slurp(tree.root() / "b/userinfo.txt"), kZeroEdited);
}

// A stop request finishes the folder in hand and begins no further one.
TEST(SweepTest, StopBeginsNoFurtherFolder) {
  TempTree tree;
  for (const char* name : {"a", "b", "c"}) tree.Settings(name, kZero);
  std::atomic<bool> stop{false};
  class Stopping final : public TStrings {
   public:
    explicit Stopping(std::atomic<bool>& stop) : stop_(stop) {}
    void Add(const std::string& line) override {
      lines.push_back(line);
      stop_ = true;
    }
    std::vector<std::string> lines;

   private:
    std::atomic<bool>& stop_;
  } lines(stop);
  SweepOptions options;
  options.stop = &stop;
  options.jobs = 1;  // more folders in hand finish more; see sweep_jobs_test
  SweepUserFolders(platform::Default(), tree.base(), lines, options);
  ASSERT_EQ(lines.lines.size(), 1u);
  int edited = 0;
  for (const char* name : {"a", "b", "c"}) edited += Slurp(tree.root() / name / "userinfo.txt") == kZeroEdited;
  EXPECT_EQ(edited, 1);
}

struct BaseCase {
  const char* path;
  char separator;
  const char* base;
};

TEST(BaseFolderTest, CutAfterTheLastSeparator) {
  const BaseCase cases[] = {
      {"C:\\Data\\Inboxes\\helper.exe", '\\', "C:\\Data\\Inboxes\\"},
      {"C:helper.exe", '\\', "C:\\"},
      {"\\\\server\\share\\Inboxes\\helper.exe", '\\', "\\\\server\\share\\Inboxes\\"},
      {"/srv/Inboxes/utf8listing-helper", '/', "/srv/Inboxes/"},
      {"/utf8listing-helper", '/', "/"},
      {"helper", '/', "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(BaseFolderOf(c.path, c.separator), c.base) << c.path;
}

}  // namespace

namespace {

std::vector<int> OpenDescriptors() {
  std::vector<int> fds;
  for (auto& e : fs::directory_iterator("/proc/self/fd")) fds.push_back(std::stoi(e.path().filename().string()));
  return fds;
}

TEST(DescriptorTest, CloseOnExecEverywhereAndNoGrowthAcrossFolders) {
  TempTree tree;
  for (int i = 0; i < 200; ++i) tree.Settings("user" + std::to_string(i), kZero);
  const SweepOptions options = TestOptions();
  const std::vector<int> inherited = OpenDescriptors();
  const size_t before = inherited.size();
  size_t most = before;
  std::vector<std::string> leaky;
  {
    platform::SetFaultHook([&](std::string_view step) {
      std::vector<int> fds = OpenDescriptors();
      most = std::max(most, fds.size());
      for (int fd : fds) {
        int flags = ::fcntl(fd, F_GETFD);
        bool ours = std::find(inherited.begin(), inherited.end(), fd) == inherited.end();
        if (ours && flags >= 0 && !(flags & FD_CLOEXEC)) leaky.push_back(std::string(step) + ": fd " + std::to_string(fd));
      }
      return 0;
    });
    VectorLines lines;
    SweepUserFolders(platform::Default(), tree.base(), lines, options);
    platform::SetFaultHook({});
    EXPECT_EQ(lines.lines.size(), 200u);
  }
  EXPECT_THAT(leaky, IsEmpty()) << "a descriptor without close-on-exec";
  EXPECT_EQ(OpenDescriptors().size(), before) << "a descriptor leaked";
  EXPECT_LE(most - before, 6u * std::max(1u, options.jobs)) << "descriptors held at once: a few per folder in hand";
}

// Names a hostile or careless user can give a folder.
TEST(HostileNameTest, EveryNameGetsItsOwnLineAndItsFileEdited) {
  struct Case {
    std::string name, shown;
  } cases[] = {
      {"with blanks ", "with blanks "},
      {"new\nline", "new\\x0Aline"},
      // Must not share a line with the one above.
      {"new\\x0Aline", "new\\\\x0Aline"},
      {"tab\tand\rreturn\x1b", "tab\\x09and\\x0Dreturn\\x1B"},
      {"-leading-dash", "-leading-dash"},
      {std::string(255, 'n'), std::string(255, 'n')},
      {"bytes-\xff\xfe-not-utf8", "bytes-\xff\xfe-not-utf8"},
      {"\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87"},
  };
  TempTree tree;
  std::vector<std::string> expected;
  for (auto& c : cases) {
    tree.Settings(c.name, kZero);
    expected.push_back(Ok(c.shown));
  }
  std::vector<std::string> lines = Sweep(tree);
  EXPECT_THAT(lines, testing::UnorderedElementsAreArray(expected));
  for (auto& c : cases) EXPECT_EQ(Slurp(tree.root() / c.name / "userinfo.txt"), kZeroEdited) << c.shown;
}

// Folders that vanish or move while the run goes on.
class VanishingPlatform : public PlatformWrapper {
 public:
  using PlatformWrapper::PlatformWrapper;
  class Base : public FolderWrapper {
   public:
    using FolderWrapper::FolderWrapper;
    platform::Status OpenFolder(const std::string& name, std::unique_ptr<platform::Folder>* folder) override {
      fs::path root(target_->path());
      if (name == "deleted") fs::remove_all(root / name);
      if (name == "renamed") fs::rename(root / name, root / "renamed-away");
      return target_->OpenFolder(name, folder);
    }
  };
  platform::Status OpenFolder(const std::string& path, std::unique_ptr<platform::Folder>* folder) override {
    platform::Status s = target_.OpenFolder(path, folder);
    if (s.ok()) *folder = std::make_unique<Base>(std::move(*folder));
    return s;
  }
};

TEST(HostileNameTest, FoldersDeletedOrRenamedMidRunFailAloneAndNothingIsCreated) {
  TempTree tree;
  tree.Settings("deleted", kZero);
  tree.Settings("renamed", kZero);
  tree.Settings("stays", kZero);
  VanishingPlatform os(platform::Default());
  std::vector<std::string> lines = Sweep(tree, os);
  EXPECT_THAT(lines, testing::IsSupersetOf({Fail("deleted"), Fail("renamed"), Ok("stays")}));
  EXPECT_FALSE(fs::exists(tree.root() / "deleted"));
  EXPECT_FALSE(fs::exists(tree.root() / "renamed"));
  EXPECT_EQ(Slurp(tree.root() / "renamed-away/userinfo.txt"), kZero);
}

TEST(BadInputTest, HugeFileIsRefusedWithoutReadingIt) {
  TempTree tree;
  auto big = tree.Settings("huge", kZero);
  fs::resize_file(big, 100u << 20);  // sparse: 100 MB
  int reads = 0;
  platform::SetFaultHook([&](std::string_view step) {
    reads += step == "pread";
    return 0;
  });
  EXPECT_THAT(Sweep(tree), ElementsAre(Fail("huge")));
  platform::SetFaultHook({});
  EXPECT_EQ(reads, 0) << "refused by its size, before a byte is read";
  EXPECT_EQ(fs::file_size(big), 100u << 20);
  EXPECT_THAT(Leftovers(tree.root()), IsEmpty());
}

}  // namespace
