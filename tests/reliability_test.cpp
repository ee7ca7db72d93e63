// Proof that nothing is lost: the command-line sweep killed at every system
// call of its replace path and at random moments, a power cut on a real
// ext4 file system, a server rewriting files during sweeps, and a user
// swapping files for links while root sweeps. Each test prints its figures.
//
// RELIABILITY_SECONDS sets the length of the link race (default 60),
// RELIABILITY_TRIALS the number of random kills (default 200).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <cstdio>
#include <map>
#include <random>
#include <thread>

#include "helpers.h"
#include "ini/ini.h"

#ifndef EXT4_IOC_SHUTDOWN
#define EXT4_IOC_SHUTDOWN _IOR('X', 125, __u32)
#endif
#define EXT4_GOING_FLAGS_NOLOGFLUSH 0x2

namespace {

using namespace testing_helpers;

bool IsRoot() { return ::geteuid() == 0; }

struct Original {
  std::string bytes;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string xattr;
  ino_t ino = 0;
};

// A mix like the server's: value 0, already 1, key missing, section
// missing, no file; modes, owners (as root) and an extended attribute vary.
std::map<std::string, Original> MakeTree(const fs::path& root, int n, unsigned seed) {
  std::mt19937 random(seed);
  std::map<std::string, Original> tree;
  for (int i = 0; i < n; ++i) {
    usertree::Folder folder{"user" + std::to_string(i), usertree::kMix[random() % usertree::kMix.size()]};
    const std::string& name = folder.name;
    if (folder.kind == usertree::Kind::kNoFile) {
      usertree::Write(root, folder);
      continue;
    }
    folder.keys.head = "[MAIN]\r\nNAME=" + name + "\r\nQUOTA=" + std::to_string(random() % 1000) + "\r\n";
    folder.keys.before = "SIGNATURE=1\r\n";
    Original o;
    o.bytes = usertree::SettingsText(folder.kind, folder.keys);
    fs::path file = usertree::Write(root, folder);
    o.mode = (i % 3 == 0) ? 0600 : (i % 3 == 1) ? 0640 : 0644;
    ::chmod(file.c_str(), o.mode);
    o.uid = IsRoot() ? 1000 + i % 3 : ::geteuid();
    o.gid = IsRoot() ? 2000 + i % 2 : ::getegid();
    if (IsRoot()) ::chown(file.c_str(), o.uid, o.gid);
    o.xattr = "tag" + std::to_string(i);
    if (::setxattr(file.c_str(), "user.tag", o.xattr.data(), o.xattr.size(), 0) != 0) o.xattr.clear();
    struct stat st {};
    ::stat(file.c_str(), &st);
    o.ino = st.st_ino;
    tree[name] = o;
  }
  return tree;
}

// Every file is its original or its expected edit, never anything else, with
// its mode, owner and attribute kept. Returns how many hold the edit.
int CheckTree(const fs::path& root, const std::map<std::string, Original>& tree) {
  int edited = 0;
  for (auto& [name, o] : tree) {
    fs::path file = root / name / "userinfo.txt";
    std::string now = Slurp(file);
    std::string expected = ini::SetValue(o.bytes, "OTHERS", "UTF8LISTING", "1");
    EXPECT_TRUE(now == o.bytes || now == expected) << name << " holds neither its old nor its new bytes:\n" << now;
    edited += now == expected && expected != o.bytes;
    struct stat st {};
    EXPECT_EQ(::lstat(file.c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_mode & 07777, o.mode) << name;
    EXPECT_EQ(st.st_uid, o.uid) << name;
    EXPECT_EQ(st.st_gid, o.gid) << name;
    if (!o.xattr.empty()) {
      char value[64] = {};
      ssize_t n = ::getxattr(file.c_str(), "user.tag", value, sizeof value);
      EXPECT_EQ(std::string(value, n > 0 ? static_cast<size_t>(n) : 0), o.xattr) << name;
    }
  }
  return edited;
}

int ExpectedEdits(const std::map<std::string, Original>& tree) {
  int n = 0;
  for (auto& [name, o] : tree) n += ini::SetValue(o.bytes, "OTHERS", "UTF8LISTING", "1") != o.bytes;
  return n;
}

// The command line of a sweep over `root`, with the tests' arguments.

// Runs `argv`, output thrown away, killed after `kill_after_us` if given;
// returns the wait status.
int Spawn(std::vector<std::string> argv, int kill_after_us = -1) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    _exit(127);
  }
  if (kill_after_us >= 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(kill_after_us));
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

bool Completed(int status) { return WIFEXITED(status) && WEXITSTATUS(status) <= 1; }

// LeakSanitizer cannot work under a tracer and would turn every traced
// run's exit status into 1; the traced runs go without it.
void NoLeakCheckUnderTracer() { ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1); }

