/*
 * Runs the sweep on real temporary trees and judges it from outside: by the lines the sink
 * received, the reasons told to on_result, the bytes on disk and what stays behind. A test
 * typically builds a tree, calls Sweep and reads the files back. Trouble comes from real file
 * system objects and flags, from wrapped platforms that change what a listing or an open gives,
 * from sinks that throw, and from a hook guard that makes a named step fail. The dry-run
 * comparisons sweep one tree twice, dry first, and expect the same reasons from both.
 */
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
#include "sweep_helpers.h"
#include "platform/fault_hook.h"
#include "ini/ini.h"
#include "sweep/ini_file.h"

namespace {

using namespace testing_helpers;
using testing::Pair;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

TEST(SweepTest, OneLinePerUserFolderAndTheFilesAsExpected) {
  TempTree tree;
  auto zero = tree.Settings("zero", kZero);
  auto one = tree.Settings("one", kOne);
  // These two use bare newlines, and the second has none at its end. The edit must keep to the
  // file's own line ending, and must end the last line before it adds a section, or the new header
  // would stick to A=1.
  auto no_key = tree.Settings("nokey", "[OTHERS]\nA=1\n");
  auto no_section = tree.Settings("nosection", "[MAIN]\nA=1");
  auto hidden = tree.Settings(".hidden", kZero);
  tree.Folder("nofile");
  // This makes a directory with the settings file's name. It counts as no settings file, so the
  // folder passes instead of failing.
  tree.Folder("dirfile/userinfo.txt");
  // Plain files beside the user folders get no line, not even a PASS.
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
    // The first call reads the whole listing and sorts it by name; each call then hands out the
    // last entry left, so a, b, c arrive as c, b, a. The load stops at the first status that is
    // not ok, and an empty store answers NotFound to end the listing.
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
  platform::Status OpenFolder(const std::string& path, platform::Mode mode,
                              std::unique_ptr<platform::Folder>* folder) override {
    platform::Status s = target_.OpenFolder(path, mode, folder);
    // Only the base folder is wrapped; the user folders opened through it are not reordered.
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
  // The folders were made as b, c, a, and an ascending sort would give a, b, c. Only a sweep that
  // keeps to the listing matches this order.
  EXPECT_THAT(Sweep(tree, os), ElementsAre(Pass("c"), Ok("b"), Pass("a")));
}

TEST(SweepTest, UnlistableBaseFolderGivesOneFailLine) {
  TempTree tree;
  VectorLines lines;
  std::string reason;
  SweepOptions options = TestOptions();
  options.on_result = OnFailure([&](const std::string&, const std::string& why) { reason = why; });
  // The trailing slash gives it the form of a base path. There is no user folder to name, so the
  // FAIL line carries this whole path instead.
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
  // Root may write whatever the mode bits say, so for root the refusal has to come from the sweep
  // looking at the bits, not from an open that fails.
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
  // Both folders are opened to everybody, so that the file's own permissions are all that stands
  // in the way. A replace by rename needs write access to the folder only, and would succeed here
  // if the sweep did not look at the file.
  fs::permissions(tree.root(), fs::perms::all);
  fs::permissions(other.parent_path(), fs::perms::all);
  ASSERT_EQ(::chown(other.c_str(), 4242, 4242), 0);
  ::chmod(other.c_str(), 0644);
  // Giving up root cannot be taken back, so it happens in a child and the test process keeps its
  // rights for the tests that follow.
  pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: once the user id is no longer root, the process may not change its
    // group. Exit code 3 tells a failed switch from a wrong line, which gives 1.
    if (::setgid(4343) != 0 || ::setuid(4343) != 0) _exit(3);
    VectorLines lines;
    SweepUserFolders(platform::Default(), tree.base(), lines, TestOptions());
    // The child's lines are lost to the parent, so the child judges them and passes on only an
    // exit code. _exit runs no destructors, so the child does not tear down its copy of the tree.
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
  // A hard link cannot cross file systems, so both trees have to lie on the same one. The name is
  // an ordinary file with a link count of 2, and a replace by rename would quietly part it from
  // its twin.
  fs::create_hard_link(target, tree.root() / "hardlink/userinfo.txt");
  tree.Folder("fifo");
  // Opening a FIFO for reading waits for a writer by default, so a sweep that opened it like a
  // plain file could hang here instead of failing.
  ASSERT_EQ(::mkfifo((tree.root() / "fifo/userinfo.txt").c_str(), 0644), 0);
  tree.Folder("socket");
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = (tree.root() / "socket/userinfo.txt").string();
  // The comparison is strict to leave room for the terminating zero, which the zeroed address
  // already holds after the copied path.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  // Binding is what creates the socket file in the folder; nobody has to listen on it.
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
  // A rename onto the link's name would have put a regular file there and left the target alone,
  // so checking the target is not enough.
  EXPECT_TRUE(fs::is_symlink(tree.root() / "filelink/userinfo.txt"));
  std::string all;
  for (auto& r : reasons) all += r + "\n";
  // The reasons are searched as one text, since the order of the folders is not fixed. "symbolic
  // link" may come from any of the three link cases.
  for (const char* why : {"symbolic link", "hard links", "not a regular file"}) {
    EXPECT_NE(all.find(why), std::string::npos) << why << " in\n" << all;
  }
}

TEST(SweepTest, ReplacementKeepsModeOwnerAndExtendedAttributes) {
  TempTree tree;
  auto file = tree.Settings("kept", kZero);
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  // Only root can give a file away. For other users the owner checks below still run, with the
  // file's present owner and group.
  if (IsRoot()) {
    ASSERT_EQ(::chown(file.c_str(), 4242, 4343), 0);
  }
  // Some file systems refuse user attributes. The result is kept so that the attribute is checked
  // only where it could be set. The length 6 is "server" without its terminating zero.
  bool xattrs = ::setxattr(file.c_str(), "user.origin", "server", 6, 0) == 0;
  struct stat before;
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  EXPECT_THAT(Sweep(tree), ElementsAre(Ok("kept")));
  struct stat after;
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  // A new inode means that mode, owner and attributes did not simply stay in place: they had to be
  // carried over to the new file.
  EXPECT_NE(after.st_ino, before.st_ino) << "replaced by rename, not rewritten in place";
  if (xattrs) {
    char value[16] = {};
    // The zeroed buffer supplies the end of the string, as the stored value has none.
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
  // The three folders cover a change, a pass and a refusal. The dry run has to look at the mode as
  // the write would, or it would promise a change for the locked file.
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
  // The count in the expected reason is 2: the file in the other tree and this second name for it.
  fs::create_hard_link(target, tree.root() / "hardlink/userinfo.txt");
  tree.Settings("zero", kZero);
  tree.Settings("one", kOne);
  tree.Folder("none");
  std::map<std::string, FolderOutcome> told;
  SweepOptions options = TestOptions();
  // Keyed by name, because the outcomes may arrive in any order the listing gives.
  options.on_result = [&](const FolderResult& r) { told[r.name] = r.outcome; };
  EXPECT_THAT(Sweep(tree, platform::Default(), options),
              UnorderedElementsAre("locked  ------  FAIL!  (userinfo.txt is read-only)",
                                   "filelink  ------  FAIL!  (userinfo.txt is a symbolic link)",
                                   "folderlink  ------  FAIL!  (folderlink is a symbolic link, not a folder)",
                                   "hardlink  ------  FAIL!  (userinfo.txt has 2 hard links)", Ok("zero"),
                                   Pass("one"), Pass("none")));
  // The outcome says more than the line: "one" and "none" both show as PASS, but the first already
  // had the value and the second has no file.
  EXPECT_THAT(told, UnorderedElementsAre(Pair("locked", FolderOutcome::kFailed),
                                         Pair("filelink", FolderOutcome::kFailed),
                                         Pair("folderlink", FolderOutcome::kFailed),
                                         Pair("hardlink", FolderOutcome::kFailed), Pair("zero", FolderOutcome::kChanged),
                                         Pair("one", FolderOutcome::kAlreadyOne),
                                         Pair("none", FolderOutcome::kNoSettingsFile)));
}

TEST(SweepTest, ControlCharactersInNamesStayOnOneLine) {
  TempTree tree;
  // The newline is byte 0x0A and is shown as the four characters \x0A. Written raw, it would split
  // one folder's line into two.
  tree.Settings("two\nlines", kOne);
  EXPECT_THAT(Sweep(tree), ElementsAre(Pass("two\\x0Alines")));
}

// NEL and the line and paragraph separators are line breaks to many readers
// (Qt's text boxes, Python's splitlines): they show escaped like the C0 controls.
TEST(SweepTest, UnicodeLineBreaksInNamesStayOnOneLine) {
  TempTree tree;
  for (const char* name : {"nel\u0085x", "ls\u2028x", "ps\u2029x"}) tree.Settings(name, kOne);
  for (const std::string& line : Sweep(tree)) {
    // Checks only that the raw characters are gone, and leaves the form of the escape open.
    for (const char* brk : {"\u0085", "\u2028", "\u2029"}) EXPECT_EQ(line.find(brk), std::string::npos) << line;
  }
}

TEST(SweepTest, TooLargeFileFailsUnchanged) {
  TempTree tree;
  auto big = tree.Settings("big", "");
  // Growing the file fills it with zeros. One byte over the limit is the smallest size that must
  // be refused, so an off-by-one in the comparison shows up here.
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
      // The first two calls throw: the OK line of the first folder, then the FAIL line that was to
      // replace it. The third call is the second folder's OK line.
      if (calls++ < 2) throw std::runtime_error("log full");
      lines.push_back(line);
    }
    int calls = 0;
    std::vector<std::string> lines;
  } lines;
  SweepUserFolders(platform::Default(), tree.base(), lines, TestOptions());
  // The first folder has lost both its lines, yet its file is edited all the same, as the checks
  // below show. Which folder comes first depends on the listing.
  EXPECT_EQ(lines.lines.size(), 1u);
  EXPECT_EQ(Slurp(tree.root() / "a/userinfo.txt"), kZeroEdited);
  EXPECT_EQ(Slurp(tree.root() / "b/userinfo.txt"), kZeroEdited);
}

// A look for the settings file that fails is no missing file: FAIL, never
// PASS.
TEST(SweepTest, FailedLookForTheFileIsAFailure) {
  TempTree tree;
  fs::path file = tree.Settings("a", kZero);
  std::vector<std::string> lines;
  {
    // A step given 0 goes ahead and one given an error number fails with it, so here each fstatat
    // reports EIO. The braces end the guard before the file is read back.
    HookGuard guard([](std::string_view step) { return step == "fstatat" ? EIO : 0; });
    lines = Sweep(tree, platform::Default(), TestOptions());
  }
  EXPECT_THAT(lines, ElementsAre(Fail("a")));
  EXPECT_EQ(Slurp(file), kZero);
}

// Only the folder's own path is left out of a reason: the system's words stay
// whole, even where they hold the folder's name ("Input/output error").
TEST(SweepTest, ReasonKeepsTheSystemsWordsWhoseStartIsTheFoldersName) {
  TempTree tree;
  // The folder's name is also how the system's text for EIO begins. Cutting "Input/" wherever it
  // occurs, instead of only where it is the path, would leave "output error".
  tree.Settings("Input", kZero);
  std::vector<std::string> reasons;
  SweepOptions options = TestOptions();
  options.on_result = OnFailure([&](const std::string&, const std::string& why) { reasons.push_back(why); });
  {
    HookGuard guard([](std::string_view step) { return step == "fstatat" ? EIO : 0; });
    Sweep(tree, platform::Default(), options);
  }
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
      // The stop is requested while the first line is being delivered, so the sweep must notice it
      // before it takes the next folder.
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
  // The listing's order decides which of the three comes first, so the test counts edited files
  // and does not name one.
  int edited = 0;
  for (const char* name : {"a", "b", "c"}) edited += Slurp(tree.root() / name / "userinfo.txt") == kZeroEdited;
  EXPECT_EQ(edited, 1);
}

struct BaseCase {
  const char* path;
  char separator;
  const char* base;
};

// The separator is an argument, so the Windows forms are checked on any system. A path without a
// separator still gives a base that ends in one: "C:helper.exe" becomes "C:\" and "helper" becomes
// "/".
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

// Names a hostile or careless user can give a folder.
TEST(HostileNameTest, EveryNameGetsItsOwnLineAndItsFileEdited) {
  // The shown form escapes control characters and doubles a backslash, so that two different names
  // cannot give the same line. Blanks, a leading dash and bytes that are not valid UTF-8 pass
  // through as they are. 255 bytes is the longest name that common Linux file systems take.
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
  // The file is looked up by its real name and not the shown one: escaping is for the lines and
  // must not reach the path.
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
      // The listing has already returned the name when the open comes, so changing the tree here
      // hits the gap between the two. The real open then runs and fails by itself.
      if (name == "deleted") fs::remove_all(root / name);
      if (name == "renamed") fs::rename(root / name, root / "renamed-away");
      return target_->OpenFolder(name, folder);
    }
  };
  platform::Status OpenFolder(const std::string& path, platform::Mode mode,
                              std::unique_ptr<platform::Folder>* folder) override {
    platform::Status s = target_.OpenFolder(path, mode, folder);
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
  // Further lines are allowed: a folder renamed during a listing may turn up in it again under its
  // new name.
  EXPECT_THAT(lines, testing::IsSupersetOf(std::vector<testing::Matcher<const std::string&>>{Fail("deleted"), Fail("renamed"), Ok("stays")}));
  EXPECT_FALSE(fs::exists(tree.root() / "deleted"));
  EXPECT_FALSE(fs::exists(tree.root() / "renamed"));
  EXPECT_EQ(Slurp(tree.root() / "renamed-away/userinfo.txt"), kZero);
}

