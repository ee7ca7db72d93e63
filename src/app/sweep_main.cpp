// utf8listing-sweep: the sweep for scripts, checks and measurements, over a
// folder named on the command line.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/diff.h"
#include "ini/ini.h"
#include "platform/platform.h"
#include "strings/json_string.h"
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
    "Usage: utf8listing-sweep [OPTION]... FOLDER\n"
    "       utf8listing-sweep [OPTION]... --undo=FILE\n"
    "Sets UTF8LISTING=1 in section OTHERS of FOLDER/*/userinfo.txt, one line per user folder:\n"
    "  NAME  ------  OK!             the value was changed to 1 and is on disk\n"
    "  NAME  ------  PASS!           the value already was 1, or the folder has no userinfo.txt\n"
    "  NAME  ------  FAIL!  (WHY)    the folder could not be handled, and why\n"
    "A summary line goes to stderr at the end.\n"
    "\n"
    "      --dry-run     change nothing; print WOULD CHANGE / WOULD PASS / WOULD FAIL lines instead\n"
    "      --journal=FILE  before each change, a line describing it on disk in FILE, a new file\n"
    "                    outside FOLDER, so that --undo can put the changes back\n"
    "      --undo=FILE   undo the changes journalled in FILE where the files still show them:\n"
    "                    NAME  ------  UNDONE! (PASS!: nothing to undo; FAIL!: left, and why)\n"
    "      --diff        after each changed folder's line, a unified diff of its userinfo.txt\n"
    "  -q, --quiet       only the lines of changes and failures, and no summary\n"
    "      --exit-code   exit 3 instead of 0 when a file was changed (in a dry run: would be)\n"
    "      --json        one JSON object per line instead: each folder, then a summary\n"
    "      --codepage=N  read the files as the server does in code page N (950: Big5), one of\n"
    "                    874, 932, 936, 949, 950, 1250 to 1258, 1361, 65001; default the\n"
    "                    system's (Windows), else UTF8LISTING_CODEPAGE or byte by byte\n"
    "      --jobs=K      work on up to K user folders at once, 1 to 256 (default 16)\n"
#ifdef _WIN32
    "  -h, --help, /?    show this help\n"
#else
    "  -h, --help        show this help\n"
#endif
    "  -V, --version     show the version\n"
    "\n"
    "Exit status: 0 all folders handled, 1 some folder failed or a line could not be written,\n"
    "2 bad usage, FOLDER unlistable or another sweep running in it, 3 with --exit-code: all\n"
    "folders handled and a file changed, 128+N stopped by signal N.\n";

// Set by a signal or by output that cannot be delivered: the folder in hand
// is finished (or its replace undone) and no further one is begun.
std::atomic<bool> g_stop{false};
std::atomic<int> g_signal{0};

