// A busy server and a hostile folder owner against the sweep (Linux): a
// server's save at every step of the edit, an open that found the file just
// before it, leftovers planted or left by a run whose process number was
// reused, a run lock taken by a stranger, and what a dry run must foresee.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "helpers.h"
#include "tmpfs_place.h"
#include "ini/ini.h"
#include "platform/fault_hook.h"

namespace {

using namespace testing_helpers;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// A value of the same length changes (0 to 1), and one that must be added.
const char kZero[] = "[MAIN]\r\nV=0\r\n[OTHERS]\r\nUTF8LISTING=0\r\n";
const char kNoKey[] = "[MAIN]\r\nV=0\r\n[OTHERS]\r\nQUOTA=5\r\n";
// The server's next version; longer, so that a look at the size alone
// tells it from the one before (a look that opens the file would break
// the sweep's lease as the server's reads do).
const char kServer[] = "[MAIN]\r\nV=1, the server's newer version\r\n[OTHERS]\r\nUTF8LISTING=0\r\n";

bool IsRoot() { return ::geteuid() == 0; }

std::string Edited(const std::string& bytes) { return ini::SetValue(bytes, "OTHERS", "UTF8LISTING", "1"); }

std::string Ok(const std::string& name) { return name + "  ------  OK!"; }

struct Outcome {
  std::vector<std::string> lines, reasons, notes;
};

Outcome Sweep(const std::string& base, bool dry_run = false) {
  Outcome run;
  SweepOptions options = TestOptions();
  options.dry_run = dry_run;
  options.on_result = OnFailure([&](const std::string&, const std::string& why) { run.reasons.push_back(why); });
  options.on_note = [&](const std::string& note) { run.notes.push_back(note); };
  VectorLines lines;
  SweepUserFolders(platform::Default(), base, lines, options);
  run.lines = lines.lines;
  return run;
}

Outcome Sweep(const TempTree& tree, bool dry_run = false) { return Sweep(tree.base(), dry_run); }

// In a child process, as the server is one: open `file` by name for
// writing, truncating, and write `bytes`. False when the write went into a
// file no longer at any name.
bool SaveInPlace(const fs::path& file, const std::string& bytes) {
  pid_t child = ::fork();
  if (child == 0) {
    int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    struct stat st {};
    bool whole = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    _exit(whole && ::fstat(fd, &st) == 0 && st.st_nlink == 1 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void SaveByRename(const fs::path& file, const std::string& bytes) {
  fs::path save = file.parent_path() / "userinfo.txt.server";
  std::ofstream(save, std::ios::binary) << bytes;
  fs::rename(save, file);
}

// A server's open whose look at the name came just before the edit and
// whose open for writing comes after it (an O_PATH descriptor is that look:
// it counts as no open). Its write must land in the file at the name, not
// in a version that was taken away and removed.
TEST(ServerRaceTest, OpenThatFoundTheFileBeforeTheEditWritesIntoTheFileAtTheName) {
  TempTree tree;
  auto file = tree.Settings("a", kZero);
  int found = ::open(file.c_str(), O_PATH | O_CLOEXEC);
  ASSERT_GE(found, 0);
  Outcome run = Sweep(tree);
  EXPECT_THAT(run.lines, ElementsAre(Ok("a")));
  int fd = ::open(("/proc/self/fd/" + std::to_string(found)).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ::close(found);
  ASSERT_GE(fd, 0);
  std::string server = kServer;
  ASSERT_EQ(::write(fd, server.data(), server.size()), static_cast<ssize_t>(server.size()));
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  ::close(fd);
  EXPECT_EQ(st.st_nlink, 1u) << "the server wrote into a file that is at no name any more";
  EXPECT_EQ(Slurp(file), server);
  EXPECT_THAT(Leftovers(tree.root()), IsEmpty());
}

// The server saves once, at step N of the sweep, for every N: by rename,
// or in place from a process of its own. From that moment on the name never
// shows an older version than the server's (a server reading it then would
// read a stale counter), the server's save ends at the name, edited or
// not, no temporary file is left and a FAIL never blames a stranger.
TEST(ServerRaceTest, SaveAtEveryStepIsNeverFollowedByAnOlderVersion) {
  struct Mode {
    const char* what;
    bool in_place;
  } modes[] = {{"by rename", false}, {"in place", true}};
  for (const Mode& mode : modes) {
    int older = 0, steps = 0, oks = 0;
    auto failures = [] { return testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count(); };
    const int failed_before = failures();
    for (int n = 1;; ++n) {
      SCOPED_TRACE(std::string(mode.what) + ", saved at step " + std::to_string(n));
      TempTree tree;
      auto file = tree.Settings("a", kZero);
      int calls = 0;
      bool saved_whole = true;
      Outcome run;
      {
        HookGuard hook([&](std::string_view) {
          ++calls;
          if (calls == n) {
            if (mode.in_place) {
              saved_whole = SaveInPlace(file, kServer);
            } else {
              SaveByRename(file, kServer);
            }
          } else if (calls > n) {
            struct stat st {};
            if (::stat(file.c_str(), &st) == 0 && st.st_size == static_cast<off_t>(std::strlen(kZero))) ++older;
          }
          return 0;
        });
        run = Sweep(tree);
      }
      if (calls < n) {
        steps = n - 1;
        break;
      }
      std::string now = Slurp(file);
      EXPECT_TRUE(now == kServer || now == Edited(kServer)) << now;
      EXPECT_TRUE(saved_whole) << "the server's save went into a file at no name";
      EXPECT_THAT(Leftovers(tree.root()), IsEmpty());
      for (auto& reason : run.reasons) EXPECT_THAT(reason, testing::Not(HasSubstr("temporary file was replaced")));
      oks += !run.lines.empty() && run.lines[0] == Ok("a");
      if (failures() > failed_before) break;
    }
    EXPECT_EQ(older, 0) << mode.what << ": an older version stood at the name after the server's save";
    std::printf("figure: %s: a save at each of %d steps, %d OK, %d looks at an older version\n", mode.what,
                steps, oks, older);
  }
}

// The server's open from another process, started at once: true when it
// is let into the file (its open waits on a lease while the sweep holds
// one), false when it waits (up to 2 s) on the lease of the file `held`.
struct Opener {
  pid_t pid = -1;
  int out = -1;
};

Opener OpenInChild(const fs::path& file, const std::string& write) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string got;
    if (write.empty()) {
      int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      char buffer[4096];
      for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;) got.append(buffer, n);
    } else {
      int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      struct stat st {};
      bool whole = fd >= 0 && ::write(fd, write.data(), write.size()) == static_cast<ssize_t>(write.size());
      got = whole && ::fstat(fd, &st) == 0 && st.st_nlink == 1 ? "written" : "lost";
    }
    _exit(::write(pipe_fds[1], got.data(), got.size()) == static_cast<ssize_t>(got.size()) ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  return {child, pipe_fds[0]};
}

// Until the child's open waits on a lease of inode `ino` (as /proc/locks
// shows a lease being broken) or the child is through; at most 2 s.
void UntilWaitingOrDone(const Opener& o, ino_t ino) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  const std::string inode = ":" + std::to_string(ino) + " ";
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      if (line.find("BREAKING") != std::string::npos && line.find(inode) != std::string::npos) return;
    }
    siginfo_t info {};
    if (::waitid(P_PID, o.pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == o.pid) return;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

std::string Finish(const Opener& o) {
  std::string got;
  char buffer[4096];
  for (ssize_t n; (n = ::read(o.out, buffer, sizeof buffer)) > 0;) got.append(buffer, n);
  ::close(o.out);
  ::waitpid(o.pid, nullptr, 0);
  return got;
}

// An edit that adds the value (the replace), against a server that renames
// its newer version over the name right before the exchange, and then opens
// the name right after it: the exchange has put the sweep's edit of the
// older version at the name for a moment. A reader then never reads that
// older version; a writer in place (its open finds the sweep's file) gets
// its write to the name.
TEST(ServerRaceTest, OpenRightAfterAnExchangeThatMissedARenameFindsTheCurrentVersion) {
  const std::string server = "[MAIN]\r\nV=1, the server's newer version\r\n[OTHERS]\r\nQUOTA=5\r\n";
  const std::string writer = "[MAIN]\r\nV=2, the server's newest, written in place\r\n[OTHERS]\r\nQUOTA=5\r\n";
  for (bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "a writer in place" : "a reader");
    TempTree tree;
    auto file = tree.Settings("a", kNoKey);
    int exchanges = 0;
    bool exchanged = false;
    Opener opener;
    Outcome run;
    {
      HookGuard hook([&](std::string_view step) {
        if (exchanged && opener.pid < 0) {
          struct stat st {};
          ::stat(file.c_str(), &st);
          opener = OpenInChild(file, in_place ? writer : "");
          UntilWaitingOrDone(opener, st.st_ino);
        }
        if (step == "renameat2" && ++exchanges == 1) {
          SaveByRename(file, server);
          exchanged = true;
        }
        return 0;
      });
      run = Sweep(tree);
    }
    ASSERT_GT(opener.pid, 0) << "never exchanged";
    std::string got = Finish(opener);
    std::string now = Slurp(file);
    if (in_place) {
      EXPECT_EQ(got, "written");
      EXPECT_TRUE(now == writer || now == Edited(writer)) << now;
    } else {
      EXPECT_TRUE(got == server || got == Edited(server)) << "the reader read " << got;
      EXPECT_TRUE(now == server || now == Edited(server)) << now;
    }
    EXPECT_THAT(run.lines, ElementsAre(Ok("a")));
    EXPECT_THAT(Leftovers(tree.root()), IsEmpty());
  }
}

// As above, and the server renames a newer version still over the name in
// the instant between the put-back's look at the name and its exchange: the
// exchange puts the older at the name until it is swapped out again. A
// reader that opens the name in that moment reads the newest. The first
// save by rename (the put-back brings that back), or in place (it brings
// back the original, the file the sweep read).
TEST(ServerRaceTest, OpenOfTheNameRightAfterAPutBackThatMissedARenameFindsTheNewest) {
  const std::string newer = "[MAIN]\r\nV=1, the server's newer version\r\n[OTHERS]\r\nQUOTA=5\r\n";
  const std::string newest = "[MAIN]\r\nV=2, the server's newest version\r\n[OTHERS]\r\nQUOTA=5\r\n";
  for (bool first_in_place : {false, true}) {
    SCOPED_TRACE(first_in_place ? "first save in place" : "first save by rename");
    TempTree tree;
    auto file = tree.Settings("a", kNoKey);
    int exchanges = 0;
    bool put_back = false;
    Opener opener;
    Outcome run;
    {
      HookGuard hook([&](std::string_view step) {
        if (put_back && opener.pid < 0) {
          struct stat st {};
          ::stat(file.c_str(), &st);
          opener = OpenInChild(file, "");
          UntilWaitingOrDone(opener, st.st_ino);
        }
        if (step == "renameat2") {
          ++exchanges;
          if (exchanges == 1) {
            if (first_in_place) {
              SaveInPlace(file, newer);
            } else {
              SaveByRename(file, newer);
            }
          }
          if (exchanges == 2) {
            SaveByRename(file, newest);
            put_back = true;
          }
        }
        return 0;
      });
      run = Sweep(tree);
    }
    ASSERT_GT(opener.pid, 0) << "no put-back";
    std::string got = Finish(opener);
    EXPECT_TRUE(got == newest || got == Edited(newest)) << "the reader read " << got;
    EXPECT_TRUE(Slurp(file) == newest || Slurp(file) == Edited(newest)) << Slurp(file);
    ASSERT_EQ(run.lines.size(), 1u);
    // A newer version swapped out twice is kept beside it and named.
    for (auto& reason : run.reasons) EXPECT_THAT(reason, testing::Not(HasSubstr("temporary file was replaced")));
  }
}

// As above, but the reader's look at the name finds the sweep's file in
// that moment and its open comes only after the put-back (an O_PATH
// descriptor is that look): it still reads the server's version, never the
// sweep's edit of the one before.
TEST(ServerRaceTest, ReaderReachingThePutBackFileLateReadsTheCurrentVersion) {
  const std::string server = "[MAIN]\r\nV=1, the server's newer version\r\n[OTHERS]\r\nQUOTA=5\r\n";
  TempTree tree;
  auto file = tree.Settings("a", kNoKey);
  int exchanges = 0, found = -1;
  bool exchanged = false;
  Outcome run;
  {
    HookGuard hook([&](std::string_view step) {
      if (exchanged && found < 0) found = ::open(file.c_str(), O_PATH | O_CLOEXEC);
      if (step == "renameat2" && ++exchanges == 1) {
        SaveByRename(file, server);
        exchanged = true;
      }
      return 0;
    });
    run = Sweep(tree);
  }
  ASSERT_GE(found, 0) << "never exchanged";
  std::string read = Slurp("/proc/self/fd/" + std::to_string(found));
  ::close(found);
  EXPECT_TRUE(read == server || read == Edited(server)) << "the reader read " << read;
  EXPECT_EQ(Slurp(file), Edited(server));
  EXPECT_THAT(run.lines, ElementsAre(Ok("a")));
  EXPECT_THAT(Leftovers(tree.root()), IsEmpty());
}

// A server's open for writing whose look at the name came before the
// exchange reaches the replaced file milliseconds after it (a server
// descheduled inside its open; an O_PATH descriptor is that look). Its
// write must not go into a removed file: it goes back to the name, and the
// edit is made again on it; nor may its next read show the edit of the
// version before its write. On tmpfs, where the flushes take no time to
// cover the moment; a try whose open came too late to tell is made again.
TEST(ServerRaceTest, OpenReachingTheReplacedFileLateHasItsWriteAtTheName) {
  Place place(true);
  if (place.root().empty()) GTEST_SKIP() << "no tmpfs here";
  const std::string server = "[MAIN]\r\nV=1, the server's newer version\r\n[OTHERS]\r\nQUOTA=5\r\n";
  constexpr auto kLate = std::chrono::milliseconds(5), kTooLate = std::chrono::milliseconds(15);
  for (int attempt = 0; attempt < 20; ++attempt) {
    fs::path folder = place.root() / ("try" + std::to_string(attempt));
    fs::create_directories(folder / "a");
    fs::path file = folder / "a" / "userinfo.txt";
    std::ofstream(file, std::ios::binary) << kNoKey;
    int found = ::open(file.c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(found, 0);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t child = -1;
    Outcome run;
    {
      HookGuard hook([&](std::string_view step) {
        if (step != "renameat2" || child >= 0) return 0;
        auto exchange = std::chrono::steady_clock::now();
        child = ::fork();
        if (child == 0) {
          std::this_thread::sleep_until(exchange + kLate);
          long late_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                               exchange).count();
          int fd = ::open(("/proc/self/fd/" + std::to_string(found)).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
          struct stat st {};
          bool whole = fd >= 0 && ::write(fd, server.data(), server.size()) == static_cast<ssize_t>(server.size());
          long links = whole && ::fstat(fd, &st) == 0 ? static_cast<long>(st.st_nlink) : -1;
          ::close(fd);
          // Its next read by name shows its write, never the edit of the
          // version before.
          std::string read = Slurp(file);
          long figures[3] = {late_us, links, read == server || read == Edited(server)};
          _exit(::write(report[1], figures, sizeof figures) == sizeof figures ? 0 : 1);
        }
        return 0;
      });
      run = Sweep((folder / "").string());
    }
    ::close(found);
    ASSERT_GT(child, 0) << "never exchanged";
    int status = 0;
    ::waitpid(child, &status, 0);
    long figures[3] = {0, 0, 0};
    ASSERT_EQ(::read(report[0], figures, sizeof figures), static_cast<ssize_t>(sizeof figures));
    ::close(report[0]);
    ::close(report[1]);
    if (std::chrono::microseconds(figures[0]) >= kTooLate) continue;
    EXPECT_EQ(figures[1], 1) << "the server wrote into a file at no name, " << figures[0] << " us after the exchange";
    EXPECT_TRUE(figures[2]) << "the server's read after its write showed an older version";
    EXPECT_EQ(Slurp(file), Edited(server));
    EXPECT_THAT(run.lines, ElementsAre(Ok("a")));
    EXPECT_THAT(Leftovers(folder), IsEmpty());
    return;
  }
  GTEST_SKIP() << "no try reached the file soon enough after the exchange on this machine";
}

// In a forked child standing in for the server: a server is no child of
// the sweep's, so it holds none of the sweep's descriptors but `keep`.
void KeepOnly(std::initializer_list<int> keep) {
  for (int fd = 3; fd < 1024; ++fd) {
    if (std::find(keep.begin(), keep.end(), fd) == keep.end()) ::close(fd);
  }
}

// Until `fd` has something to read, or `wait` is over (the sweep's lease
// signals end a poll early).
bool Readable(int fd, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) == 1) return true;
    if (left.count() <= 0) return false;
  }
}

// As above, but the open comes while the sweep takes the old file's lease
// again at the end of its first millisecond, the moment it passes from
// letting such an open through at once to holding it until the put-back:
// neither a write let through then nor its next read may go unseen.
TEST(ServerRaceTest, OpenReachingTheReplacedFileAsItsLeaseIsTakenAgainIsSeen) {
  const std::string server = "[MAIN]\r\nV=1, the server's newer version\r\n[OTHERS]\r\nQUOTA=5\r\n";
  TempTree tree;
  auto file = tree.Settings("a", kNoKey);
  int found = ::open(file.c_str(), O_PATH | O_CLOEXEC);
  ASSERT_GE(found, 0);
  int wrote[2], report[2];
  ASSERT_EQ(::pipe(wrote), 0);
  ASSERT_EQ(::pipe(report), 0);
  bool exchanged = false;
  pid_t child = -1;
  Outcome run;
  {
    HookGuard hook([&](std::string_view step) {
      exchanged |= step == "renameat2";
      if (!exchanged || step != "fcntl(F_SETLEASE)" || child >= 0) return 0;
      child = ::fork();
      if (child == 0) {
        KeepOnly({found, wrote[1], report[1]});
        int fd = ::open(("/proc/self/fd/" + std::to_string(found)).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        struct stat st {};
        bool whole = fd >= 0 && ::write(fd, server.data(), server.size()) == static_cast<ssize_t>(server.size());
        long figures[2] = {whole && ::fstat(fd, &st) == 0 ? static_cast<long>(st.st_nlink) : -1, 0};
        ::close(fd);
        if (::write(wrote[1], "w", 1) != 1) _exit(1);
        std::string read = Slurp(file);
        figures[1] = read == server || read == Edited(server);
        _exit(::write(report[1], figures, sizeof figures) == sizeof figures ? 0 : 1);
      }
      // Until the write is through, or long enough to tell that it waits.
      Readable(wrote[0], std::chrono::milliseconds(200));
      return 0;
    });
    run = Sweep(tree);
  }
  ::close(found);
  ASSERT_GT(child, 0) << "the lease was not taken again after the exchange";
  int status = 0;
  ::waitpid(child, &status, 0);
  long figures[2] = {0, 0};
  ASSERT_EQ(::read(report[0], figures, sizeof figures), static_cast<ssize_t>(sizeof figures));
  for (int fd : {wrote[0], wrote[1], report[0], report[1]}) ::close(fd);
  EXPECT_EQ(figures[0], 1) << "the server wrote into a file at no name";
  EXPECT_TRUE(figures[1]) << "the server's read after its write showed an older version";
  EXPECT_EQ(Slurp(file), Edited(server));
  EXPECT_THAT(run.lines, ElementsAre(Ok("a")));
  EXPECT_THAT(Leftovers(tree.root()), IsEmpty());
}

// The server saves in place right before the exchange, so that the old
// file goes back to the name; meanwhile its next save in place found the
// sweep's file at the name and waits on it. That save goes into the
// sweep's file, then to the name: the server's read right after it must
// not find the old file at the name in between.
TEST(ServerRaceTest, ReadRightAfterASaveIntoTheSweepsFileFindsThatSave) {
  const std::string first = "[MAIN]\r\nV=1, the server's newer version\r\n[OTHERS]\r\nQUOTA=5\r\n";
  const std::string second = "[MAIN]\r\nV=2, the server's newest version\r\n[OTHERS]\r\nQUOTA=5\r\n";
  TempTree tree;
  auto file = tree.Settings("a", kNoKey);
  int wrote[2], report[2];
  ASSERT_EQ(::pipe(wrote), 0);
  ASSERT_EQ(::pipe(report), 0);
  bool exchanged = false, waited = false;
  pid_t child = -1;
  Outcome run;
  {
    HookGuard hook([&](std::string_view step) {
      if (step == "renameat2" && !exchanged) {
        exchanged = true;
        SaveInPlace(file, first);
        return 0;
      }
      if (exchanged && child < 0) {
        struct stat ours {};
        ::stat(file.c_str(), &ours);
        child = ::fork();
        if (child == 0) {
          KeepOnly({wrote[1], report[1]});
          int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
          bool whole = fd >= 0 && ::write(fd, second.data(), second.size()) == static_cast<ssize_t>(second.size());
          ::close(fd);
          if (!whole || ::write(wrote[1], "w", 1) != 1) _exit(1);
          std::string read = Slurp(file);
          char found = read == second || read == Edited(second);
          _exit(::write(report[1], &found, 1) == 1 ? 0 : 1);
        }
        UntilWaitingOrDone({child, -1}, ours.st_ino);
      } else if (child > 0 && !waited && Readable(wrote[0], std::chrono::milliseconds(0))) {
        // Its read, before the sweep puts its save at the name.
        waited = true;
        Readable(report[0], std::chrono::milliseconds(200));
      }
      return 0;
    });
    run = Sweep(tree);
  }
  ASSERT_GT(child, 0) << "never exchanged";
  int status = 0;
  ::waitpid(child, &status, 0);
  char found = 0;
  ASSERT_EQ(::read(report[0], &found, 1), 1);
  for (int fd : {wrote[0], wrote[1], report[0], report[1]}) ::close(fd);
  EXPECT_TRUE(waited) << "the save never went through";
  EXPECT_TRUE(found) << "the server's read after its save showed an older version";
  EXPECT_EQ(Slurp(file), Edited(second));
  EXPECT_THAT(run.lines, ElementsAre(Ok("a")));
  EXPECT_THAT(Leftovers(tree.root()), IsEmpty());
}

// The look at the name after the exchange finds the server's file with no
// links left, as when its next rename replaces it at that very instant:
// that is looked at again, and the server's version stays at the name (a
// single look would take it for no file of the server's and swap an older
// one back over it).
TEST(ServerRaceTest, NameShowingAFileWithNoLinksIsLookedAtAgain) {
  TempTree tree;
  auto file = tree.Settings("a", kNoKey);
  const std::string server = "[MAIN]\r\nV=1, the server's newer version\r\n[OTHERS]\r\nQUOTA=5\r\n";
  int exchanges = 0, looks_after = -1, no_links = 0;
  Outcome run;
  {
    HookGuard hook([&](std::string_view step) {
      if (step == "renameat2" && ++exchanges == 1) looks_after = 0;
      // The second look after the exchange is the one at the name.
      if (step == "fstatat" && looks_after >= 0 && ++looks_after == 2) SaveByRename(file, server);
      if (step == "fstatat(no links)" && no_links++ == 0) return EIO;
      return 0;
    });
    run = Sweep(tree);
  }
  EXPECT_EQ(no_links, 2) << "the name was not looked at again";
  EXPECT_THAT(run.lines, ElementsAre(Ok("a")));
  for (auto& reason : run.reasons) EXPECT_THAT(reason, testing::Not(HasSubstr("temporary file was replaced")));
  EXPECT_EQ(Slurp(file), Edited(server));
  EXPECT_THAT(Leftovers(tree.root()), IsEmpty());
}

// A folder's owner plants a sparse file of 1 GiB named like a leftover of
// a run that is gone, recording its own size: it is never read into
// memory, and kept with a note.
TEST(PlantedLeftoverTest, LargerThanAnySettingsFileIsNotRead) {
  pid_t dead = ::fork();
  if (dead == 0) _exit(0);
  ::waitpid(dead, nullptr, 0);
  TempTree tree;
  auto file = tree.Settings("a", kZero);
  const std::uint64_t size = 1ull << 30;
  std::string name = ".userinfo.txt.tmp-" + std::to_string(dead) + "-1-1-12345-" + std::to_string(size) + "-999";
  fs::path planted = file.parent_path() / name;
  std::ofstream(planted) << "";
  fs::resize_file(planted, size);
  long reads = 0;
  Outcome run;
  {
    HookGuard hook([&](std::string_view step) {
      reads += step == "pread";
      return 0;
    });
    run = Sweep(tree);
  }
  EXPECT_THAT(run.lines, ElementsAre(Ok("a")));
  ASSERT_EQ(run.notes.size(), 1u);
  EXPECT_THAT(run.notes[0], HasSubstr(name));
  EXPECT_THAT(run.notes[0], HasSubstr("kept"));
  EXPECT_LT(reads, 64) << "the planted file was read";
  EXPECT_EQ(fs::file_size(planted), size);
}

// A sweep in a child that stops at call `n` of `step`: with `die` as a kill
// would end it, else held there until killed. With `as` another user's,
// whose run locks are its own. Returns its process id.
pid_t SweepStoppingAt(const TempTree& tree, const char* step, int n, bool die, uid_t as = 0) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t child = ::fork();
  if (child == 0) {
    if (as != 0) {
      std::string runtime = (tree.root() / "runtime").string();
      if (::mkdir(runtime.c_str(), 0700) != 0 || ::chown(runtime.c_str(), as, as) != 0 ||
          ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1) != 0 || ::setgid(as) != 0 || ::setuid(as) != 0) {
        _exit(2);
      }
    }
    int calls = 0;
    platform::SetFaultHook([&](std::string_view s) {
      if (s == step && ++calls == n) {
        if (::write(ready[1], "x", 1) != 1 || die) _exit(0);
        for (;;) ::pause();
      }
      return 0;
    });
    VectorLines lines;
    SweepUserFolders(platform::Default(), tree.base(), lines, TestOptions());
    _exit(1);
  }
  ::close(ready[1]);
  char c;
  bool reached = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  if (die || !reached) ::waitpid(child, nullptr, 0);
  return reached ? child : -1;
}

