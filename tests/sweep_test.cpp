#include "sweep/sweep.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <functional>
#include <map>
#include <utility>
#include <thread>

#include "helpers.h"
#include "platform/fault_hook.h"
#include "ini/ini.h"
#include "sweep/ini_file.h"

namespace {

using namespace testing_helpers;
using testing::Pair;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

const char kZero[] = "[MAIN]\r\nNAME=a\r\n[OTHERS]\r\nUTF8LISTING=0\r\nQUOTA=5\r\n";
const char kZeroEdited[] = "[MAIN]\r\nNAME=a\r\n[OTHERS]\r\nUTF8LISTING=1\r\nQUOTA=5\r\n";
const char kOne[] = "[OTHERS]\r\nUTF8LISTING=1\r\n";

std::vector<std::string> Sweep(const TempTree& tree, platform::Platform& os = platform::Default(),
                               SweepOptions options = TestOptions()) {
  VectorLines lines;
  SweepUserFolders(os, tree.base(), lines, options);
  return lines.lines;
}

std::string Ok(const std::string& name) { return name + "  ------  OK!"; }
std::string Pass(const std::string& name) { return name + "  ------  PASS!"; }
auto Fail(const std::string& name) { return FailLine(name); }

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
  SweepOptions options = TestOptions();
  options.on_result = OnFailure([&](const std::string&, const std::string& why) { reason = why; });
  std::string missing = (tree.root() / "missing").string() + "/";
  SweepUserFolders(platform::Default(), missing, lines, options);
  EXPECT_THAT(lines.lines, ElementsAre(Fail(missing)));
  // The line names the folder; the reason does not name it again.
  EXPECT_EQ(reason, "cannot list folder: No such file or directory");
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
    SweepUserFolders(platform::Default(), tree.base(), lines, TestOptions());
    _exit(lines.lines.size() == 1 && lines.lines[0].starts_with("other  ------  FAIL!  (") ? 0 : 1);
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
  SweepOptions options = TestOptions();
  options.on_result = OnFailure([&](const std::string& name, const std::string& why) { reasons.push_back(name + ": " + why); });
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
  SweepOptions options = TestOptions();
  options.dry_run = true;
  EXPECT_THAT(Sweep(tree, platform::Default(), options),
              UnorderedElementsAre("zero  ------  WOULD CHANGE (dry run)", "one  ------  WOULD PASS (dry run)",
                                   "locked  ------  WOULD FAIL (dry run)  (userinfo.txt is read-only)"));
  EXPECT_EQ(Slurp(zero), kZero);
}

// A FAIL line says why, naming files inside the user folder by their bare
// names; what on_result is told matches each line.
TEST(SweepTest, FailLinesSayWhyInTheFoldersOwnTerms) {
  TempTree tree;
  TempTree outside;
  auto target = outside.Settings("victim", kZero);
  ::chmod(tree.Settings("locked", kZero).c_str(), 0444);
  tree.Folder("filelink");
  fs::create_symlink(target, tree.root() / "filelink/userinfo.txt");
  fs::create_directory_symlink(target.parent_path(), tree.root() / "folderlink");
  tree.Folder("hardlink");
  fs::create_hard_link(target, tree.root() / "hardlink/userinfo.txt");
  tree.Settings("zero", kZero);
  tree.Settings("one", kOne);
  tree.Folder("none");
  std::map<std::string, FolderOutcome> told;
  SweepOptions options = TestOptions();
  options.on_result = [&](const FolderResult& r) { told[r.name] = r.outcome; };
  EXPECT_THAT(Sweep(tree, platform::Default(), options),
              UnorderedElementsAre("locked  ------  FAIL!  (userinfo.txt is read-only)",
                                   "filelink  ------  FAIL!  (userinfo.txt is a symbolic link)",
                                   "folderlink  ------  FAIL!  (folderlink is a symbolic link, not a folder)",
                                   "hardlink  ------  FAIL!  (userinfo.txt has 2 hard links)", Ok("zero"),
                                   Pass("one"), Pass("none")));
  EXPECT_THAT(told, UnorderedElementsAre(Pair("locked", FolderOutcome::kFailed),
                                         Pair("filelink", FolderOutcome::kFailed),
                                         Pair("folderlink", FolderOutcome::kFailed),
                                         Pair("hardlink", FolderOutcome::kFailed), Pair("zero", FolderOutcome::kChanged),
                                         Pair("one", FolderOutcome::kAlreadyOne),
                                         Pair("none", FolderOutcome::kNoSettingsFile)));
}

