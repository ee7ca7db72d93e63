// Our sweep, with K user folders in hand, against a bare loop that makes the
// same system calls with no INI work, one folder after another, with its
// flushes and without them, over generated trees of N user folders. Each
// run is a child process, so that its peak memory is its own.
//
// Besides the mix of every kind of folder, two trees for the write in place:
// one where every edit is of the same length (every file UTF8LISTING=0), and
// the usual mix (35% of folders with value 0), each at the default K against
// the bare loop without flushes; the first also against the same sweep made
// to take the replace for every edit.
//
//   sweep_bench [--dir PATH] [--jobs K,K,...] [--trees mix,same,usual] [--calls] [N ...]
//   (default: K = 1 and the default; every tree; N = 10000 100000; --calls:
//   the system calls per folder, step by step)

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
#include <map>
#include <string>
#include <vector>

#include <dirent.h>

#include "bench_tree.h"
#include "platform/fault_hook.h"
#include "platform/platform.h"
#include "sweep/sweep.h"

namespace fs = std::filesystem;

namespace {

class CountingLines final : public TStrings {
 public:
  void Add(const std::string& line) override { bytes += line.size(); }
  size_t bytes = 0;
};



using usertree::Kind;

struct Tree {
  const char* name;
  std::vector<Kind> kinds;
};

// 35 of every 100 folders with value 0, the rest the other kinds of the mix
// in turn: a cycle of 80 folders, 28 of them value 0.
std::vector<Kind> UsualMix() {
  const Kind others[] = {Kind::kOne, Kind::kKeyMissing, Kind::kSectionMissing, Kind::kNoFile};
  std::vector<Kind> kinds;
  for (int i = 0, other = 0; i < 80; ++i) kinds.push_back(i * 7 % 20 < 7 ? Kind::kZero : others[other++ % 4]);
  return kinds;
}

bool Changes(Kind kind) { return kind == Kind::kZero || kind == Kind::kKeyMissing || kind == Kind::kSectionMissing; }

// The same calls as a sweep that changes the file, without parsing or
// editing: the bytes read are written back unchanged.
void BareLoop(const std::string& base, const std::vector<Kind>& kinds, bool flush) {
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
    // The same folders as the sweep's change.
    if (Changes(kinds[static_cast<size_t>(std::atoi(d->d_name + 4)) % kinds.size()])) {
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
  std::string trees_wanted = "mix,same,usual";
  bool breakdown = false;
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
    } else if (arg == "--calls") {
      breakdown = true;
    } else if (arg == "--trees" && i + 1 < argc) {
      trees_wanted = argv[++i];
    } else {
      sizes.push_back(std::atoi(argv[i]));
    }
  }
  if (sizes.empty()) sizes = {10000, 100000};
  fs::path root = dir / "Inboxes";
  const std::vector<Tree> all_trees = {{"mix", usertree::kMix}, {"same", {Kind::kZero}}, {"usual", UsualMix()}};
  std::printf("%-8s %-34s %12s %12s  %s\n", "folders", "run", "us/folder", "peak KiB", "time against");
  for (int n : sizes) {
    auto ratio = [](const Figures& a, const Figures& b, const char* name) {
      char text[64];
      std::snprintf(text, sizeof text, "%.2fx %s", a.seconds / b.seconds, name);
      return std::string(text);
    };
    for (const Tree& tree : all_trees) {
      if (("," + trees_wanted + ",").find(std::string(",") + tree.name + ",") == std::string::npos) continue;
      const bool mix = std::string(tree.name) == "mix";
      auto row = [&](const std::string& what, const Figures& f, const std::string& against) {
        std::string name = std::string(tree.name) + ": " + what;
        std::printf("%-8d %-34s %12.1f %12ld  %s\n", n, name.c_str(), f.seconds * 1e6 / n, f.peak_kib,
                    against.c_str());
        std::fflush(stdout);
      };
      auto generate = [&] { bench::Generate(root, n, tree.kinds); };
      auto sweep = [&](unsigned k) {
        CountingLines lines;
        SweepOptions options;
        options.jobs = k;
        SweepUserFolders(platform::Default(), root.string() + "/", lines, options);
      };
      if (mix) {
        generate();
        row("bare loop, flushes", InChild([&] { BareLoop(root.string() + "/", tree.kinds, true); }), "");
      }
      generate();
      Figures unflushed = InChild([&] { BareLoop(root.string() + "/", tree.kinds, false); });
      row("bare loop, no flush", unflushed, "");
      Figures one{};
      for (unsigned k : jobs) {
        if (!mix && k != kDefaultJobs) continue;
        generate();
        Figures swept = InChild([&] { sweep(k); });
        if (k == 1) one = swept;
        std::string against = ratio(swept, unflushed, "no flush");
        if (k != 1 && one.seconds > 0) against = ratio(one, swept, "faster than K=1") + ", " + against;
        row("sweep, K=" + std::to_string(k) + (k == kDefaultJobs ? " (default)" : ""), swept, against);
        if (k != kDefaultJobs) continue;
        if (!mix) {
          // The system calls of that sweep, counted through the fault hook in
          // a run of its own, so that the timed one has no hook.
          generate();
          InChild([&] {
            std::map<std::string, long, std::less<>> calls;
            long total = 0;
            platform::SetFaultHook([&](std::string_view step) {
              ++total;
              ++calls[std::string(step)];
              return 0;
            });
            sweep(k);
            platform::SetFaultHook({});
            std::printf("%-8d %s: system calls per folder %.1f (pwrite %ld, fdatasync %ld, fsync %ld, "
                        "renameat2 %ld in all)\n",
                        n, tree.name, static_cast<double>(total) / n, calls["pwrite"], calls["fdatasync"],
                        calls["fsync"], calls["renameat2"]);
            if (breakdown) {
              for (auto& [step, count] : calls) std::printf("           %-28s %8.2f\n", step.c_str(), double(count) / n);
            }
          });
        }
        if (std::string(tree.name) == "same") {
          // The same sweep with every edit made to take the replace: every
          // lease is refused, as on a file system without leases, so that the
          // write in place gives way to the replace (which then makes the
          // few calls of its own leases fewer).
          generate();
          Figures replaced = InChild([&] {
            long pwrites = 0, exchanges = 0;
            platform::SetFaultHook([&](std::string_view step) {
              pwrites += step == "pwrite";
              exchanges += step == "renameat2";
              return step == "fcntl(F_SETSIG)" ? EINVAL : 0;
            });
            sweep(k);
            platform::SetFaultHook({});
            std::printf("%-8d %s: replace only: %ld exchanges, %ld writes in place\n", n, tree.name, exchanges,
                        pwrites);
          });
          row("sweep, K=" + std::to_string(k) + ", replace only", replaced,
              ratio(replaced, unflushed, "no flush") + "; in place " + ratio(replaced, swept, "faster"));
        }
        if (!mix) continue;
        // The same with a journal, and the undo of that journal.
        generate();
        const fs::path journal_file = dir / "bench.journal";
        fs::remove(journal_file);
        Figures journalled = InChild([&] {
          CountingLines lines;
          SweepOptions options;
          options.jobs = k;
          options.journal = journal_file.string();
          SweepUserFolders(platform::Default(), root.string() + "/", lines, options);
        });
        row("sweep with a journal", journalled, ratio(journalled, swept, "the sweep without"));
        Figures undone = InChild([&] {
          CountingLines lines;
          journal::Journal j = LoadJournal(platform::Default(), journal_file.string());
          SweepOptions options;
          options.jobs = k;
          options.undo = &j;
          SweepUserFolders(platform::Default(), root.string() + "/", lines, options);
        });
        row("undo of that journal", undone, ratio(undone, swept, "the sweep"));
      }
    }
  }
  fs::remove_all(dir);
  return 0;
}