// A process started on `pid` (which must be free) through the kernel's
// next-number setting, sleeping until killed; -1 if another process took
// the number first every time.
pid_t StartOnPid(pid_t pid) {
  // The kernel counts start times in clock ticks: a later tick is another
  // process for certain.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  for (int attempt = 0; attempt < 50; ++attempt) {
    {
      std::ofstream last("/proc/sys/kernel/ns_last_pid");
      last << pid - 1;
      if (!last.flush()) return -1;
    }
    pid_t child = ::fork();
    if (child == 0) {
      for (;;) ::pause();
    }
    if (child == pid) return child;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  return -1;
}

// A run killed at its exchange, then an unrelated process on its number, as
// after a reboot or in a container: the leftover is the killed run's, its
// run provably gone, and it is removed with a note. A leftover of a run
// still going is kept, with a note.
TEST(LeftoverOwnerTest, ReusedProcessNumberDoesNotKeepALeftover) {
  if (!IsRoot()) GTEST_SKIP() << "choosing the next process number needs root";
  TempTree tree;
  auto file = tree.Settings("a", kNoKey);
  pid_t killed = SweepStoppingAt(tree, "renameat2", 1, true);
  ASSERT_GT(killed, 0) << "the run never reached its exchange";
  ASSERT_EQ(Leftovers(tree.root()).size(), 1u);
  pid_t stranger = StartOnPid(killed);
  if (stranger < 0) GTEST_SKIP() << "could not start a process on " << killed;
  Outcome run = Sweep(tree);
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
  EXPECT_THAT(run.lines, ElementsAre(Ok("a")));
  ASSERT_EQ(run.notes.size(), 1u);
  EXPECT_THAT(run.notes[0], HasSubstr("removed"));
  EXPECT_THAT(Leftovers(tree.root()), IsEmpty());
  EXPECT_EQ(Slurp(file), Edited(kNoKey));
}

