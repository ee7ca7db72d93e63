// The job: visit every user folder directly inside the base folder and make
// sure its settings file holds UTF8LISTING=1 in section OTHERS, with one
// result line per user folder.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/platform.h"

// An ordered, append-only receiver of complete lines: the window's log, or
// standard output.
class TStrings {
 public:
  virtual ~TStrings() = default;
  virtual void Add(const std::string& line) = 0;
};

inline constexpr std::string_view kSettingsFileName = "userinfo.txt";
inline constexpr std::string_view kOkSuffix = "  ------  OK!";
inline constexpr std::string_view kPassSuffix = "  ------  PASS!";
inline constexpr std::string_view kFailSuffix = "  ------  FAIL!";
// A dry run's lines must never pass for a real run's.
inline constexpr std::string_view kWouldChangeSuffix = "  ------  WOULD CHANGE (dry run)";
inline constexpr std::string_view kWouldPassSuffix = "  ------  WOULD PASS (dry run)";

class SweepRun;

// How many user folders are in hand at once unless told otherwise: enough
// for the flushes of different files to overlap, few enough that the disk,
// which is the server's too, is not flooded (see the README's figures).
inline constexpr unsigned kDefaultJobs = 16;

struct SweepOptions {
  // Read and check everything, write nothing.
  bool dry_run = false;
  // How many user folders are in hand at once (read, edit, write, flush),
  // each on a thread of its own; the lines still come out in the order of
  // the listing, each after its own file is on disk. 0 counts as 1.
  unsigned jobs = kDefaultJobs;
  // Called on the calling thread, between lines, at least every
  // `progress_interval` while the run lasts: the lines made so far have been
  // added, and the run is still working. A window shows its log and answers
  // the system here.
  std::function<void(SweepRun& run)> on_progress;
  std::chrono::milliseconds progress_interval{50};
  // Told the folder's name and the reason for every FAIL line.
  std::function<void(const std::string& name, const std::string& reason)> on_failure;
  // Told, in a sentence naming the path, what the sweep did besides the
  // lines: leftovers of a killed run removed, an original restored.
  std::function<void(const std::string& note)> on_note;
  // When it becomes true (a signal, a sink that cannot deliver, a closing
  // window) the folder in hand is finished and no further one is begun.
  const std::atomic<bool>* stop = nullptr;
  // The system code page the settings files are read and edited with; 0
  // reads them byte by byte.
  unsigned codepage = 0;
};

// The folder that holds `executable_path`, ending in `separator`: the path is
// cut after its last separator (with '\\', also after a drive colon).
std::string BaseFolderOf(std::string_view executable_path, char separator);

// A run in progress, as `on_progress` sees it.
class SweepRun {
 public:
  // Lines added so far.
  virtual size_t lines() const = 0;
  // Begins no further folder, finishes the folders in hand and adds their
  // lines, then returns; the run then ends. For a session that is ending
  // while `on_progress` is on the stack.
  virtual void FinishInHand() = 0;

 protected:
  ~SweepRun() = default;
};

// Runs the whole sweep over `base_folder` before it returns. Every callback
// (lines, on_failure, on_note, on_progress) is called on the calling thread. A folder whose
// handling fails gets a FAIL line and the sweep goes on; a base folder that
// cannot be listed, or whose listing breaks off, gives a FAIL line with its
// path.
void SweepUserFolders(platform::Platform& platform, const std::string& base_folder,
                      TStrings& lines, const SweepOptions& options = {});

// A folder's name as it appears in a line: control characters are shown as
// \xNN and a backslash as \\, so that one folder is always exactly one line
// and two folders never share a line.
std::string DisplayName(std::string_view name);

// A path or a message as it appears in a line: control characters shown as
// \xNN, backslashes as they are (they separate a Windows path).
std::string DisplayText(std::string_view text);
