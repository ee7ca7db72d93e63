// utf8listing-sweep: the sweep for scripts, checks and measurements, over a
// folder named on the command line.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "sweep/sweep.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

#ifndef UTF8LISTING_VERSION
#define UTF8LISTING_VERSION "0.0.0"
#endif

namespace {

constexpr char kUsage[] =
    "Usage: utf8listing-sweep [--dry-run] [--jobs K] FOLDER\n"
    "Sets UTF8LISTING=1 in section OTHERS of FOLDER/*/userinfo.txt, one line per user folder:\n"
    "  NAME  ------  OK!     the value was changed to 1 and is on disk\n"
    "  NAME  ------  PASS!   the value already was 1, or the folder has no userinfo.txt\n"
    "  NAME  ------  FAIL!   the folder could not be handled; the reason goes to stderr\n"
    "\n"
    "  --dry-run   change nothing; print WOULD CHANGE / WOULD PASS lines instead\n"
    "  --jobs K    keep up to K user folders in hand at once (default 16; 1: one after another)\n"
    "  --help      show this help\n"
    "  --version   show the version\n"
    "\n"
    "Exit status: 0 all folders handled, 1 some folder failed, 2 bad usage or FOLDER unlistable.\n";

class StdoutLines final : public TStrings {
 public:
  // Flushed per line, so that a watcher sees each folder as it is done.
  void Add(const std::string& line) override {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
};

}  // namespace

int Main(int argc, char** argv) {
  bool dry_run = false;
  unsigned jobs = kDefaultJobs;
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
    } else if (!options_done && arg == "--jobs") {
      char* end = nullptr;
      unsigned long k = i + 1 < argc ? std::strtoul(argv[i + 1], &end, 10) : 0;
      if (k < 1 || k > 256 || !end || *end != '\0') {
        std::fprintf(stderr, "utf8listing-sweep: --jobs needs a number from 1 to 256\n%s", kUsage);
        return 2;
      }
      jobs = static_cast<unsigned>(k);
      ++i;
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
  bool base_failed = false;
  int failures = 0;
  SweepOptions options;
  options.dry_run = dry_run;
  options.jobs = jobs;
  options.on_failure = [&](const std::string& name, const std::string& reason) {
    if (name == base) {
      base_failed = true;
    } else {
      ++failures;
    }
    std::fprintf(stderr, "utf8listing-sweep: %s: %s\n", DisplayName(name).c_str(),
                 DisplayName(reason).c_str());
  };
  SweepUserFolders(os, base, lines, options);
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