TEST(SweepTest, ControlCharactersInNamesStayOnOneLine) {
  TempTree tree;
  tree.Settings("two\nlines", kOne);
  EXPECT_THAT(Sweep(tree), ElementsAre(Pass("two\\x0Alines")));
}

// NEL and the line and paragraph separators are line breaks to many readers
// (Qt's text boxes, Python's splitlines): they show escaped like the C0 controls.
TEST(SweepTest, UnicodeLineBreaksInNamesStayOnOneLine) {
  TempTree tree;
  for (const char* name : {"nel\u0085x", "ls\u2028x", "ps\u2029x"}) tree.Settings(name, kOne);
  for (const std::string& line : Sweep(tree)) {
    for (const char* brk : {"\u0085", "\u2028", "\u2029"}) EXPECT_EQ(line.find(brk), std::string::npos) << line;
  }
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
  SweepUserFolders(platform::Default(), tree.base(), lines, TestOptions());
  EXPECT_EQ(lines.lines.size(), 1u);
  EXPECT_EQ(Slurp(tree.root() / "a/userinfo.txt"), kZeroEdited);
  EXPECT_EQ(Slurp(tree.root() / "b/userinfo.txt"), kZeroEdited);
}

// A look for the settings file that fails is no missing file: FAIL, never
// PASS.
TEST(SweepTest, FailedLookForTheFileIsAFailure) {
  TempTree tree;
  fs::path file = tree.Settings("a", kZero);
  platform::SetFaultHook([](std::string_view step) { return step == "fstatat" ? EIO : 0; });
  std::vector<std::string> lines = Sweep(tree, platform::Default(), TestOptions());
  platform::SetFaultHook(nullptr);
  EXPECT_THAT(lines, ElementsAre(Fail("a")));
  EXPECT_EQ(Slurp(file), kZero);
}

// Only the folder's own path is left out of a reason: the system's words stay
// whole, even where they hold the folder's name ("Input/output error").
TEST(SweepTest, ReasonKeepsTheSystemsWordsWhoseStartIsTheFoldersName) {
  TempTree tree;
  tree.Settings("Input", kZero);
  platform::SetFaultHook([](std::string_view step) { return step == "fstatat" ? EIO : 0; });
  std::vector<std::string> reasons;
  SweepOptions options = TestOptions();
  options.on_result = OnFailure([&](const std::string&, const std::string& why) { reasons.push_back(why); });
  Sweep(tree, platform::Default(), options);
  platform::SetFaultHook(nullptr);
  EXPECT_THAT(reasons, testing::Each(testing::EndsWith(": Input/output error")));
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
  SweepOptions options = TestOptions();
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
        if (!ours || flags < 0 || (flags & FD_CLOEXEC)) continue;
        // Only the tree's files and folders are the sweep's: the sanitizers'
        // runtime opens files of its own (/proc/self/maps) meanwhile.
        std::error_code error;
        std::string target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
        if (target.starts_with(tree.root().string())) leaky.push_back(std::string(step) + ": fd " + std::to_string(fd) + " " + target);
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
  EXPECT_THAT(lines, testing::IsSupersetOf(std::vector<testing::Matcher<const std::string&>>{Fail("deleted"), Fail("renamed"), Ok("stays")}));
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

int Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

std::string Xattr(const fs::path& file, const char* name) {
  char value[512];
  ssize_t n = ::lgetxattr(file.c_str(), name, value, sizeof value);
  return n < 0 ? "<none>" : std::string(value, static_cast<size_t>(n));
}

std::map<std::string, std::string> Xattrs(const fs::path& file) {
  std::map<std::string, std::string> all;
  char list[4096];
  ssize_t n = ::llistxattr(file.c_str(), list, sizeof list);
  for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(std::strlen(list + at)) + 1) {
    all[list + at] = Xattr(file, list + at);
  }
  return all;
}

