// The job: visit every user folder directly inside the base folder and make
// sure its settings file holds UTF8LISTING=1 in section OTHERS, with one
// result line per user folder.
#pragma once

#include <atomic>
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

struct SweepOptions {
  // Read and check everything, write nothing.
  bool dry_run = false;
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

// Runs the whole sweep over `base_folder` before it returns. A folder whose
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