// (Our own second run is kept out by the run lock: the run still going is
// the folder owner's own sweep.)
TEST(LeftoverOwnerTest, LeftoverOfARunStillGoingIsKeptWithANote) {
  if (!IsRoot()) GTEST_SKIP() << "the other run is another user's";
  TempTree tree;
  auto file = tree.Settings("a", kNoKey);
  for (auto& p : {tree.root(), file.parent_path(), file}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  pid_t held = SweepStoppingAt(tree, "renameat2", 1, false, 65534);
  ASSERT_GT(held, 0) << "the run never reached its exchange";
  auto left = Leftovers(tree.root());
  Outcome run = Sweep(tree);
  ::kill(held, SIGKILL);
  ::waitpid(held, nullptr, 0);
  ASSERT_EQ(left.size(), 1u);
  ASSERT_EQ(run.notes.size(), 1u) << "a kept leftover always gets a note";
  EXPECT_THAT(run.notes[0], HasSubstr(fs::path(left[0]).filename().string()));
  EXPECT_THAT(run.notes[0], HasSubstr("kept"));
  EXPECT_TRUE(fs::exists(left[0]));
  // Once its run is gone, the next run removes it.
  run = Sweep(tree);
  ASSERT_EQ(run.notes.size(), 1u);
  EXPECT_THAT(run.notes[0], HasSubstr("removed"));
  EXPECT_THAT(Leftovers(tree.root()), IsEmpty());
}

// Anyone who may read the base folder can take a shared lock on it; that
// must not keep any sweep out. A second sweep of our own is still refused,
// and told which process holds the folder.
TEST(RunLockTest, StrangersLockOnTheFolderDoesNotBlockTheSweep) {
  if (!IsRoot()) GTEST_SKIP() << "the stranger is another user";
  TempTree tree;
  auto file = tree.Settings("a", kZero);
  fs::permissions(tree.root(), fs::perms(0755));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t stranger = ::fork();
  if (stranger == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    int fd = ::open(tree.root().c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || ::flock(fd, LOCK_SH | LOCK_NB) != 0 || ::write(ready[1], "x", 1) != 1) _exit(3);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the stranger could not lock the folder";
  ::close(ready[0]);
  Outcome dry = Sweep(tree, true);
  Outcome real = Sweep(tree);
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
  EXPECT_THAT(dry.lines, ElementsAre("a  ------  WOULD CHANGE (dry run)"));
  EXPECT_THAT(real.lines, ElementsAre(Ok("a")));
  EXPECT_EQ(Slurp(file), Edited(kZero));
}

TEST(RunLockTest, RefusalNamesTheProcessHoldingTheFolder) {
  TempTree tree;
  tree.Settings("a", kZero);
  std::unique_ptr<platform::Folder> first;
  ASSERT_TRUE(platform::Default().OpenFolder(tree.base(), platform::Mode::kReal, &first).ok());
  ASSERT_TRUE(first->LockRun().ok());
  Outcome second = Sweep(tree);
  ASSERT_EQ(second.reasons.size(), 1u);
  EXPECT_THAT(second.reasons[0], HasSubstr("another sweep is running"));
  EXPECT_THAT(second.reasons[0], HasSubstr("(process " + std::to_string(::getpid()) + ")"));
}

// A process holding the file open for writing, or a shared writable
// mapping whose descriptor was closed: the real run fails, and the dry run
// says so with the same reason.
TEST(DryRunLeaseTest, HeldOpenForWritingIsForeseen) {
  struct Case {
    const char* what;
    bool map;
  } cases[] = {{"open for writing", false}, {"shared writable mapping", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree tree;
    auto file = tree.Settings("a", kZero);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t holder = ::fork();
    if (holder == 0) {
      int fd = ::open(file.c_str(), O_RDWR | O_APPEND);
      if (fd < 0) _exit(2);
      if (c.map) {
        if (::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) == MAP_FAILED) _exit(3);
        ::close(fd);
      }
      if (::write(ready[1], "x", 1) != 1) _exit(4);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char x;
    ASSERT_EQ(::read(ready[0], &x, 1), 1);
    ::close(ready[0]);
    Outcome dry = Sweep(tree, true);
    Outcome real = Sweep(tree);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ASSERT_EQ(real.reasons.size(), 1u);
    EXPECT_THAT(real.reasons[0], HasSubstr("held open for writing by another process"));
    EXPECT_EQ(dry.reasons, real.reasons);
    EXPECT_EQ(Slurp(file), kZero);
  }
}

// A full file system and one without free inodes: the dry run foresees
// what the real run meets. A value of the same length is written into the
// file itself and needs neither; one that must be added needs a new file.
TEST(DryRunLeaseTest, FullFileSystemIsForeseen) {
  if (!IsRoot()) GTEST_SKIP() << "needs root to mount a small file system";
  struct Case {
    const char* what;
    const char* options;
    const char* content;
    bool fails;
  } cases[] = {
      {"no free space, value added", "size=256k", kNoKey, true},
      {"no free inodes, value added", "size=4m,nr_inodes=16", kNoKey, true},
      {"no free space, value of the same length", "size=256k", kZero, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempTree work;
    fs::path root = work.root() / "Inboxes";
    fs::create_directory(root);
    if (::mount("tmpfs", root.c_str(), "tmpfs", 0, c.options) != 0) GTEST_SKIP() << "cannot mount tmpfs here";
    fs::create_directory(root / "a");
    std::ofstream(root / "a" / "userinfo.txt", std::ios::binary) << c.content;
    if (std::string(c.options).find("nr_inodes") != std::string::npos) {
      for (int i = 0;; ++i) {
        int fd = ::open((root / ("filler" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) break;
        ::close(fd);
      }
    } else {
      std::ofstream filler(root / "filler", std::ios::binary);
      std::string block(4096, 'x');
      while (filler.write(block.data(), block.size())) {
      }
    }
    std::vector<std::string> dry_lines, real_lines;
    auto sweep = [&](bool dry_run, std::vector<std::string>* lines) {
      std::vector<std::string> reasons;
      SweepOptions options = TestOptions();
      options.dry_run = dry_run;
      options.on_result = OnFailure([&](const std::string&, const std::string& why) { reasons.push_back(why); });
      VectorLines out;
      SweepUserFolders(platform::Default(), (root / "").string(), out, options);
      *lines = out.lines;
      return reasons;
    };
    auto dry = sweep(true, &dry_lines);
    auto real = sweep(false, &real_lines);
    ::umount2(root.c_str(), MNT_DETACH);
    if (c.fails) {
      ASSERT_EQ(real.size(), 1u) << real_lines[0];
      EXPECT_THAT(real[0], HasSubstr("No space left on device"));
      EXPECT_EQ(dry, real);
    } else {
      EXPECT_THAT(real_lines, ElementsAre(Ok("a")));
      EXPECT_THAT(dry_lines, ElementsAre("a  ------  WOULD CHANGE (dry run)"));
    }
  }
}

// Reasons say what is in the way: an immutable file is immutable, and a
// group the sweep cannot give the new file is the group, not the owner.
TEST(ReasonTest, ImmutableFileAndGroupAreNamed) {
  if (!IsRoot()) GTEST_SKIP() << "chattr and chown need root";
  {
    TempTree tree;
    auto file = tree.Settings("a", kZero);
    if (std::system(("chattr +i '" + file.string() + "' 2>/dev/null").c_str()) != 0) GTEST_SKIP() << "no chattr";
    Outcome run = Sweep(tree);
    std::system(("chattr -i '" + file.string() + "'").c_str());
    ASSERT_EQ(run.reasons.size(), 1u);
    EXPECT_THAT(run.reasons[0], HasSubstr("is immutable"));
  }
  // The folder's owner sweeps its own file, whose group it is not in.
  TempTree tree;
  auto file = tree.Settings("a", kNoKey);
  for (auto& p : {tree.root(), file.parent_path(), file}) ASSERT_EQ(::chown(p.c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chown(file.c_str(), 4242, 4343), 0);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t owner = ::fork();
  if (owner == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(4242) != 0 || ::setuid(4242) != 0) _exit(2);
    Outcome run = Sweep(tree);
    std::string reason = run.reasons.empty() ? "" : run.reasons[0];
    _exit(::write(out[1], reason.data(), reason.size()) == static_cast<ssize_t>(reason.size()) ? 0 : 3);
  }
  ::close(out[1]);
  std::string reason;
  char buffer[512];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) reason.append(buffer, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(owner, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_THAT(reason, HasSubstr("cannot keep the file's group"));
  EXPECT_EQ(Slurp(file), kNoKey);
}

}  // namespace