TEST(BadInputTest, HugeFileIsRefusedWithoutReadingIt) {
  TempTree tree;
  auto big = tree.Settings("huge", kZero);
  // The size is 104,857,600 bytes, far over the limit, but a sparse file takes almost no disk
  // space.
  fs::resize_file(big, 100u << 20);  // sparse: 100 MB
  int reads = 0;
  {
    HookGuard guard([&](std::string_view step) {
      // The comparison adds 1 for each pread and nothing for other steps. Returning 0 lets every
      // step go ahead, so the hook only counts.
      reads += step == "pread";
      return 0;
    });
    EXPECT_THAT(Sweep(tree), ElementsAre(Fail("huge")));
  }
  EXPECT_EQ(reads, 0) << "refused by its size, before a byte is read";
  EXPECT_EQ(fs::file_size(big), 100u << 20);
  EXPECT_THAT(Leftovers(tree.root()), IsEmpty());
}

// What the real write refuses, the dry run predicts, with the same reason,
// and neither leaves anything behind.
TEST(DryRunTest, PredictsEveryRefusalOfTheWriteWithTheSameReason) {
  std::string near_limit(TIniFile::kMaxSize - 5, 'x');
  // "[MAIN]\r\n" is exactly eight characters, so the length stays at 16,777,211. Only 5 bytes are
  // left below the limit, and a new section header alone needs more than that.
  near_limit.replace(0, 8, "[MAIN]\r\n");
  struct Case {
    const char* what;
    std::string content;
    // Either may be empty. No arrange means that the content alone causes the refusal; no undo
    // means that nothing has to be taken back afterwards.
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
         // The bind mount needs a second file to lay over the first. It holds the same bytes, so
         // the sweep finds the usual edit to make and only the mount stands in its way.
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
    // A case with an arrange step is left out when the run is not root or the file system does not
    // support it. The undo still runs, in case the step took effect in part.
    if (c.arrange && (!IsRoot() || !c.arrange(file))) {
      if (c.undo) c.undo(file);
      continue;
    }
    std::vector<std::string> dry_lines, real_lines;
    // The dry run comes first and must change nothing, so the real run meets the same tree and the
    // two reasons can be compared.
    auto dry = ReasonsOf(tree, true, &dry_lines);
    auto real = ReasonsOf(tree, false, &real_lines);
    // Folder b is ordinary and shows that the refusal of a does not spread to its neighbour, in
    // either kind of run.
    EXPECT_THAT(dry_lines, UnorderedElementsAre(testing::StartsWith("a  ------  WOULD FAIL (dry run)  ("),
                                                "b  ------  WOULD CHANGE (dry run)"));
    EXPECT_THAT(real_lines, UnorderedElementsAre(Fail("a"), Ok("b")));
    // Stops here when there is no reason, as dry[0] is read below.
    ASSERT_EQ(dry.size(), 1u);
    EXPECT_EQ(dry, real);
    EXPECT_NE(dry[0].find(c.reason), std::string::npos) << dry[0];
    EXPECT_THAT(Leftovers(tree.root()), IsEmpty());
    // Undone before the file is read back: under a mount the path would show the other file's
    // bytes, and a flag left on would keep the tree from being deleted.
    if (c.undo) c.undo(file);
    EXPECT_EQ(Slurp(file), c.content);
  }
}

