// Our sweep, with K user folders in hand, against a bare loop that makes the
// same system calls with no INI work, one folder after another, with its
// flushes and without them, over generated trees of N user folders. Each
// run is a child process, so that its peak memory is its own.
//
//   sweep_bench [--dir PATH] [--jobs K,K,...] [N ...]
//   (default: K = 1 and the default; N = 10000 100000)

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <dirent.h>

#include "bench_tree.h"
#include "platform/platform.h"
#include "sweep/sweep.h"

namespace fs = std::filesystem;

namespace {

class CountingLines final : public TStrings {
 public:
  void Add(const std::string& line) override { bytes += line.size(); }
  size_t bytes = 0;
};



// The same calls as a sweep that changes the file, without parsing or
// editing: the bytes read are written back unchanged.
void BareLoop(const std::string& base, bool flush) {
  int base_fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = ::fdopendir(::dup(base_fd));
  while (struct dirent* d = ::readdir(dir)) {
    if (d->d_type != DT_DIR || d->d_name[0] == '.') continue;
    int user = ::openat(base_fd, d->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (::fstatat(user, "userinfo.txt", &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ::close(user);
      continue;
    }
    int in = ::openat(user, "userinfo.txt", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ::fstat(in, &st);
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    ssize_t got = ::pread(in, bytes.data(), bytes.size(), 0);
    (void)got;
    // The same folders as the sweep's: kinds 0, 2 and 3 of the mix change.
    int kind = std::atoi(d->d_name + 4) % 5;
    if (kind == 0 || kind == 2 || kind == 3) {
      int out = ::openat(user, ".userinfo.txt.bench", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      ssize_t put = ::write(out, bytes.data(), bytes.size());
      (void)put;
      ::fchmod(out, st.st_mode & 07777);
      if (flush) ::fsync(out);
      ::close(out);
      ::faccessat(user, "userinfo.txt", W_OK, AT_EACCESS);
      ::renameat(user, ".userinfo.txt.bench", user, "userinfo.txt");
      if (flush) ::fsync(user);
    }
    ::close(in);
    ::close(user);
  }
  ::closedir(dir);
  ::close(base_fd);
}

struct Figures {
  double seconds = 0;
  long peak_kib = 0;
};

template <class F>
Figures InChild(F run) {
  std::fflush(stdout);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    run();
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  Figures f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.peak_kib = usage.ru_maxrss;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::temp_directory_path() / "utf8listing-bench";
  std::vector<int> sizes;
  std::vector<unsigned> jobs = {1, kDefaultJobs};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (arg == "--jobs" && i + 1 < argc) {
      jobs.clear();
      for (const char* p = argv[++i]; *p;) {
        char* end = nullptr;
        jobs.push_back(static_cast<unsigned>(std::strtoul(p, &end, 10)));
        p = *end == ',' ? end + 1 : end;
      }
    } else {
      sizes.push_back(std::atoi(argv[i]));
    }
  }
  if (sizes.empty()) sizes = {10000, 100000};
  fs::path root = dir / "Inboxes";
  std::printf("%-8s %-22s %12s %12s %22s\n", "folders", "run", "us/folder", "peak KiB", "time against");
  for (int n : sizes) {
    auto row = [&](const char* what, const Figures& f, const std::string& against) {
      std::printf("%-8d %-22s %12.1f %12ld %22s\n", n, what, f.seconds * 1e6 / n, f.peak_kib, against.c_str());
      std::fflush(stdout);
    };
    auto ratio = [](const Figures& a, const Figures& b, const char* name) {
      char text[64];
      std::snprintf(text, sizeof text, "%.2fx %s", a.seconds / b.seconds, name);
      return std::string(text);
    };
    bench::Generate(root, n);
    Figures bare = InChild([&] { BareLoop(root.string() + "/", true); });
    row("bare loop, flushes", bare, "");
    bench::Generate(root, n);
    Figures unflushed = InChild([&] { BareLoop(root.string() + "/", false); });
    row("bare loop, no flush", unflushed, "");
    Figures one{};
    for (unsigned k : jobs) {
      bench::Generate(root, n);
      Figures sweep = InChild([&] {
        CountingLines lines;
        SweepOptions options;
        options.jobs = k;
        SweepUserFolders(platform::Default(), root.string() + "/", lines, options);
      });
      if (k == 1) one = sweep;
      std::string name = "sweep, K=" + std::to_string(k) + (k == kDefaultJobs ? " (default)" : "");
      std::string against = ratio(sweep, unflushed, "no flush");
      if (k != 1 && one.seconds > 0) against = ratio(one, sweep, "faster than K=1") + ", " + against;
      std::printf("%-8d %-22s %12.1f %12ld  %s\n", n, name.c_str(), sweep.seconds * 1e6 / n, sweep.peak_kib,
                  against.c_str());
      std::fflush(stdout);
      if (k != kDefaultJobs) continue;
      // The same with a journal, and the undo of that journal.
      bench::Generate(root, n);
      const fs::path journal_file = dir / "bench.journal";
      fs::remove(journal_file);
      Figures journalled = InChild([&] {
        CountingLines lines;
        SweepOptions options;
        options.jobs = k;
        options.journal = journal_file.string();
        SweepUserFolders(platform::Default(), root.string() + "/", lines, options);
      });
      row("sweep with a journal", journalled, ratio(journalled, sweep, "the sweep without"));
      Figures undone = InChild([&] {
        CountingLines lines;
        journal::Journal j = LoadJournal(platform::Default(), journal_file.string());
        SweepOptions options;
        options.jobs = k;
        options.undo = &j;
        SweepUserFolders(platform::Default(), root.string() + "/", lines, options);
      });
      row("undo of that journal", undone, ratio(undone, sweep, "the sweep"));
    }
  }
  fs::remove_all(dir);
  return 0;
}