unsigned InodeFlags(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY);
  int flags = -1;
  if (fd >= 0) ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
  ::close(fd);
  return static_cast<unsigned>(flags);
}

// The replacement carries exactly the original's permissions: its ACL or
// the absence of one, every extended attribute and none it lacks, its
// chattr flags; not what the folder would give a new file.
TEST(PermissionsTest, ReplacementCarriesExactlyTheOriginalsAclAttributesAndFlags) {
  if (Shell("setfacl --version") != 0) GTEST_SKIP() << "setfacl is not installed";
  struct Case {
    const char* name;
    const char* arrange;  // shell, with F the file and D its folder
    bool root_only;
  } cases[] = {
      {"folder-default-acl", "setfacl -d -m u:nobody:rwx D", false},
      {"file-acl", "setfacl -m u:nobody:r F", false},
      {"both-acls", "setfacl -d -m u:nobody:rwx D && setfacl -m g:nogroup:rw F", false},
      {"chattr-dAS", "chattr +d +A +S F", true},
      {"chattr-su", "chattr +s +u F", true},
      {"xattrs", "setfattr -n user.one -v 1 F && setfattr -n user.two -v 2 F", false},
  };
  std::string unarranged;  // cases this file system cannot hold (tmpfs has no chattr flags)
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root_only && !IsRoot()) continue;
    TempTree tree;
    auto file = tree.Settings(c.name, kZero);
    ::chmod(file.c_str(), 0660);
    std::string arrange = c.arrange;
    for (size_t at; (at = arrange.find(" F")) != std::string::npos;) arrange.replace(at, 2, " '" + file.string() + "'");
    for (size_t at; (at = arrange.find(" D")) != std::string::npos;) {
      arrange.replace(at, 2, " '" + file.parent_path().string() + "'");
    }
    if (Shell(arrange) != 0) {
      unarranged += std::string(unarranged.empty() ? "" : "; ") + c.name + " (" + arrange + ")";
      continue;
    }
    struct stat before;
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    std::string acl = Xattr(file, "system.posix_acl_access");
    unsigned flags = InodeFlags(file);
    std::map<std::string, std::string> xattrs = Xattrs(file);
    EXPECT_THAT(Sweep(tree), ElementsAre(Ok(c.name)));
    EXPECT_EQ(Slurp(file), kZeroEdited);
    struct stat after;
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(Xattr(file, "system.posix_acl_access"), acl) << "the ACL, or its absence";
    EXPECT_EQ(InodeFlags(file), flags);
    EXPECT_EQ(Xattrs(file), xattrs) << "every attribute, and none more";
    if (c.root_only) Shell("chattr -d -A -S -s -u '" + file.string() + "'");
  }
  // The other cases have run; say which could not, rather than pass as if all had.
  if (!unarranged.empty()) {
    GTEST_SKIP() << "the file system under " << fs::temp_directory_path() << " cannot hold: " << unarranged;
  }
}

std::vector<std::string> ReasonsOf(const TempTree& tree, bool dry_run, std::vector<std::string>* lines) {
  std::vector<std::string> reasons;
  SweepOptions options = TestOptions();
  options.dry_run = dry_run;
  options.on_result = OnFailure([&](const std::string&, const std::string& why) { reasons.push_back(why); });
  *lines = Sweep(tree, platform::Default(), options);
  return reasons;
}