// The command line of a sweep of `folder`, after `prefix` (a tracer).
std::vector<std::string> SweepCommand(const fs::path& folder, std::vector<std::string> prefix = {},
                                      const std::vector<std::string>& options = {}) {
  prefix.push_back(SWEEP_PROGRAM);
  for (auto& arg : TestArgs()) prefix.push_back(arg);
  for (auto& arg : options) prefix.push_back(arg);
  prefix.push_back(folder.string());
  return prefix;
}

// The command line of an undo of `journal`, after `prefix` (a tracer).
std::vector<std::string> UndoCommand(const fs::path& journal, std::vector<std::string> prefix = {}) {
  prefix.push_back(SWEEP_PROGRAM);
  for (auto& arg : TestArgs()) prefix.push_back(arg);
  prefix.push_back("--undo=" + journal.string());
  return prefix;
}

// In a child: becomes `argv`.
void Exec(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  _exit(127);
}

// strace counts calls per system call name: for each name, kill the sweep at
// its first call, its second, ... until a run completes without reaching it.
// The rerun removes what the killed run left, and only that.
TEST(CrashTest, KilledAtEverySystemCallOfTheReplacePath) {
  const char* calls[] = {"openat", "newfstatat", "pread64", "write", "fchown", "fchmod", "flistxattr",
                         "fgetxattr", "fsetxattr", "fremovexattr", "ioctl", "fcntl", "fsync", "fdatasync", "close", "pwrite64",
                         "faccessat2", "statx", "linkat", "renameat2", "unlinkat", "getdents64", "flock"};
  if (Spawn({"strace", "-V"}) != 0) GTEST_SKIP() << "strace is not installed";
  NoLeakCheckUnderTracer();
  int kills = 0, left = 0;
  for (const char* call : calls) {
    for (int n = 1;; ++n) {
      TempTree tree;
      auto originals = MakeTree(tree.root(), 12, 7);
      std::string inject = std::string(call) + ":signal=KILL:when=" + std::to_string(n);
      int status = Spawn(SweepCommand(tree.root(), {"strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                                    std::string("trace=") + call, "-e", "inject=" + inject}));
      SCOPED_TRACE(inject);
      CheckTree(tree.root(), originals);
      bool done = Completed(status);
      kills += !done;
      left += static_cast<int>(Leftovers(tree.root()).size());
      // A rerun finishes the job and leaves nothing behind.
      EXPECT_TRUE(Completed(Spawn(SweepCommand(tree.root()))));
      EXPECT_EQ(CheckTree(tree.root(), originals), ExpectedEdits(originals));
      EXPECT_THAT(Leftovers(tree.root()), testing::IsEmpty());
      if (done || n > 400) break;
    }
  }
  std::printf("figure: %d runs killed at a system call, %d temporary files left by them, 0 after the reruns; "
              "every file old or new, every rerun complete\n", kills, left);
}

// SIGTERM, SIGINT, SIGHUP and SIGPIPE at every call of the replace path:
// the folder in hand is finished or undone, no further one is begun, no
// temporary file is left, the exit status is 128 + the signal.
// A journalled run killed at every system call, then undone: every file
// that changed is put back and none that did not; the undo itself killed at
// the same call, then run again, comes to the same end.
TEST(CrashTest, JournalledRunKilledAtEverySystemCallIsUndone) {
  const char* calls[] = {"openat", "write", "fdatasync", "fsync", "renameat2", "unlinkat", "linkat", "fcntl"};
  if (Spawn({"strace", "-V"}) != 0) GTEST_SKIP() << "strace is not installed";
  NoLeakCheckUnderTracer();
  int kills = 0, undo_kills = 0, journals = 0;
  for (const char* call : calls) {
    for (int n = 1;; ++n) {
      TempTree tree, side;
      auto originals = MakeTree(tree.root(), 8, 13);
      const fs::path journal = side.root() / "run.journal";
      std::string inject = std::string(call) + ":signal=KILL:when=" + std::to_string(n);
      std::vector<std::string> strace = {"strace", "-f", "-qq", "-o", "/dev/null", "-e", std::string("trace=") + call,
                                         "-e", "inject=" + inject};
      SCOPED_TRACE(inject);
      int status = Spawn(SweepCommand(tree.root(), strace, {"--journal=" + journal.string()}));
      bool done = Completed(status);
      kills += !done;
      int edited = CheckTree(tree.root(), originals);
      if (!fs::exists(journal) || Slurp(journal).empty()) {
        // Killed before the journal's first line: nothing was changed.
        EXPECT_EQ(edited, 0);
      } else {
        ++journals;
        undo_kills += !Completed(Spawn(UndoCommand(journal, strace)));
        CheckTree(tree.root(), originals);
        int undone = Spawn(UndoCommand(journal));
        EXPECT_TRUE(WIFEXITED(undone) && WEXITSTATUS(undone) == 0) << undone;
        EXPECT_EQ(CheckTree(tree.root(), originals), 0);
        for (auto& [name, o] : originals) EXPECT_EQ(Slurp(tree.root() / name / "userinfo.txt"), o.bytes) << name;
        EXPECT_THAT(Leftovers(tree.root()), testing::IsEmpty());
      }
      if (done || n > 400) break;
    }
  }
  std::printf("figure: %d journalled runs killed at a system call, %d journals undone (%d undos killed at the "
              "same call and run again); every file its original after the undo\n", kills, journals, undo_kills);
}

TEST(CrashTest, StopSignalAtEverySystemCallLeavesNothingBehind) {
  const char* calls[] = {"openat", "pread64", "write", "pwrite64", "fsync", "fdatasync", "renameat2", "unlinkat",
                         "fcntl"};
  const int signals[] = {SIGTERM, SIGINT, SIGHUP, SIGPIPE};
  if (Spawn({"strace", "-V"}) != 0) GTEST_SKIP() << "strace is not installed";
  NoLeakCheckUnderTracer();
  int stopped = 0;
  for (const char* call : calls) {
    for (int n = 1;; ++n) {
      TempTree tree;
      auto originals = MakeTree(tree.root(), 6, 9);
      int signal = signals[n % 4];
      std::string inject = std::string(call) + ":signal=" + sigabbrev_np(signal) + ":when=" + std::to_string(n);
      int status = Spawn(SweepCommand(tree.root(), {"strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                                    std::string("trace=") + call, "-e", "inject=" + inject}));
      SCOPED_TRACE(inject);
      int edited = CheckTree(tree.root(), originals);
      EXPECT_THAT(Leftovers(tree.root()), testing::IsEmpty());
      if (Completed(status)) break;
      ++stopped;
      // Before main has caught the signals (the loader's own calls), the
      // default action ends the run before it began.
      bool before_start = WIFSIGNALED(status) && WTERMSIG(status) == signal && edited == 0;
      EXPECT_TRUE((WIFEXITED(status) && WEXITSTATUS(status) == 128 + signal) || before_start) << status;
      EXPECT_LT(edited, ExpectedEdits(originals) + 1);
      if (n > 200) break;
    }
  }
  std::printf("figure: %d runs stopped by a signal at a system call; 0 temporary files left\n", stopped);
}

TEST(CrashTest, KilledAtRandomMoments) {
  TempTree tree;
  auto originals = MakeTree(tree.root(), 2000, 11);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Completed(Spawn(SweepCommand(tree.root()))));
  int full_us = static_cast<int>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
  std::mt19937 random(2026);
  const char* env = std::getenv("RELIABILITY_TRIALS");
  int trials = env ? std::atoi(env) : 200, mid_run = 0;
  for (int t = 0; t < trials; ++t) {
    for (auto& [name, o] : originals) {
      fs::path file = tree.root() / name / "userinfo.txt";
      fs::remove(file);
      std::ofstream(file, std::ios::binary) << o.bytes;
      ::chmod(file.c_str(), o.mode);
      if (IsRoot()) ::chown(file.c_str(), o.uid, o.gid);
      if (!o.xattr.empty()) ::setxattr(file.c_str(), "user.tag", o.xattr.data(), o.xattr.size(), 0);
    }
    int status = Spawn(SweepCommand(tree.root()), static_cast<int>(random() % full_us));
    mid_run += !Completed(status);
    SCOPED_TRACE("trial " + std::to_string(t));
    int edited = CheckTree(tree.root(), originals);
    EXPECT_LE(edited, ExpectedEdits(originals));
    if (HasFailure()) break;
  }
  ASSERT_TRUE(Completed(Spawn(SweepCommand(tree.root()))));
  EXPECT_EQ(CheckTree(tree.root(), originals), ExpectedEdits(originals));
  std::printf("figure: %d seeded trials over 2000 folders, %d killed mid-run; every file old or new\n", trials,
              mid_run);
}

// The file system stops dead, as at a power cut (its journal not flushed),
// while the sweep runs; after remounting, every folder reported OK before
// the cut holds the new bytes, those written in place (the same file, a
// value of the same length) among them.
TEST(CrashTest, PowerCutKeepsEveryReportedChange) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to mount a file system";
  TempTree work;
  fs::path image = work.root() / "disk.img", mnt = work.root() / "mnt";
  fs::create_directory(mnt);
  if (Spawn({"truncate", "-s", "96M", image.string()}) != 0 ||
      Spawn({"mkfs.ext4", "-q", "-F", image.string()}) != 0 ||
      Spawn({"mount", "-o", "loop", image.string(), mnt.string()}) != 0) {
    GTEST_SKIP() << "cannot make and mount an ext4 image here";
  }
  int trials = 0, reported = 0, in_place = 0;
  for (unsigned trial = 0; trial < 5; ++trial) {
    fs::path root = mnt / ("Inboxes" + std::to_string(trial));
    auto originals = MakeTree(root, 800, 100 + trial);
    ::sync();
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      Exec(SweepCommand(root));
    }
    ::close(out[1]);
    // Cut after a number of OK lines; the lines read before the cut are the
    // changes that were reported done.
    std::vector<std::string> ok;
    FILE* lines = ::fdopen(out[0], "r");
    const size_t cut_after = 20 + trial * 60;
    char buffer[512];
    while (ok.size() < cut_after && std::fgets(buffer, sizeof buffer, lines)) {
      std::string line(buffer);
      if (line.ends_with("  ------  OK!\n")) ok.push_back(line.substr(0, line.find("  ------  ")));
    }
    int fd = ::open(mnt.c_str(), O_RDONLY | O_DIRECTORY);
    unsigned flags = EXT4_GOING_FLAGS_NOLOGFLUSH;
    ASSERT_EQ(::ioctl(fd, EXT4_IOC_SHUTDOWN, &flags), 0) << std::strerror(errno);
    ::close(fd);
    while (std::fgets(buffer, sizeof buffer, lines)) {
    }
    std::fclose(lines);
    ::waitpid(pid, nullptr, 0);
    ASSERT_EQ(Spawn({"umount", mnt.string()}), 0);
    ASSERT_EQ(Spawn({"mount", "-o", "loop", image.string(), mnt.string()}), 0);
    SCOPED_TRACE("power cut " + std::to_string(trial));
    CheckTree(root, originals);
    for (const std::string& name : ok) {
      std::string expected = ini::SetValue(originals[name].bytes, "OTHERS", "UTF8LISTING", "1");
      EXPECT_EQ(Slurp(root / name / "userinfo.txt"), expected) << name << " was reported OK before the cut";
      struct stat st {};
      ::stat((root / name / "userinfo.txt").c_str(), &st);
      in_place += st.st_ino == originals[name].ino;
    }
    ++trials;
    reported += static_cast<int>(ok.size());
  }
  Spawn({"umount", mnt.string()});
  EXPECT_GT(in_place, 0) << "no edit reported OK before a cut was written in place";
  std::printf("figure: %d power cuts, %d changes reported OK before them (%d written in place), all on disk after "
              "remount\n", trials, reported, in_place);
}

// Errors from the real kernel rather than the fault hook: a full file
// system, a read-only one, a file with something mounted over it, an
// immutable file. Each: FAIL with the reason, the file intact, no temporary
// file left, the next folder still edited, exit status 1.
TEST(KernelErrorTest, RealFailuresLeaveTheFileIntact) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to mount and to set the immutable flag";
  const std::string zero = "[OTHERS]\r\nUTF8LISTING=0\r\n";
  // A value of the same length is written into the file itself, which
  // needs no room: on the full file system the value must be added.
  const std::string added = "[OTHERS]\r\nQUOTA=5\r\n";
  struct Case {
    const char* what;
    std::function<bool(const fs::path& root, const fs::path& file)> arrange;
    const char* reason;
    const char* other_folder;  // what folder b, untouched by the trouble, gets
  } cases[] = {
      {"full file system",
       [](const fs::path& root, const fs::path&) {
         // Fill what is left; the settings file is already there.
         std::ofstream filler(root / "filler", std::ios::binary);
         std::string block(4096, 'x');
         while (filler.write(block.data(), block.size())) {
         }
         return true;
       },
       "No space left on device", "FAIL!"},
      {"read-only file system",
       [](const fs::path& root, const fs::path&) {
         return Spawn({"mount", "-o", "remount,ro", root.string()}) == 0;
       },
       "Read-only file system", "FAIL!"},
      {"something mounted over the file",
       [](const fs::path& root, const fs::path& file) {
         std::ofstream(root / "other.txt") << "[OTHERS]\r\nUTF8LISTING=0\r\n";
         return Spawn({"mount", "--bind", (root / "other.txt").string(), file.string()}) == 0;
       },
       "busy", "OK!"},
      {"immutable file",
       [](const fs::path&, const fs::path& file) { return Spawn({"chattr", "+i", file.string()}) == 0; },
       "not permitted", "OK!"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree work;
    fs::path root = work.root() / "Inboxes";
    fs::create_directory(root);
    bool immutable = std::string(c.what) == "immutable file";
    // Each case but the immutable one gets a small file system of its own.
    if (!immutable && Spawn({"mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", root.string()}) != 0) {
      GTEST_SKIP() << "cannot mount tmpfs here";
    }
    const std::string& content = std::string(c.what) == "full file system" ? added : zero;
    for (const char* folder : {"a", "b"}) {
      fs::create_directories(root / folder);
      std::ofstream(root / folder / "userinfo.txt", std::ios::binary) << content;
    }
    if (!c.arrange(root, root / "a" / "userinfo.txt")) {
      Spawn({"umount", "-R", root.string()});
      GTEST_SKIP() << c.what << ": cannot be arranged here";
    }
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      Exec(SweepCommand(root));
    }
    ::close(out[1]);
    ::close(err[1]);
    std::string stdout_text, stderr_text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) stdout_text.append(buffer, n);
    for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;) stderr_text.append(buffer, n);
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(stdout_text.find("a  ------  FAIL!"), std::string::npos) << stdout_text;
    EXPECT_NE(stdout_text.find(c.reason), std::string::npos) << stdout_text;
    EXPECT_EQ(Slurp(root / "a" / "userinfo.txt"), content);
    EXPECT_THAT(Leftovers(root), testing::IsEmpty());
    EXPECT_NE(stdout_text.find(std::string("b  ------  ") + c.other_folder), std::string::npos) << stdout_text;
    if (immutable) Spawn({"chattr", "-i", (root / "a" / "userinfo.txt").string()});
    Spawn({"umount", "-R", root.string()});
  }
}

