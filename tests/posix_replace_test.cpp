// The POSIX replace under races, metadata, recovery, the run lock and
// descriptors: the suites that need the POSIX platform's own mechanisms.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/inotify.h>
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
using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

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
    HookGuard guard([&](std::string_view step) {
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
    EXPECT_EQ(lines.lines.size(), 200u);
  }
  EXPECT_THAT(leaky, IsEmpty()) << "a descriptor without close-on-exec";
  EXPECT_EQ(OpenDescriptors().size(), before) << "a descriptor leaked";
  EXPECT_LE(most - before, 6u * std::max(1u, options.jobs)) << "descriptors held at once: a few per folder in hand";
}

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

// A second sweep of the same base folder is refused while one holds it.
TEST(RunLockTest, SecondSweepOfTheSameFolderIsRefused) {
  TempTree tree;
  auto file = tree.Settings("a", kZero);
  std::unique_ptr<platform::Folder> first;
  ASSERT_TRUE(platform::Default().OpenFolder(tree.base(), platform::Mode::kReal, &first).ok());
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
    auto file = tree.Settings("a", kAdd);
    SweepDyingAt(tree, c.step, c.n);
    auto left = Leftovers(tree.root());
    ASSERT_EQ(left.size(), 1u);
    fs::path leftover = left[0];
    if (c.after) c.after(leftover, file);
    std::string before = Slurp(leftover);

    std::vector<std::string> notes;
    SweepOptions options = TestOptions();
    options.on_note = [&](const std::string& note) { notes.push_back(note); };
    bool edited = Slurp(file) == kAddEdited;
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

// Runs `change` once, at the first step `at`; by default the first flush,
// of the file written in place (fdatasync) or of the temporary file (fsync):
// the moment between our read and the end of the edit.
class DuringFlush {
 public:
  explicit DuringFlush(std::function<void()> change, std::string_view at = "")
      : guard_([this, at, change = std::move(change)](std::string_view step) {
          bool here = at.empty() ? step == "fsync" || step == "fdatasync" : step == at;
          if (here && !done_) {
            done_ = true;
            change();
          }
          return 0;
        }) {}

 private:
  bool done_ = false;
  HookGuard guard_;
};

// From the events of a watch on one file: true when the file was written
// after its mode, owner or attributes changed.
bool WrittenAfterAttributeChange(int inotify) {
  bool changed = false, written_after = false;
  alignas(struct inotify_event) char buffer[4096];
  for (ssize_t n; (n = ::read(inotify, buffer, sizeof buffer)) > 0;) {
    for (char* p = buffer; p < buffer + n;) {
      auto* event = reinterpret_cast<struct inotify_event*>(p);
      written_after |= changed && (event->mask & IN_MODIFY);
      changed |= (event->mask & IN_ATTRIB) != 0;
      p += sizeof *event + event->len;
    }
  }
  return written_after;
}

// A change of the file's metadata between our read and our write is seen,
// never undone; a file made read-only in that moment is not written. Each
// change comes at three moments: in the write in place of a value of the
// same length, at the last step before the write (the lease looked at) and
// during its flush; in the replace of a value to add, at the flush of the
// temporary file. Made read-only during the flush of a write in place, the
// file was made so after the write, which stands.
TEST(RaceTest, MetadataChangedDuringTheEditIsKept) {
  struct Moment {
    const char* what;
    const char* before;
    const char* edited;
    const char* step;
    bool read_only_refused;
  } moments[] = {
      {"in place, before the write", kZero, kZeroEdited, "pwrite", true},
      {"in place, at its flush", kZero, kZeroEdited, "fdatasync", false},
      {"replace, at the flush of the temporary file", kAdd, kAddEdited, "fsync", true},
  };
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    std::function<void(const fs::path&)> check;
  } cases[] = {
      {"chmod 0444", [](const fs::path& f) { ::chmod(f.c_str(), 0444); },
       [](const fs::path& f) { EXPECT_EQ(fs::status(f).permissions(), fs::perms(0444)); }},
      {"chmod 0600", [](const fs::path& f) { ::chmod(f.c_str(), 0600); },
       [](const fs::path& f) { EXPECT_EQ(fs::status(f).permissions(), fs::perms(0600)); }},
      {"chown", [](const fs::path& f) { ::chown(f.c_str(), 4321, 4321); },
       [](const fs::path& f) {
         struct stat st;
         ::stat(f.c_str(), &st);
         EXPECT_EQ(st.st_uid, 4321u);
       }},
      {"setfattr", [](const fs::path& f) { ::setxattr(f.c_str(), "user.late", "1", 1, 0); },
       [](const fs::path& f) { EXPECT_EQ(Xattr(f, "user.late"), "1"); }},
  };
  for (auto& m : moments) {
    for (auto& c : cases) {
      SCOPED_TRACE(std::string(m.what) + ": " + c.what);
      if (std::string(c.what) == "chown" && !IsRoot()) continue;
      TempTree tree;
      auto file = tree.Settings("a", m.before);
      ::chmod(file.c_str(), 0644);
      int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      ASSERT_GE(::inotify_add_watch(inotify, file.c_str(), IN_ATTRIB | IN_MODIFY), 0);
      std::vector<std::string> lines;
      bool changed = false;
      {
        DuringFlush race(
            [&] {
              changed = true;
              c.change(file);
            },
            m.step);
        lines = Sweep(tree);
      }
      EXPECT_TRUE(changed);
      bool refused = std::string(c.what) == "chmod 0444" && m.read_only_refused;
      EXPECT_THAT(lines, ElementsAre(testing::StartsWith(std::string("a  ------  ") + (refused ? "FAIL!" : "OK!"))));
      EXPECT_EQ(Slurp(file), refused ? m.before : m.edited);
      if (std::string(c.what) == "chmod 0444") {
        EXPECT_FALSE(WrittenAfterAttributeChange(inotify)) << "written after it was made read-only";
      }
      ::close(inotify);
      c.check(file);
      EXPECT_THAT(Leftovers(tree.root()), IsEmpty());
    }
  }
}