extern "C" void OnSignal(int signal) {
  // The first signal is the one that stopped the run.
  int none = 0;
  g_signal.compare_exchange_strong(none, signal);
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

std::mutex g_output;

// Writes `text` whole to standard output or error. To a Windows console as
// UTF-16, so that every name shows right whatever the console's code page;
// elsewhere, and redirected, the UTF-8 bytes. False, with errno set, when it
// could not be written.
bool Write(std::FILE* stream, std::string_view text) {
  std::lock_guard<std::mutex> lock(g_output);
#ifdef _WIN32
  HANDLE console = ::GetStdHandle(stream == stdout ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (console != nullptr && console != INVALID_HANDLE_VALUE && ::GetConsoleMode(console, &mode)) {
    int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    for (size_t done = 0; done < wide.size();) {
      DWORD written = 0;
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(wide.size() - done, 16384));
      if (!::WriteConsoleW(console, wide.data() + done, chunk, &written, nullptr) || written == 0) {
        errno = EIO;
        return false;
      }
      done += written;
    }
    return true;
  }
#endif
  errno = 0;
  std::fwrite(text.data(), 1, text.size(), stream);
  if (std::fflush(stream) != 0 || std::ferror(stream)) {
    if (errno == 0) errno = EIO;
    return false;
  }
  return true;
}

void Note(const std::string& text) { Write(stderr, "utf8listing-sweep: " + text + "\n"); }

// Standard output, one line at a time, flushed per line so that a watcher
// sees each folder as it is done. A line that cannot be delivered stops the
// run.
class StdoutLines final : public TStrings {
 public:
  void Add(const std::string& line) override {
    std::string text = std::move(after_);
    after_.clear();
    if (skip_) {
      skip_ = false;
      return;
    }
    if (error_ != 0) return;
    if (!Write(stdout, line + "\n" + text)) {
      error_ = errno;
      g_stop.store(true);
    }
  }
  // What the next line brings: left out (--quiet), or followed by `text`
  // (its diff).
  void Next(bool skip, std::string text) {
    skip_ = skip;
    after_ = std::move(text);
  }
  int error() const { return error_; }

 private:
  int error_ = 0;
  bool skip_ = false;
  std::string after_;
};

// For --json: the lines themselves are not printed.
class NoLines final : public TStrings {
 public:
  void Add(const std::string&) override {}
};


// The JSON name of each outcome, in the order of FolderOutcome: a folder's
// result and the summary's count of it.
constexpr const char* kJsonResults[] = {"changed", "already_1", "no_settings_file", "failed"};
// The same for an undo, which finds no folder without a settings file.
constexpr const char* kUndoJsonResults[] = {"undone", "nothing_to_undo", "", "failed"};

bool g_undo = false;

const char* JsonResult(FolderOutcome outcome) {
  return (g_undo ? kUndoJsonResults : kJsonResults)[static_cast<int>(outcome)];
}

// "1 folder", "2 folders".
std::string Folders(int n, const std::string& what = "folder") {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

// What the run came to, counted from its results.
struct Tally {
  int seen = 0;
  int counts[std::size(kJsonResults)] = {};
  std::string base_error;  // the base folder's failure, naming it once

  int Of(FolderOutcome outcome) const { return counts[static_cast<int>(outcome)]; }

  void Count(const FolderResult& r) {
    if (r.base) {
      base_error = DisplayText(r.name) + ": " + DisplayText(r.reason);
      return;
    }
    ++seen;
    ++counts[static_cast<int>(r.outcome)];
  }

  std::string Summary(bool dry_run) const {
    if (g_undo) {
      return Folders(seen, "user folder") + " in the journal: " + std::to_string(Of(FolderOutcome::kChanged)) +
             (dry_run ? " would be undone, " : " undone, ") + std::to_string(Of(FolderOutcome::kAlreadyOne)) +
             " with nothing to undo, " + std::to_string(Of(FolderOutcome::kFailed)) +
             (dry_run ? " would fail (dry run)" : " failed");
    }
    return Folders(seen, "user folder") + " seen: " + std::to_string(Of(FolderOutcome::kChanged)) +
           (dry_run ? " would change, " : " changed, ") + std::to_string(Of(FolderOutcome::kAlreadyOne)) +
           " already 1, " + std::to_string(Of(FolderOutcome::kNoSettingsFile)) + " without userinfo.txt, " +
           std::to_string(Of(FolderOutcome::kFailed)) + (dry_run ? " would fail (dry run)" : " failed");
  }

  std::string Json(bool dry_run, const std::string& error) const {
    std::string json = "{\"summary\":{\"seen\":" + std::to_string(seen);
    for (size_t i = 0; i < std::size(kJsonResults); ++i) {
      const char* name = (g_undo ? kUndoJsonResults : kJsonResults)[i];
      if (*name) json += ",\"" + std::string(name) + "\":" + std::to_string(counts[i]);
    }
    json += std::string("},\"changed\":") + (Of(FolderOutcome::kChanged) > 0 ? "true" : "false") +
            ",\"dry_run\":" + (dry_run ? "true" : "false") + ",\"complete\":" + (error.empty() ? "true" : "false");
    if (!error.empty()) json += ",\"error\":" + JsonString(error);
    return json + "}";
  }
};

// `text` as a number from `low` to `high`.
bool Number(const std::string& text, long low, long high, long* out) {
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || n < low || n > high) return false;
  *out = n;
  return true;
}

// A usage error: one line saying what is wrong, one saying where to look.
int Usage(const std::string& problem) {
  Write(stderr, "utf8listing-sweep: " + problem + "\nTry 'utf8listing-sweep --help' for more information.\n");
  return 2;
}

int BadCodePage(const std::string& given, const std::string& from) {
  return Usage(from + " '" + DisplayText(given) + "' is not a code page the sweep reads; it reads " +
               ini::kKnownCodePages);
}

}  // namespace