// Stand-in servers rewrite their settings files again and again, each time
// with the next sequence number and the value back at 0, and check before
// each write that their last one is still there: one in place, pausing
// between the truncate and the write; one by rename; one both ways in turn.
// Sweeps run meanwhile until 10,000 of them have edited a file (or three
// minutes have passed on a slow machine); a sweep that lands on an old read
// shows as a lost update, one that replaces a file being written as a wiped
// one (no sequence number at all).
TEST(ConcurrencyTest, ServerUpdatesAreNeverLostNorFilesWiped) {
  TempTree tree;
  const char* kinds[] = {"in-place", "rename", "both"};
  auto content = [](long seq) {
    return "[MAIN]\r\nSEQ=" + std::to_string(seq) + "\r\nPADDING=" + std::string(200, 'p') +
           "\r\n[OTHERS]\r\nUTF8LISTING=0\r\n";
  };
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  std::vector<pid_t> servers;
  // Each server keeps several files, one after another, so that every file
  // is rewritten every few milliseconds: about as long as one edit takes.
  constexpr int kFiles = 8;
  for (int kind = 0; kind < 3; ++kind) {
    std::vector<fs::path> files;
    for (int i = 0; i < kFiles; ++i) {
      files.push_back(tree.Folder(kinds[kind] + std::to_string(i)) / "userinfo.txt");
      std::ofstream(files.back(), std::ios::binary) << content(0);
    }
    pid_t server = ::fork();
    if (server == 0) {
      long figures[3] = {0, 0, 0};  // lost, wiped, writes
      std::mt19937 random(5 + kind);
      for (long round = 0; getppid() != 1; ++round) {
        const fs::path& file = files[round % kFiles];
        const long seq = round / kFiles + 1;
        std::string tmp = file.string() + ".server";
        auto check = [&] {
          auto value = ini::ReadValue(Slurp(file), "MAIN", "SEQ");
          return !value ? 2 : std::stol(*value) == seq - 1 ? 0 : 1;
        };
        if (int trouble = check()) {
          // A sweep in the middle of putting the server's version back shows
          // an old one for an instant; lost is what stays lost.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          if ((trouble = check())) ++figures[trouble - 1];
        }
        std::string bytes = content(seq);
        if (kind == 0 || (kind == 2 && seq % 2)) {
          int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
          std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
          if (fd >= 0 && ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) _exit(1);
          ::close(fd);
        } else {
          std::ofstream(tmp, std::ios::binary) << bytes;
          ::rename(tmp.c_str(), file.c_str());
        }
        ++figures[2];
        // A busy server, not a loop that never lets go: some sweeps must get through.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 400));
        if (::access((tree.root() / "stop").c_str(), F_OK) == 0) {
          ssize_t put = ::write(report[1], figures, sizeof figures);
          _exit(put == sizeof figures ? 0 : 1);
        }
      }
      _exit(1);
    }
    servers.push_back(server);
  }
  int runs = 0, ok = 0, failed = 0;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  for (; ok < 10000 && std::chrono::steady_clock::now() < give_up; ++runs) {
    VectorLines lines;
    SweepUserFolders(platform::Default(), tree.base(), lines, TestOptions());
    for (auto& l : lines.lines) {
      ok += l.ends_with("OK!");
      failed += IsFailLine(l);
    }
  }
  std::ofstream(tree.root() / "stop") << "";
  long lost = 0, wiped = 0, writes = 0;
  for (pid_t server : servers) {
    long figures[3] = {-1, -1, -1};
    ASSERT_EQ(::read(report[0], figures, sizeof figures), static_cast<ssize_t>(sizeof figures));
    std::printf("server: %ld lost, %ld wiped, %ld writes\n", figures[0], figures[1], figures[2]);
    lost += figures[0];
    wiped += figures[1];
    writes += figures[2];
    int status = 0;
    ::waitpid(server, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::printf("figure: %d sweeps against %ld server writes (in place with a pause, by rename, both): "
              "%d edits OK, %d FAIL (kept changing or held open), %ld lost updates, %ld wiped files\n",
              runs, writes, ok, failed, lost, wiped);
  // How many edits fit in the time is the machine's speed, not a fault; that
  // the server's writes do not starve the sweep is.
  EXPECT_GT(ok, failed) << "most edits get through beside a busy server";
  EXPECT_EQ(lost, 0) << "server updates overwritten by a sweep";
  EXPECT_EQ(wiped, 0) << "files left without the server's content";
  EXPECT_THAT(Leftovers(tree.root()), testing::IsEmpty());
}

// An unprivileged user keeps swapping its settings file and its folder for
// links to root's files while root sweeps again and again.
TEST(LinkRaceTest, FilesOutsideTheTreeNeverChange) {
  if (!IsRoot()) GTEST_SKIP() << "the race is against root";
  TempTree tree, outside;
  auto victim = outside.Settings("victim", "[OTHERS]\r\nUTF8LISTING=0\r\n");
  const std::string victim_bytes = Slurp(victim);
  struct stat victim_before {};
  ::stat(victim.c_str(), &victim_before);
  fs::permissions(tree.root(), fs::perms::all);
  tree.Settings("mallory", "[OTHERS]\r\nUTF8LISTING=0\r\n");
  tree.Settings("eve", "[OTHERS]\r\nUTF8LISTING=0\r\n");
  for (auto& p : fs::recursive_directory_iterator(tree.root())) ::lchown(p.path().c_str(), 65534, 65534);
  ::chown(tree.root().c_str(), 65534, 65534);
  fs::permissions(outside.root(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);

  const char* env = std::getenv("RELIABILITY_SECONDS");
  const int seconds = env ? std::atoi(env) : 60;
  pid_t attacker = ::fork();
  if (attacker == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    fs::path file = tree.root() / "mallory" / "userinfo.txt", link = tree.root() / "mallory" / "link";
    fs::path folder = tree.root() / "eve", aside = tree.root() / "eve-real", folder_link = tree.root() / "eve-link";
    for (;;) {
      ::symlink(victim.c_str(), link.c_str());
      ::rename(link.c_str(), file.c_str());  // the settings file is now a link
      std::ofstream(link, std::ios::binary) << "[OTHERS]\r\nUTF8LISTING=0\r\n";
      ::rename(link.c_str(), file.c_str());  // and a file again
      ::symlink(victim.parent_path().c_str(), folder_link.c_str());
      ::rename(folder.c_str(), aside.c_str());
      ::rename(folder_link.c_str(), folder.c_str());  // the folder is now a link
      ::unlink(folder.c_str());
      ::rename(aside.c_str(), folder.c_str());
    }
  }
  int runs = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    VectorLines lines;
    SweepUserFolders(platform::Default(), tree.base(), lines, TestOptions());
    ++runs;
  }
  ::kill(attacker, SIGKILL);
  ::waitpid(attacker, nullptr, 0);
  struct stat victim_after {};
  ::stat(victim.c_str(), &victim_after);
  EXPECT_EQ(Slurp(victim), victim_bytes);
  EXPECT_EQ(victim_after.st_ino, victim_before.st_ino);
  EXPECT_EQ(victim_after.st_mtim.tv_nsec, victim_before.st_mtim.tv_nsec);
  EXPECT_THAT(Leftovers(outside.root()), testing::IsEmpty());
  std::printf("figure: %d sweeps as root in %d s against a user swapping in links; the file outside never changed\n",
              runs, seconds);
}

}  // namespace
