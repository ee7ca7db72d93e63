// The job: visit every user folder directly inside the base folder and make
// sure its settings file holds UTF8LISTING=1 in section OTHERS, with one
// result line per user folder.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "strings/tstrings.h"
#include "sweep/journal.h"

inline constexpr std::string_view kSettingsFileName = "userinfo.txt";
inline constexpr std::string_view kOkSuffix = "  ------  OK!";
inline constexpr std::string_view kPassSuffix = "  ------  PASS!";
// A FAIL line goes on with two blanks and the reason in parentheses.
inline constexpr std::string_view kFailSuffix = "  ------  FAIL!";
// A dry run's lines must never pass for a real run's.
inline constexpr std::string_view kWouldChangeSuffix = "  ------  WOULD CHANGE (dry run)";
inline constexpr std::string_view kWouldPassSuffix = "  ------  WOULD PASS (dry run)";
inline constexpr std::string_view kWouldFailSuffix = "  ------  WOULD FAIL (dry run)";
// An undo's word for a change put back; its PASS and FAIL are the sweep's.
inline constexpr std::string_view kUndoneSuffix = "  ------  UNDONE!";
inline constexpr std::string_view kWouldUndoSuffix = "  ------  WOULD UNDO (dry run)";

// What became of one user folder (in a dry run: what would). In an undo,
// kChanged is UNDONE! (the sweep's edit undone and on disk), kAlreadyOne is
// PASS! (the file reads as before the sweep's edit: nothing to undo).
enum class FolderOutcome {
  kChanged,         // OK!: 1 was written and is on disk
  kAlreadyOne,      // PASS!: the value already read 1
  kNoSettingsFile,  // PASS!: the folder holds no settings file
  kFailed,          // FAIL!
};

// One result as its line is added.
struct FolderResult {
  // The user folder's name exactly as listed; for a base folder that could
  // not be listed or locked, or whose listing broke off, its path.
  const std::string& name;
  FolderOutcome outcome;
  // Why it failed, in the system's words, files named relative to the user
  // folder (the base folder's reason relative to the base folder); empty
  // unless it failed.
  const std::string& reason;
  // The base folder failed, not a user folder: the run is incomplete.
  bool base = false;
  // With SweepOptions::keep_edits, for a changed folder: the settings file's
  // bytes before and after (in a dry run, as the real run would write them);
  // null otherwise.
  const std::string* before = nullptr;
  const std::string* after = nullptr;
};

class SweepRun;

// How many user folders are in hand at once unless told otherwise: enough
// for the flushes of different files to overlap, few enough that the disk,
// which is the server's too, is not flooded (see the README's figures).
inline constexpr unsigned kDefaultJobs = 16;

struct SweepOptions {
  // Read and check everything, write nothing.
  bool dry_run = false;
  // Hand on_result each changed file's bytes before and after, for a diff.
  bool keep_edits = false;
  // How many user folders are worked on at once (read, edit, write, flush),
  // each on a thread of its own (those whose replaced file is still watched
  // wait beside them); the lines still come out in the order of the
  // listing, each after its own file is on disk. 0 counts as 1.
  unsigned jobs = kDefaultJobs;
  // Called on the calling thread, between lines, at least every
  // `progress_interval` while the run lasts: the lines made so far have been
  // added, and the run is still working. A window shows its log and answers
  // the system here.
  std::function<void(SweepRun& run)> on_progress;
  std::chrono::milliseconds progress_interval{50};
  // Told every result, just before its line is added.
  std::function<void(const FolderResult& result)> on_result;
  // Told, in a sentence naming the path, what the sweep did besides the
  // lines: leftovers of a killed run removed, an original restored.
  std::function<void(const std::string& note)> on_note;
  // When it becomes true (a signal, a sink that cannot deliver, a closing
  // window) the folder in hand is finished and no further one is begun.
  const std::atomic<bool>* stop = nullptr;
  // The system code page the settings files are read and edited with; 0
  // reads them byte by byte.
  unsigned codepage = 0;
  // Journals the run into this file, made new by Platform::CreateJournal
  // (refused inside the base folder: then nothing is done): a first line
  // naming the run and the base folder, then for each change a line on disk
  // before the change is made (a change whose line cannot be written is not
  // made, nor any later one: FAIL), and a last line when the run ends. A dry
  // run makes none.
  std::string journal;
  // Instead of the sweep, undoes the changes of this journal (as read by
  // journal::Parse): for each user folder it names, in its order, the last
  // change recorded for it (a run makes at most that one land), undone where
  // the file still shows it; one line per user folder. A journal whose
  // first line names another folder than the one at the base folder's path
  // (by identity) is refused, and nothing is done.
  const journal::Journal* undo = nullptr;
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
// (lines, on_result, on_note, on_progress) is called on the calling thread.
// A folder whose handling fails gets a FAIL line with its reason and the
// sweep goes on; a base folder that cannot be listed, or whose listing
// breaks off, gives a FAIL line with its path.
void SweepUserFolders(platform::Platform& platform, const std::string& base_folder,
                      TStrings& lines, const SweepOptions& options = {});

// The largest journal read back: some hundred bytes a change, for a few
// hundred thousand users.
inline constexpr std::uint64_t kMaxJournalSize = 512 * 1024 * 1024;

// Reads and checks the journal at `path`, a full path whose folder is
// followed like a base folder's; the file itself is never read through a
// link. Throws journal::BadJournal, with the reason naming the file, when it
// cannot be read or is not a whole journal (see journal::Parse).
journal::Journal LoadJournal(platform::Platform& platform, const std::string& path);

// A folder's name as it appears in a line: control characters are shown as
// \xNN, C1 controls and the line and paragraph separators as \uNNNN, and a
// backslash as \\, so that one folder is always exactly one line and two
// folders never share a line.
std::string DisplayName(std::string_view name);

// A path or a message as it appears in a line: escaped as a name is, but
// backslashes as they are (they separate a Windows path).
std::string DisplayText(std::string_view text);