int Main(int argc, char** argv) {
  HoldStandardDescriptors();
  bool dry_run = false, json = false, diff = false, quiet = false, exit_code = false;
  long codepage = -1;
  long jobs = kDefaultJobs;
  std::string folder, journal_path, undo_path;
  bool have_folder = false, options_done = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (options_done || arg.size() < 2 || arg[0] != '-') {
#ifdef _WIN32
      if (!options_done && arg == "/?") return Write(stdout, kUsage) ? 0 : 1;
#endif
      if (have_folder) return Usage("only one FOLDER may be given");
      folder = arg;
      have_folder = true;
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    // --name=value, or --name value for an option that takes one.
    std::string name = arg, value;
    bool has_value = false;
    if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    auto takes_value = [&]() -> bool {
      if (has_value) return true;
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };
    bool* flag = name == "--dry-run"     ? &dry_run
                 : name == "--json"      ? &json
                 : name == "--diff"      ? &diff
                 : name == "--exit-code" ? &exit_code
                 : name == "--quiet" || name == "-q" ? &quiet
                                                     : nullptr;
    if (flag) {
      if (has_value) return Usage("option '" + name + "' takes no value");
      *flag = true;
    } else if (name == "--help" || name == "-h") {
      if (has_value) return Usage("option '" + name + "' takes no value");
      return Write(stdout, kUsage) ? 0 : 1;
    } else if (name == "--version" || name == "-V") {
      if (has_value) return Usage("option '" + name + "' takes no value");
      return Write(stdout, "utf8listing-sweep " UTF8LISTING_VERSION "\n") ? 0 : 1;
    } else if (name == "--codepage") {
      if (!takes_value()) return Usage("option '--codepage' needs a code page number");
      if (!Number(value, 1, 65535, &codepage) || !ini::IsKnownCodePage(static_cast<unsigned>(codepage))) {
        return BadCodePage(value, "--codepage");
      }
    } else if (name == "--journal" || name == "--undo") {
      if (!takes_value() || value.empty()) return Usage("option '" + name + "' needs a FILE");
      (name == "--journal" ? journal_path : undo_path) = value;
    } else if (name == "--jobs") {
      if (!takes_value()) return Usage("option '--jobs' needs a number from 1 to 256");
      if (!Number(value, 1, 256, &jobs)) {
        return Usage("--jobs '" + DisplayText(value) + "': give a number from 1 to 256");
      }
    } else {
      return Usage("unknown option '" + DisplayText(name) + "'");
    }
  }
  if (!undo_path.empty()) {
    if (have_folder) return Usage("--undo takes the folder from its journal: give no FOLDER");
    if (!journal_path.empty()) return Usage("--undo and --journal cannot go together");
  } else if (!have_folder || folder.empty()) {
    return Usage("missing FOLDER");
  }
#ifndef _WIN32
  // The environment's code page is held to the same rule as the option's;
  // set but empty counts as not set, as it always has.
  if (const char* given = std::getenv("UTF8LISTING_CODEPAGE"); given && *given && codepage < 0) {
    long n = 0;
    if (!Number(given, 1, 65535, &n) || !ini::IsKnownCodePage(static_cast<unsigned>(n))) {
      return BadCodePage(given, "UTF8LISTING_CODEPAGE");
    }
  }
#endif

  platform::Platform& os = platform::Default();
  // An undo's folder is the one its journal names, exactly as the sweep had it.
  journal::Journal undo;
  if (!undo_path.empty()) {
    g_undo = true;
    try {
      undo = LoadJournal(os, undo_path);
    } catch (const journal::BadJournal& e) {
      std::string error = DisplayText(e.what()) + "; nothing was changed";
      Note(error);
      if (json) Write(stdout, Tally().Json(dry_run, error) + "\n");
      return 2;
    }
    folder = undo.header.base;
  }
  std::string base = folder;
#ifdef _WIN32
  // "D:" is the current folder of drive D, not its root.
  if (base.size() == 2 && base[1] == ':') base += '.';
#endif
  if (base.back() != os.Separator() && base.back() != '/') base += os.Separator();

  StdoutLines out;
  NoLines no_lines;
  Tally tally;
  SweepOptions options;
  options.dry_run = dry_run;
  options.stop = &g_stop;
  options.codepage = codepage >= 0 ? static_cast<unsigned>(codepage) : os.CodePage();
  options.jobs = static_cast<unsigned>(jobs);
  options.journal = journal_path;
  if (!undo_path.empty()) options.undo = &undo;
  options.keep_edits = diff;
  options.on_result = [&](const FolderResult& r) {
    tally.Count(r);
    if (!json) {
      bool pass = r.outcome == FolderOutcome::kAlreadyOne || r.outcome == FolderOutcome::kNoSettingsFile;
      std::string shown;
      if (r.before) {
        std::string path = base + r.name + os.Separator() + std::string(kSettingsFileName);
        shown = UnifiedDiff(path, *r.before, *r.after);
      }
      out.Next(quiet && pass && !r.base, std::move(shown));
      return;
    }
    if (r.base) return;
    std::string object = "{\"folder\":" + JsonString(r.name) + ",\"result\":\"" + JsonResult(r.outcome) + "\"";
    if (r.outcome == FolderOutcome::kFailed) object += ",\"reason\":" + JsonString(r.reason);
    if (r.before) {
      object += ",\"before\":" + JsonString(TextOf(*r.before)) + ",\"after\":" + JsonString(TextOf(*r.after));
    }
    out.Add(object + "}");
  };
  options.on_note = [](const std::string& note) { Note(DisplayText(note)); };
  CatchStopSignals();
  SweepUserFolders(os, base, json ? static_cast<TStrings&>(no_lines) : out, options);

  // Why the run is not complete, if it is not.
  std::string incomplete;
  int status = tally.Of(FolderOutcome::kFailed) > 0 ? 1 : 0;
  if (int signal = g_signal.load()) {
    incomplete = "stopped by signal " + std::to_string(signal) + " after " + Folders(tally.seen) +
                 "; the folders in hand were finished, no further folder was begun";
    status = 128 + signal;
  } else if (int error = out.error()) {
    incomplete = std::string("cannot write to standard output: ") + std::strerror(error) + "; stopped after " +
                 Folders(tally.seen) + ", no further folder was begun";
    status = 1;
  } else if (!tally.base_error.empty()) {
    incomplete = tally.base_error;
    status = 2;
  }
  if (!incomplete.empty()) Note(incomplete);
  if (status == 0 && exit_code && tally.Of(FolderOutcome::kChanged) > 0) status = 3;
  if (tally.seen > 0 || tally.base_error.empty()) {
    if (!quiet) Note(tally.Summary(dry_run));
    // A failed folder may hold a settings file; a stopped run has not seen
    // them all.
    if (incomplete.empty() && !g_undo && tally.Of(FolderOutcome::kNoSettingsFile) == tally.seen) {
      Note("warning: no user folder in " + DisplayText(base) + " holds " + std::string(kSettingsFileName) +
           "; this does not look like the server's data folder (Inboxes)");
    }
  }
  if (json) out.Add(tally.Json(dry_run, incomplete));
  return status;
}

#ifdef _WIN32
// Arguments arrive as UTF-16 and go on as UTF-8, like every name inside.
int wmain(int argc, wchar_t** wargv) {
  // The console's code page is left as it is: Write does not need it.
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