// A killed run's leftover that the real run cannot remove (its folder
// immutable, or the file itself immutable or append-only): the dry run says
// so, with the same reason, and never that a real run removes it.
TEST(DryRunTest, LeftoverTheRealRunCannotRemoveIsPredicted) {
  if (!IsRoot()) GTEST_SKIP() << "chattr needs root";
  struct Case {
    const char* flag;
    // An immutable folder lets none of its entries be removed; an immutable or append-only file
    // cannot be removed even from an ordinary folder.
    bool on_folder;
  } cases[] = {{"i", true}, {"i", false}, {"a", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.on_folder ? "folder +" : "file +") + c.flag);
    TempTree tree;
    auto file = tree.Settings("a", kZero);
    // The child ends at its first renameat2, after the new content has been written under a
    // temporary name and before it takes the settings file's place. That leaves exactly one stray
    // file and the original unedited.
    SweepDyingAt(tree, "renameat2", 1);
    auto leftovers = Leftovers(tree.root());
    ASSERT_EQ(leftovers.size(), 1u);
    // The flag goes either on the user folder or on the stray file itself.
    std::string target = c.on_folder ? file.parent_path().string() : leftovers[0];
    // Root alone is not enough: the file system has to support these flags as well.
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
    // The flag comes off before the first check that can end the test, as a flagged file or folder
    // would resist the removal of the tree.
    Shell(std::string("chattr -") + c.flag + " '" + target + "'");
    ASSERT_EQ(real.size(), 1u);
    EXPECT_EQ(dry, real);
    // Notes are free to mention the leftover; they may just not promise a removal that the real
    // run has failed to make.
    for (const std::string& note : notes) EXPECT_EQ(note.find("a real run removes it"), std::string::npos) << note;
  }
}

}  // namespace
