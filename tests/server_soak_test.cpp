// Stand-in servers against sweeps run one after another, as a busy server
// meets them: each server owns one settings file, reads it by name, takes
// COUNTER=N, writes COUNTER=N+1 with the value back at 0 (in place, by
// rename, or either at random), pauses 0 to 0.3 ms, and counts a stale read
// whenever it reads a counter below its own last write, and a lost write
// whenever what it wrote in place went into a file no longer at any name.
// On tmpfs and on the disk.
//
// SERVER_SOAK_OK sets the OK lines each case runs to (default 2000),
// SERVER_SOAK_SECONDS the most time it may take (default 60),
// SERVER_SOAK_PAUSE_US the longest pause between a server's writes (default
// 300). How many OK
// lines fit in that time is the machine's speed, and on a disk the server's
// too: a server rewriting the file in place faster than the disk flushes
// makes most edits FAIL, as it should. What must hold is that nothing of the
// server's is lost or read stale, and that edits get through.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <thread>

#include "helpers.h"
#include "tmpfs_place.h"
#include "ini/ini.h"


namespace {

using namespace testing_helpers;

enum class Saves { kInPlace, kRename, kMixed };

struct Case {
  const char* name;
  bool tmpfs;
  Saves saves;
  // Without the value, so that every edit adds it and takes the replace
  // path, not the write in place.
  bool value_added = false;
};

long EnvOr(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atol(v) : fallback;
}

// What a server counted, sent to the test when it stops.
struct Figures {
  long writes = 0, stale = 0, lost = 0, unreadable = 0, back_by = 0;
};

std::string Content(long counter, bool with_value) {
  return "[MAIN]\r\nCOUNTER=" + std::to_string(counter) + "\r\nPAD=" + std::string(120, 'p') + "\r\n[OTHERS]\r\n" +
         (with_value ? "UTF8LISTING=0\r\n" : "QUOTA=5\r\n");
}

std::string ReadByName(const fs::path& file) {
  std::string bytes;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
  ::close(fd);
  return bytes;
}

long CounterOf(const std::string& bytes) {
  auto value = ini::ReadValue(bytes, "MAIN", "COUNTER");
  if (!value || value->empty()) return -1;
  return std::atol(value->c_str());
}

// One server's life; ends the process.
[[noreturn]] void Serve(const fs::path& file, const Case& c, unsigned seed, int report, const fs::path& stop) {
  std::mt19937 random(seed);
  const long longest_pause_us = EnvOr("SERVER_SOAK_PAUSE_US", 300);
  Figures f;
  long last = 0;
  const fs::path tmp = file.parent_path() / "userinfo.txt.server";
  for (;;) {
    bool stopping = ::access(stop.c_str(), F_OK) == 0;
    long read = CounterOf(ReadByName(file));
    if (read < 0) {
      ++f.unreadable;
    } else if (read < last) {
      ++f.stale;
      f.back_by = std::max(f.back_by, last - read);
    }
    if (stopping) break;
    long next = std::max(read, 0L) + 1;
    std::string bytes = Content(next, !c.value_added);
    bool in_place = c.saves == Saves::kInPlace || (c.saves == Saves::kMixed && random() % 2);
    if (in_place) {
      int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd < 0) _exit(3);
      if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) _exit(4);
      struct stat st {};
      if (::fstat(fd, &st) == 0 && st.st_nlink == 0) ++f.lost;
      ::close(fd);
    } else {
      int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) _exit(5);
      ::close(fd);
      if (::rename(tmp.c_str(), file.c_str()) != 0) _exit(6);
    }
    last = next;
    ++f.writes;
    std::this_thread::sleep_for(std::chrono::microseconds(random() % (longest_pause_us + 1)));
  }
  _exit(::write(report, &f, sizeof f) == sizeof f ? 0 : 7);
}

class ServerSoakTest : public testing::TestWithParam<Case> {};

