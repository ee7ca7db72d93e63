// utf8listing-sweep: the sweep for scripts, checks and measurements, over a
// folder named on the command line.

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "sweep/sweep.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#ifndef UTF8LISTING_VERSION
#define UTF8LISTING_VERSION "0.0.0"
#endif

namespace {

constexpr char kUsage[] =
    "Usage: utf8listing-sweep [--dry-run] [--codepage N] [--jobs K] FOLDER\n"
    "Sets UTF8LISTING=1 in section OTHERS of FOLDER/*/userinfo.txt, one line per user folder:\n"
    "  NAME  ------  OK!     the value was changed to 1 and is on disk\n"
    "  NAME  ------  PASS!   the value already was 1, or the folder has no userinfo.txt\n"
    "  NAME  ------  FAIL!   the folder could not be handled; the reason goes to stderr\n"
    "\n"
    "  --dry-run   change nothing; print WOULD CHANGE / WOULD PASS lines instead\n"
    "  --codepage N  read the files as the server does in code page N (950: Big5);\n"
    "              default the system's (Windows), else UTF8LISTING_CODEPAGE or byte by byte\n"
    "  --jobs K    keep up to K user folders in hand at once (default 16; 1: one after another)\n"
    "  --help      show this help\n"
    "  --version   show the version\n"
    "\n"
    "Exit status: 0 all folders handled, 1 some folder failed or a line could not be written,\n"
    "2 bad usage, FOLDER unlistable or another sweep running in it, 128+N stopped by signal N.\n";

// Set by a signal or by output that cannot be delivered: the folder in hand
// is finished (or its replace undone) and no further one is begun.
std::atomic<bool> g_stop{false};
std::atomic<int> g_signal{0};

extern "C" void OnSignal(int signal) {
  g_signal.store(signal);
  g_stop.store(true);
}

// SIGINT, SIGTERM, SIGHUP and SIGPIPE stop the run between folders rather
// than in the middle of a replace. A signal ignored by whoever started us
// (nohup) stays ignored; SIGPIPE ignored shows as a write error instead.
void CatchStopSignals() {
#ifndef _WIN32
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    struct sigaction old {};
    if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction act {};
    act.sa_handler = OnSignal;
    act.sa_flags = SA_RESTART;
    sigemptyset(&act.sa_mask);
    ::sigaction(signal, &act, nullptr);
  }
#else
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
#endif
}

// A closed standard descriptor would be handed to the next file we open, and
// the lines written into a settings file. Standard output is held by a
// read-only descriptor instead, so that writing to it fails and is reported.
void HoldStandardDescriptors() {
#ifndef _WIN32
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int null = ::open("/dev/null", fd == 2 ? O_WRONLY : O_RDONLY);
      if (null >= 0 && null != fd) ::close(null);
    }
  }
#endif
}

class StdoutLines final : public TStrings {
 public:
  // Flushed per line, so that a watcher sees each folder as it is done. A
  // line that cannot be delivered stops the run.
  void Add(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    if (error_ != 0) return;
    errno = 0;
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      error_ = errno != 0 ? errno : EIO;
      g_stop.store(true);
    }
  }
  int error() const { return error_; }
  int count() const { return count_; }

 private:
  std::mutex mutex_;
  int error_ = 0;
  int count_ = 0;
};

std::mutex g_stderr;

// The number after option argv[*i], from `low` to `high`; moves *i past it.
bool NumberAfter(int argc, char** argv, int* i, long low, long high, long* out) {
  if (*i + 1 >= argc) return false;
  const char* text = argv[++*i];
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || n < low || n > high) return false;
  *out = n;
  return true;
}

void Note(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_stderr);
  std::fprintf(stderr, "utf8listing-sweep: %s\n", text.c_str());
}

}  // namespace

int Main(int argc, char** argv) {
  HoldStandardDescriptors();
  bool dry_run = false;
  long codepage = -1;
  long jobs = kDefaultJobs;
  std::string folder;
  bool have_folder = false, options_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!options_done && arg == "--") {
      options_done = true;
    } else if (!options_done && arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (!options_done && arg == "--version") {
      std::printf("utf8listing-sweep %s\n", UTF8LISTING_VERSION);
      return 0;
    } else if (!options_done && arg == "--dry-run") {
      dry_run = true;
    } else if (!options_done && arg == "--codepage") {
      if (!NumberAfter(argc, argv, &i, 0, 65535, &codepage)) {
        std::fprintf(stderr, "utf8listing-sweep: --codepage needs a code page number\n%s", kUsage);
        return 2;
      }
    } else if (!options_done && arg == "--jobs") {
      if (!NumberAfter(argc, argv, &i, 1, 256, &jobs)) {
        std::fprintf(stderr, "utf8listing-sweep: --jobs needs a number from 1 to 256\n%s", kUsage);
        return 2;
      }
    } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "utf8listing-sweep: unknown option '%s'\n%s", argv[i], kUsage);
      return 2;
    } else if (have_folder) {
      std::fprintf(stderr, "utf8listing-sweep: only one FOLDER may be given\n%s", kUsage);
      return 2;
    } else {
      folder = argv[i];
      have_folder = true;
    }
  }
  if (!have_folder || folder.empty()) {
    std::fprintf(stderr, "utf8listing-sweep: missing FOLDER\n%s", kUsage);
    return 2;
  }

  platform::Platform& os = platform::Default();
  std::string base = folder;
  if (base.back() != os.Separator() && base.back() != '/') base += os.Separator();

  StdoutLines lines;
  std::atomic<bool> base_failed{false};
  std::atomic<int> failures{0};
  SweepOptions options;
  options.dry_run = dry_run;
  options.stop = &g_stop;
  options.codepage = codepage >= 0 ? static_cast<unsigned>(codepage) : os.CodePage();
  options.jobs = static_cast<unsigned>(jobs);
  options.on_failure = [&](const std::string& name, const std::string& reason) {
    if (name == base) {
      base_failed = true;
    } else {
      ++failures;
    }
    Note((name == base ? DisplayText(name) : DisplayName(name)) + ": " + DisplayText(reason));
  };
  options.on_note = [](const std::string& note) { Note(DisplayText(note)); };
  CatchStopSignals();
  SweepUserFolders(os, base, lines, options);
  if (int signal = g_signal.load()) {
    Note("stopped by signal " + std::to_string(signal) + " after " + std::to_string(lines.count()) +
         " folders; the folders in hand were finished, no further folder was begun");
    return 128 + signal;
  }
  if (int error = lines.error()) {
    Note(std::string("cannot write to standard output: ") + std::strerror(error) + "; stopped after " +
         std::to_string(lines.count()) + " folders, no further folder was begun");
    return 1;
  }
  if (base_failed) return 2;
  return failures > 0 ? 1 : 0;
}

#ifdef _WIN32
// Arguments arrive as UTF-16 and go on as UTF-8, like every name inside.
int wmain(int argc, wchar_t** wargv) {
  ::SetConsoleOutputCP(CP_UTF8);
  // Lines end in LF as on every other platform; no CR added behind our back.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    int n = ::WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, arg.data(), n, nullptr, nullptr);
    args.push_back(std::move(arg));
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return Main(argc, argv.data());
}
#else
int main(int argc, char** argv) { return Main(argc, argv); }
#endif