// What the real write refuses, the dry run predicts, with the same reason,
// and neither leaves anything behind.
TEST(DryRunTest, PredictsEveryRefusalOfTheWriteWithTheSameReason) {
  std::string near_limit(TIniFile::kMaxSize - 5, 'x');
  near_limit.replace(0, 8, "[MAIN]\r\n");
  struct Case {
    const char* what;
    std::string content;
    std::function<bool(const fs::path& file)> arrange, undo;
    const char* reason;
  } cases[] = {
      {"read-only", kZero, [](const fs::path& f) { return ::chmod(f.c_str(), 0444) == 0; }, {}, "read-only"},
      {"append-only file", kZero, [](const fs::path& f) { return Shell("chattr +a '" + f.string() + "'") == 0; },
       [](const fs::path& f) { return Shell("chattr -a '" + f.string() + "'") == 0; }, "append-only"},
      {"append-only folder", kZero,
       [](const fs::path& f) { return Shell("chattr +a '" + f.parent_path().string() + "'") == 0; },
       [](const fs::path& f) { return Shell("chattr -a '" + f.parent_path().string() + "'") == 0; },
       "folder is append-only"},
      {"immutable folder", kZero,
       [](const fs::path& f) { return Shell("chattr +i '" + f.parent_path().string() + "'") == 0; },
       [](const fs::path& f) { return Shell("chattr -i '" + f.parent_path().string() + "'") == 0; },
       "folder is immutable"},
      {"file mounted over", kZero,
       [](const fs::path& f) {
         std::ofstream(f.parent_path() / "other") << kZero;
         return ::mount((f.parent_path() / "other").c_str(), f.c_str(), nullptr, MS_BIND, nullptr) == 0;
       },
       [](const fs::path& f) { return ::umount(f.c_str()) == 0; }, "mounted over it"},
      // 16,777,211 bytes without the section: the edit would pass the limit.
      {"edit past the size limit", near_limit, {}, {}, "larger than 16777216 bytes"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    auto file = tree.Settings("a", c.content);
    tree.Settings("b", kZero);
    if (c.arrange && (!IsRoot() || !c.arrange(file))) {
      if (c.undo) c.undo(file);
      continue;
    }
    std::vector<std::string> dry_lines, real_lines;
    auto dry = ReasonsOf(tree, true, &dry_lines);
    auto real = ReasonsOf(tree, false, &real_lines);
    EXPECT_THAT(dry_lines, UnorderedElementsAre(testing::StartsWith("a  ------  WOULD FAIL (dry run)  ("),
                                                "b  ------  WOULD CHANGE (dry run)"));
    EXPECT_THAT(real_lines, UnorderedElementsAre(Fail("a"), Ok("b")));
    ASSERT_EQ(dry.size(), 1u);
    EXPECT_EQ(dry, real);
    EXPECT_NE(dry[0].find(c.reason), std::string::npos) << dry[0];
    EXPECT_THAT(Leftovers(tree.root()), IsEmpty());
    if (c.undo) c.undo(file);
    EXPECT_EQ(Slurp(file), c.content);
  }
}

// A second sweep of the same base folder is refused while one holds it.
TEST(RunLockTest, SecondSweepOfTheSameFolderIsRefused) {
  TempTree tree;
  auto file = tree.Settings("a", kZero);
  std::unique_ptr<platform::Folder> first;
  ASSERT_TRUE(platform::Default().OpenFolder(tree.base(), &first).ok());
  ASSERT_TRUE(first->LockRun().ok());
  std::vector<std::string> lines;
  auto reasons = ReasonsOf(tree, false, &lines);
  EXPECT_THAT(lines, ElementsAre(Fail(tree.base())));
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_NE(reasons[0].find("another sweep is running"), std::string::npos) << reasons[0];
  EXPECT_EQ(Slurp(file), kZero);
  first.reset();
  EXPECT_THAT(Sweep(tree), ElementsAre(Ok("a")));
}

// A sweep in a child that dies at call `n` of `step`, as a SIGKILL would
// end it: what it leaves is what a killed run leaves.
void SweepDyingAt(const TempTree& tree, const char* step, int n) {
  pid_t child = ::fork();
  if (child == 0) {
    int calls = 0;
    platform::SetFaultHook([&](std::string_view s) {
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

// A killed run's leftover that the real run cannot remove (its folder
// immutable, or the file itself immutable or append-only): the dry run says
// so, with the same reason, and never that a real run removes it.
TEST(DryRunTest, LeftoverTheRealRunCannotRemoveIsPredicted) {
  if (!IsRoot()) GTEST_SKIP() << "chattr needs root";
  struct Case {
    const char* flag;
    bool on_folder;
  } cases[] = {{"i", true}, {"i", false}, {"a", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.on_folder ? "folder +" : "file +") + c.flag);
    TempTree tree;
    auto file = tree.Settings("a", kZero);
    SweepDyingAt(tree, "renameat2", 1);
    auto leftovers = Leftovers(tree.root());
    ASSERT_EQ(leftovers.size(), 1u);
    std::string target = c.on_folder ? file.parent_path().string() : leftovers[0];
    if (Shell(std::string("chattr +") + c.flag + " '" + target + "'") != 0) GTEST_SKIP() << "no chattr here";
    std::vector<std::string> notes;
    SweepOptions options = TestOptions();
    options.dry_run = true;
    options.on_note = [&](const std::string& note) { notes.push_back(note); };
    std::vector<std::string> dry;
    options.on_result = OnFailure([&](const std::string&, const std::string& why) { dry.push_back(why); });
    Sweep(tree, platform::Default(), options);
    std::vector<std::string> real_lines;
    auto real = ReasonsOf(tree, false, &real_lines);
    Shell(std::string("chattr -") + c.flag + " '" + target + "'");
    ASSERT_EQ(real.size(), 1u);
    EXPECT_EQ(dry, real);
    for (const std::string& note : notes) EXPECT_EQ(note.find("a real run removes it"), std::string::npos) << note;
  }
}

// A later run removes only what is provably a killed run's own: its edit,
// or the original its edit replaced. A version of the server's that sits at
// such a name, and everything else, stays, with a note.
TEST(RecoverTest, RemovesOnlyWhatKilledRunsProvablyLeft) {
  pid_t dead = ::fork();
  if (dead == 0) _exit(0);
  ::waitpid(dead, nullptr, 0);
  const std::string server = "[OTHERS]\r\nUTF8LISTING=0\r\nV=server\r\n";
  struct Case {
    const char* what;
    const char* step;  // where the killed run died: before the swap, after it
    int n;
    std::function<void(const fs::path& leftover, const fs::path& file)> after;  // then the server
    bool removed;
  } cases[] = {
      {"edit, before the swap", "renameat2", 1, nullptr, true},
      {"old version, after the swap", "fsync", 2, nullptr, true},
      {"server's file at our name", "renameat2", 1,
       [&](const fs::path& leftover, const fs::path&) { std::ofstream(leftover, std::ios::binary) << server; },
       false},
      {"old version, the server saved since", "fsync", 2,
       [&](const fs::path&, const fs::path& file) { std::ofstream(file, std::ios::binary) << server; }, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    auto file = tree.Settings("a", kZero);
    SweepDyingAt(tree, c.step, c.n);
    auto left = Leftovers(tree.root());
    ASSERT_EQ(left.size(), 1u);
    fs::path leftover = left[0];
    if (c.after) c.after(leftover, file);
    std::string before = Slurp(leftover);

    std::vector<std::string> notes;
    SweepOptions options = TestOptions();
    options.on_note = [&](const std::string& note) { notes.push_back(note); };
    bool edited = Slurp(file) == kZeroEdited;
    EXPECT_THAT(Sweep(tree, platform::Default(), options), ElementsAre(edited ? Pass("a") : Ok("a")));
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find(leftover.filename().string()), std::string::npos) << notes[0];
    EXPECT_NE(notes[0].find(c.removed ? "removed" : "kept"), std::string::npos) << notes[0];
    EXPECT_EQ(fs::exists(fs::symlink_status(leftover)), !c.removed);
    if (!c.removed) {
      EXPECT_EQ(Slurp(leftover), before);
    }
  }

  // Names not of our pattern, runs still going, links and special files.
  TempTree tree;
  auto file = tree.Settings("a", kZero);
  fs::path folder = file.parent_path();
  std::string tail = "-77-0-12-" + std::to_string(std::strlen(kZeroEdited)) + "-99";
  auto put = [&](const std::string& name) {
    std::ofstream(folder / name) << "x";
    return folder / name;
  };
  std::vector<fs::path> kept = {
      put(".userinfo.txt.tmp-" + std::to_string(::getppid()) + tail),  // its run still goes on
      put(".userinfo.txt.tmp-" + std::to_string(::getpid()) + tail),   // ours
      put(".userinfo.txt.tmp-" + std::to_string(dead) + "-77-0"),      // an older pattern
      put(".userinfo.txt.tmp-" + std::to_string(dead) + tail + ".bak"),
      put(".other.txt.tmp-" + std::to_string(dead) + tail),
      put("userinfo.txt.tmp-" + std::to_string(dead) + tail),
  };
  fs::create_symlink(file, folder / (".userinfo.txt.tmp-" + std::to_string(dead) + tail));
  kept.push_back(folder / (".userinfo.txt.tmp-" + std::to_string(dead) + tail));
  EXPECT_THAT(Sweep(tree), ElementsAre(Ok("a")));
  for (auto& p : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
  EXPECT_EQ(Slurp(file), kZeroEdited);
}

class HookGuard {
 public:
  explicit HookGuard(std::function<int(std::string_view)> hook) { platform::SetFaultHook(std::move(hook)); }
  ~HookGuard() { platform::SetFaultHook({}); }
};

// Runs `change` once, at the first flush of the temporary file: the moment
// between our read and our swap.
class DuringFlush {
 public:
  explicit DuringFlush(std::function<void()> change, std::string_view at = "fsync") {
    platform::SetFaultHook([this, at, change = std::move(change)](std::string_view step) {
      if (step == at && !done_) {
        done_ = true;
        change();
      }
      return 0;
    });
  }
  ~DuringFlush() { platform::SetFaultHook({}); }

 private:
  bool done_ = false;
};

// A change of the file's metadata between our read and the swap is seen,
// never undone; a file made read-only in that moment is not written.
TEST(RaceTest, MetadataChangedDuringTheReplaceIsKept) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    const char* line;
    std::function<void(const fs::path&)> check;
  } cases[] = {
      {"chmod 0444", [](const fs::path& f) { ::chmod(f.c_str(), 0444); }, "FAIL!",
       [](const fs::path& f) { EXPECT_EQ(Slurp(f), kZero); }},
      {"chmod 0600", [](const fs::path& f) { ::chmod(f.c_str(), 0600); }, "OK!",
       [](const fs::path& f) { EXPECT_EQ(fs::status(f).permissions(), fs::perms(0600)); }},
      {"chown", [](const fs::path& f) { ::chown(f.c_str(), 4321, 4321); }, "OK!",
       [](const fs::path& f) {
         struct stat st;
         ::stat(f.c_str(), &st);
         EXPECT_EQ(st.st_uid, 4321u);
       }},
      {"setfattr", [](const fs::path& f) { ::setxattr(f.c_str(), "user.late", "1", 1, 0); }, "OK!",
       [](const fs::path& f) { EXPECT_EQ(Xattr(f, "user.late"), "1"); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what) == "chown" && !IsRoot()) continue;
    TempTree tree;
    auto file = tree.Settings("a", kZero);
    ::chmod(file.c_str(), 0644);
    std::vector<std::string> lines;
    {
      DuringFlush race([&] { c.change(file); });
      lines = Sweep(tree);
    }
    EXPECT_THAT(lines, ElementsAre(testing::StartsWith(std::string("a  ------  ") + c.line)));
    if (std::string(c.line) == "OK!") {
      EXPECT_EQ(Slurp(file), kZeroEdited);
    }
    c.check(file);
    EXPECT_THAT(Leftovers(tree.root()), IsEmpty());
  }
}

// The folder's owner puts a link or a FIFO at our temporary name once it
// has one: the swap must not install it, nor lose the real file.
TEST(RaceTest, SomethingElseAtTheTemporaryNameIsNeverInstalled) {
  for (const char* kind : {"symlink", "fifo"}) {
    SCOPED_TRACE(kind);
    TempTree tree;
    auto file = tree.Settings("a", kZero);
    fs::path folder = file.parent_path();
    std::vector<std::string> lines;
    {
      DuringFlush race([&] {
        auto temps = Leftovers(folder);
        ASSERT_EQ(temps.size(), 1u);
        fs::path other = folder / "other";
        if (std::string(kind) == "symlink") {
          fs::create_symlink("/etc/passwd", other);
        } else {
          ::mkfifo(other.c_str(), 0600);
        }
        fs::rename(other, temps[0]);
      }, "close");
      lines = Sweep(tree);
    }
    EXPECT_THAT(lines, ElementsAre(Fail("a")));
    struct stat st;
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    ASSERT_TRUE(S_ISREG(st.st_mode)) << "a " << kind << " was installed as the settings file";
    EXPECT_EQ(Slurp(file), kZero);
  }
}

// A writer that opens with O_TRUNC while we edit, pauses, then writes: its
// whole file survives, and our edit lands on what it wrote.
TEST(RaceTest, WriterThatTruncatesThenPausesKeepsItsWrite) {
  const std::string server = "[MAIN]\r\nNAME=server\r\n[OTHERS]\r\nUTF8LISTING=0\r\n";
  TempTree tree;
  auto file = tree.Settings("a", kZero);
  pid_t writer = -1;
  std::vector<std::string> lines;
  {
    DuringFlush race([&] {
      writer = ::fork();
      if (writer == 0) {
        int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC);
        ::usleep(60000);
        _exit(fd >= 0 && ::write(fd, server.data(), server.size()) == static_cast<ssize_t>(server.size()) ? 0 : 1);
      }
      // Until its open has reached the file: it waits on our lease, or,
      // without one, has truncated the file.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (std::chrono::steady_clock::now() < until && fs::file_size(file) != 0 &&
             Slurp("/proc/locks").find("BREAK") == std::string::npos) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    lines = Sweep(tree);
  }
  int status = 0;
  ::waitpid(writer, &status, 0);
  EXPECT_EQ(status, 0);
  EXPECT_THAT(lines, ElementsAre(Ok("a")));
  EXPECT_EQ(Slurp(file), ini::SetValue(server, "OTHERS", "UTF8LISTING", "1"));
  EXPECT_THAT(Leftovers(tree.root()), IsEmpty());
}

// While another process holds the file open for writing, no lease can be
// had: after a short wait the folder fails, the file as the writer left it.
// The server saves by rename just before our swap, and again just before
// we put its version back: its newest version ends at the name, no version
// is deleted, and the line is OK only when our edit of the newest stands.
TEST(RaceTest, ServerSavesByRenameAtEachSwapLosesNothing) {
  const std::string saves[] = {"[OTHERS]\r\nUTF8LISTING=0\r\nV=server1\r\n",
                               "[OTHERS]\r\nUTF8LISTING=0\r\nV=server2\r\n"};
  for (int count : {1, 2}) {
    SCOPED_TRACE(std::to_string(count) + " saves");
    TempTree tree;
    auto file = tree.Settings("a", kZero);
    fs::path folder = file.parent_path();
    int calls = 0;
    std::vector<std::string> reasons;
    std::vector<std::string> lines;
    {
      HookGuard hook([&](std::string_view step) {
        if (step == "renameat2" && calls < count) {
          fs::path save = folder / "save";
          std::ofstream(save, std::ios::binary) << saves[calls++];
          fs::rename(save, file);
        }
        return 0;
      });
      SweepOptions options = TestOptions();
      options.on_result = OnFailure([&](const std::string&, const std::string& why) { reasons.push_back(why); });
      lines = Sweep(tree, platform::Default(), options);
    }
    std::vector<std::string> contents;
    for (auto& e : fs::directory_iterator(folder)) contents.push_back(Slurp(e.path()));
    if (count == 1) {
      EXPECT_THAT(lines, ElementsAre(Ok("a")));
      EXPECT_EQ(Slurp(file), "[OTHERS]\r\nUTF8LISTING=1\r\nV=server1\r\n");
      EXPECT_THAT(contents, ElementsAre(Slurp(file)));
    } else {
      EXPECT_THAT(lines, ElementsAre(Fail("a")));
      EXPECT_EQ(Slurp(file), saves[1]) << "the newest version stands";
      EXPECT_THAT(contents, UnorderedElementsAre(saves[1], saves[0])) << "the older one is kept";
      ASSERT_EQ(reasons.size(), 1u);
      EXPECT_NE(reasons[0].find("kept as"), std::string::npos) << reasons[0];
      EXPECT_THAT(Leftovers(tree.root()), IsEmpty()) << "kept under a name no later run removes";
      EXPECT_THAT(Sweep(tree), ElementsAre(Ok("a")));
      EXPECT_THAT(Leftovers(tree.root()), IsEmpty());
      EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
    }
  }
}

// A hard link made just before the swap would keep the old content beside
// the new: the file is put back and the folder fails.
TEST(RaceTest, HardLinkMadeAtTheSwapFailsUnsplit) {
  TempTree tree;
  auto file = tree.Settings("a", kZero);
  fs::path link = tree.root() / "link";
  std::vector<std::string> lines;
  {
    DuringFlush race([&] { fs::create_hard_link(file, link); }, "renameat2");
    lines = Sweep(tree);
  }
  EXPECT_THAT(lines, ElementsAre(Fail("a")));
  EXPECT_EQ(Slurp(file), kZero);
  EXPECT_EQ(fs::hard_link_count(file), 2u) << "both names are still one file";
  EXPECT_THAT(Leftovers(tree.root()), IsEmpty());
}

// A server's open for writing that breaks our lease returns at once, while
// we are still in the middle of the replace, not after the kernel's
// lease-break time (45 s by default); our edit then lands on its file.
TEST(RaceTest, BreakingOpenIsNotHeldUp) {
  if (!IsRoot()) GTEST_SKIP() << "leases on another's file need root";
  TempTree tree;
  auto file = tree.Settings("a", kZero);
  bool opened = false;
  std::vector<std::string> lines;
  {
    DuringFlush race([&] {
      int pipe_fds[2];
      ASSERT_EQ(::pipe(pipe_fds), 0);
      pid_t writer = ::fork();
      if (writer == 0) {
        auto start = std::chrono::steady_clock::now();
        int fd = ::open(file.c_str(), O_WRONLY);
        long waited = fd < 0 ? -1 : static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                           std::chrono::steady_clock::now() - start)
                                                           .count());
        if (::write(pipe_fds[1], &waited, sizeof waited) != sizeof waited) _exit(2);
        _exit(0);
      }
      ::close(pipe_fds[1]);
      struct pollfd wait_for = {pipe_fds[0], POLLIN, 0};
      long waited = -1;
      // Well within the kernel's break time: the open returns only if we let go.
      int ready;
      do ready = ::poll(&wait_for, 1, 10000);  // our lease signal interrupts it
      while (ready < 0 && errno == EINTR);
      if (ready == 1 && ::read(pipe_fds[0], &waited, sizeof waited) == sizeof waited) opened = waited >= 0;
      if (opened) std::printf("figure: the breaking open waited %ld us\n", waited);
      ::close(pipe_fds[0]);
      ::waitpid(writer, nullptr, 0);
    });
    lines = Sweep(tree);
  }
  EXPECT_TRUE(opened) << "the writer's open waited on our lease";
  EXPECT_THAT(lines, ElementsAre(Ok("a")));
  EXPECT_EQ(Slurp(file), kZeroEdited);
  EXPECT_THAT(Leftovers(tree.root()), IsEmpty());
}

TEST(RaceTest, FileHeldOpenForWritingFails) {
  if (!IsRoot()) GTEST_SKIP() << "leases on another's file need root";
  TempTree tree;
  auto file = tree.Settings("a", kZero);
  int fd = ::open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  std::vector<std::string> lines;
  auto reasons = ReasonsOf(tree, false, &lines);
  ::close(fd);
  EXPECT_THAT(lines, ElementsAre(Fail("a")));
  ASSERT_EQ(reasons.size(), 1u);
  EXPECT_NE(reasons[0].find("held open for writing by another process"), std::string::npos) << reasons[0];
  EXPECT_EQ(Slurp(file), kZero);
}

}  // namespace