TEST_P(ServerSoakTest, NoStaleReadNorLostWrite) {
  const Case& c = GetParam();
  Place place(c.tmpfs);
  if (place.root().empty()) GTEST_SKIP() << "no such file system here";
  const fs::path& root = place.root();
  const long want_ok = EnvOr("SERVER_SOAK_OK", 2000);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(EnvOr("SERVER_SOAK_SECONDS", 60));
  constexpr int kFolders = 8;
  const fs::path stop = root / "stop";
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  std::vector<pid_t> servers;
  std::vector<fs::path> files;
  for (int i = 0; i < kFolders; ++i) {
    fs::create_directories(root / ("user" + std::to_string(i)));
    files.push_back(root / ("user" + std::to_string(i)) / "userinfo.txt");
    std::ofstream(files.back(), std::ios::binary) << Content(0, !c.value_added);
  }
  for (int i = 0; i < kFolders; ++i) {
    pid_t server = ::fork();
    if (server == 0) Serve(files[i], c, 100 + i, report[1], stop);
    servers.push_back(server);
  }
  long runs = 0, ok = 0, failed = 0;
  std::map<std::string, long> reasons;
  SweepOptions options = TestOptions();
  options.on_result = OnFailure([&](const std::string&, const std::string& why) {
    std::string kind = why.substr(why.find(' ') + 1);
    ++reasons[kind.substr(0, 60)];
  });
  const std::string base = (root / "").string();
  auto start = std::chrono::steady_clock::now();
  // Which path the edits took: every OK by the replace made an exchange.
  long writes_in_place = 0, exchanges = 0;
  {
    HookGuard count([&](std::string_view step) {
      writes_in_place += step == "pwrite";
      exchanges += step == "renameat2";
      return 0;
    });
    while (ok < want_ok && std::chrono::steady_clock::now() < give_up) {
      VectorLines lines;
      SweepUserFolders(platform::Default(), base, lines, options);
      ++runs;
      for (auto& l : lines.lines) {
        ok += l.ends_with("  ------  OK!");
        failed += IsFailLine(l);
      }
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::ofstream(stop) << "";
  Figures all;
  for (pid_t server : servers) {
    Figures f;
    ASSERT_EQ(::read(report[0], &f, sizeof f), static_cast<ssize_t>(sizeof f));
    all.writes += f.writes;
    all.stale += f.stale;
    all.lost += f.lost;
    all.unreadable += f.unreadable;
    all.back_by = std::max(all.back_by, f.back_by);
    int status = 0;
    ::waitpid(server, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  ::close(report[0]);
  ::close(report[1]);
  // The replace keeps an older version of the server's that a race left in
  // its hands, and says so in a FAIL line; the write in place never has one.
  std::vector<std::string> left;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    std::string name = e.path().filename().string();
    bool kept = name.find(".kept-") != std::string::npos;
    if (name.find(".tmp-") != std::string::npos || (kept && !c.value_added)) left.push_back(name);
  }
  std::printf("figure: %s: %ld sweeps in %.0f s, %ld OK, %ld FAIL, %ld server writes: %ld stale reads "
              "(at most %ld versions back), %ld lost writes, %ld unreadable, %zu files left beside\n",
              c.name, runs, seconds, ok, failed, all.writes, all.stale, all.back_by, all.lost, all.unreadable,
              left.size());
  std::printf("  %ld writes in place, %ld exchanges\n", writes_in_place, exchanges);
  for (auto& [reason, n] : reasons) std::printf("  FAIL %ld x: %s\n", n, reason.c_str());
  // A value of the same length goes in place for most edits: at least half
  // of the OK lines came without an exchange.
  if (!c.value_added) {
    EXPECT_LE(2 * exchanges, ok) << writes_in_place << " writes in place";
  }
  // On a disk a server rewriting every 0.3 ms at most can outpace every
  // flush of a loaded machine: there only what must hold is checked.
  if (c.tmpfs) {
    EXPECT_GT(ok, 0) << "no edit got through beside the server";
  }
  EXPECT_EQ(all.stale, 0);
  EXPECT_EQ(all.lost, 0);
  EXPECT_EQ(all.unreadable, 0);
  EXPECT_THAT(left, testing::IsEmpty());
  for (auto& [reason, n] : reasons) EXPECT_EQ(reason.find("temporary file was replaced"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, ServerSoakTest,
    testing::Values(Case{"tmpfs_in_place", true, Saves::kInPlace}, Case{"tmpfs_rename", true, Saves::kRename},
                    Case{"tmpfs_mixed", true, Saves::kMixed}, Case{"disk_in_place", false, Saves::kInPlace},
                    Case{"disk_rename", false, Saves::kRename}, Case{"disk_mixed", false, Saves::kMixed},
                    Case{"tmpfs_rename_value_added", true, Saves::kRename, true},
                    Case{"tmpfs_mixed_value_added", true, Saves::kMixed, true},
                    Case{"disk_rename_value_added", false, Saves::kRename, true},
                    Case{"disk_mixed_value_added", false, Saves::kMixed, true}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