// The folder's owner puts a link or a FIFO at our temporary name once it
// has one: the swap must not install it, nor lose the real file.
TEST(RaceTest, SomethingElseAtTheTemporaryNameIsNeverInstalled) {
  for (const char* kind : {"symlink", "fifo"}) {
    SCOPED_TRACE(kind);
    TempTree tree;
    auto file = tree.Settings("a", kAdd);
    fs::path folder = file.parent_path();
    std::vector<std::string> lines;
    {
      // At the first step once our temporary file has its name.
      bool done = false;
      HookGuard race([&](std::string_view) {
        auto temps = Leftovers(folder);
        if (done || temps.size() != 1) return 0;
        done = true;
        fs::path other = folder / "other";
        if (std::string(kind) == "symlink") {
          fs::create_symlink("/etc/passwd", other);
        } else {
          ::mkfifo(other.c_str(), 0600);
        }
        fs::rename(other, temps[0]);
        return 0;
      });
      lines = Sweep(tree);
    }
    EXPECT_THAT(lines, ElementsAre(Fail("a")));
    struct stat st;
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    ASSERT_TRUE(S_ISREG(st.st_mode)) << "a " << kind << " was installed as the settings file";
    EXPECT_EQ(Slurp(file), kAdd);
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
    auto file = tree.Settings("a", kAdd);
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
  auto file = tree.Settings("a", kAdd);
  fs::path link = tree.root() / "link";
  std::vector<std::string> lines;
  {
    DuringFlush race([&] { fs::create_hard_link(file, link); }, "renameat2");
    lines = Sweep(tree);
  }
  EXPECT_THAT(lines, ElementsAre(Fail("a")));
  EXPECT_EQ(Slurp(file), kAdd);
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
