// Everything the sweep needs of the operating system, behind one small
// interface. One implementation per OS (posix/ and win32/, each a few small
// files by concern; the build compiles exactly one) and test doubles that
// break single calls. The INI code and the sweep include no OS header; only
// the entry points do, for signals and the console.
//
// Names and paths are UTF-8 strings; the Windows side converts them to UTF-16
// at its edge so that no name a user chose is squeezed through a code page.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The outcome of one call. Failures carry a message that names the path and
// the system's reason, so callers can show it without knowing errno or
// GetLastError.
class Status {
 public:
  enum class Code {
    kOk,
    kNotFound,  // the name does not exist (or is not what was asked for)
    kChanged,   // the file changed under us between read and replace
    kError,
  };

  Status() = default;
  static Status Ok() { return Status(); }
  static Status NotFound(std::string message) { return Status(Code::kNotFound, std::move(message)); }
  static Status Changed(std::string message) { return Status(Code::kChanged, std::move(message)); }
  static Status Error(std::string message) { return Status(Code::kError, std::move(message)); }

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}
  Code code_ = Code::kOk;
  std::string message_;
};

// Attribute bits of a folder entry, with the values Windows gives them.
enum Attribute : std::uint32_t {
  kHidden = 2,
  kSystem = 4,
  kVolumeLabel = 8,
  kDirectory = 16,
};

// The enumeration delivers an entry only if every bit it carries among
// hidden, system, volume label and directory is also in the mask.
constexpr std::uint32_t kUserFolderMask = kDirectory | kHidden;

struct FolderEntry {
  std::string name;  // bare name, no path
  std::uint32_t attributes = 0;
};

// What a read saw of a file, so that a replace can tell whether the file
// changed since.
struct FileStamp {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t modified_ns = 0;
  // When the file's content or metadata (mode, owner, attributes) last
  // changed (POSIX's ctime); 0 on Windows, whose change time stands in
  // `modified_ns` instead.
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// What a read hands to the replace of the same file: what it saw, and what
// the platform keeps of the read for the replace (on Windows the open
// handle, whose security, attributes and streams the replace reuses without
// a second open; sharing everything, it stands in nobody's way). The replace
// takes `kept`; a read that no replace follows drops it with the state.
struct ReadState {
  FileStamp stamp;
  std::shared_ptr<void> kept;
};

// Whether a folder, and every sub-folder opened from it, may change
// anything: a dry run's folders write and remove nothing, and their Recover
// only says what it would do.
enum class Mode { kReal, kDryRun };

// A file a run appends its journal to, opened by Platform::CreateJournal.
class AppendFile {
 public:
  virtual ~AppendFile() = default;
  // Appends `bytes` and returns once they are on disk. On failure (naming
  // the file) nothing of them is left in it, or, when cutting them off
  // again fails too, every later Append fails, so that a torn line is never
  // followed by a whole one.
  virtual Status Append(std::string_view bytes) = 0;
};

// An open folder. Every name given to it is a bare name inside it, never
// resolved through a symbolic link or other reparse point, so a name swapped
// for a link mid-run cannot redirect a read or a write. POSIX resolves names
// relative to the open descriptor; Windows by full path, while the open
// handle, which shares no deleting, keeps the folder from being renamed or
// replaced.
class Folder {
 public:
  virtual ~Folder() = default;

  // The next entry that passes `mask`, in the order the system gives them.
  // kNotFound after the last entry; an error when the listing broke off,
  // which must not pass for its end: the entries after it were never seen.
  virtual Status Next(std::uint32_t mask, FolderEntry* entry) = 0;

  // Opens the sub-folder `name`. Fails, naming the reason, when it is a link
  // or reparse point rather than a plain folder.
  virtual Status OpenFolder(const std::string& name, std::unique_ptr<Folder>* folder) = 0;

  // Ok when `name` is there as a file; kNotFound only when it is missing or
  // is a folder; an error, naming the reason, when the look itself failed,
  // which must never pass for a missing file (a false PASS). A link counts
  // as an existing file (it is refused when read), on Windows unless it is a
  // link to a folder.
  virtual Status FileExists(const std::string& name) = 0;

  // The whole content of `name`, and in `read` what the replace of it
  // needs. kNotFound when it does not exist; an error when it is a link, not
  // a regular file, has more than one hard link, or is larger than
  // `max_size`.
  virtual Status ReadFile(const std::string& name, std::uint64_t max_size, std::string* bytes,
                          ReadState* read) = 0;

  // Durably replaces the content of `name` with `bytes`. A temporary file
  // beside it is written with the original's permissions, owner, extended
  // attributes and inode flags (on Windows: owner, group, DACL, attributes
  // and creation time) and flushed. On POSIX it is then exchanged with the
  // original (a plain rename where the file system cannot exchange); what
  // came out is checked again and swapped back if the server changed it
  // meanwhile, the folder is flushed and the old content removed. On Windows
  // one rename by handle puts it over the original, and flushing the renamed
  // file commits the rename too. Refused when the file is read-only or not
  // writable by us (on Windows also when it has named streams, which the
  // rename would drop). kChanged when the file (content or metadata) is no
  // longer what was read (`read`, `old_bytes`), before or during the swap.
  // On any failure the original, or a newer version the server saved
  // meanwhile, stands at the name and no temporary file remains, except
  // that a failed flush after the swap leaves the new content in place, and
  // whatever had to be left beside the file (a temporary file that could not
  // be removed, an older save of the server's) is named in the error. Safe
  // to call from several threads at once for different folders.
  // `read` is the state of the read of `old_bytes`; the replace takes what
  // it kept.
  virtual Status ReplaceFile(const std::string& name, ReadState& read, std::string_view old_bytes,
                             std::string_view bytes) = 0;

  // After an exchange (POSIX), the file replaced stays at our temporary
  // name for some milliseconds, watched, so that a server's open of the
  // name that was under way at the exchange and reaches that file late
  // still shows, and its write goes back to the name. ReplaceFile waits for
  // that watch unless LeaveWatchToCaller() was called; then WatchEnds()
  // tells when the one pending is due (the epoch when none is), and
  // EndWatch() ends it, waiting until then: kChanged when such an open
  // came (the server's version is back at the name, the edit is to be
  // redone), another failure as ReplaceFile's.
  virtual void LeaveWatchToCaller() {}
  virtual std::chrono::steady_clock::time_point WatchEnds() const { return {}; }
  virtual Status EndWatch() { return Status::Ok(); }

  // Checks that ReplaceFile(name, ..., old_bytes, bytes) would not be
  // refused for permissions, flags, the kind of file or its folder, and on
  // POSIX for a writer holding the file open or a file system without room
  // for the new file, without writing anything; a refusal carries the
  // reason ReplaceFile would give.
  virtual Status CheckReplaceable(const std::string& name, std::string_view old_bytes,
                                  std::string_view bytes) = 0;

  // Keeps any other sweep out of this folder until this object is
  // destroyed. An error, naming the reason, when another sweep holds it.
  // Only our own runs take this lock; the server never sees it.
  virtual Status LockRun() = 0;

  // Finishes or undoes what an earlier run that was killed left beside
  // `name`, found by our own names and a process that is gone: on POSIX a
  // leftover is removed only when its content proves it ours (our edit, or
  // the original our edit replaced); on Windows our temporary files are
  // removed and a missing original is restored from our backup. Anything
  // else found is kept. Appends one sentence per thing done or kept to
  // `done`. Never touches a file that is not ours. Then `*file` gets what
  // FileExists(name) says after the recovery (on Windows from the same
  // listing, with no call of its own).
  virtual Status Recover(const std::string& name, std::vector<std::string>* done, Status* file) = 0;

  // The folder's identity: the device (volume serial on Windows) and the
  // inode (file ID), the same by whatever path the folder is reached.
  virtual Status Identity(std::uint64_t* device, std::uint64_t* inode) = 0;

  // The path this folder was opened by, for messages.
  virtual const std::string& path() const = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Full path of the running executable.
  virtual std::string ExecutablePath() = 0;

  // Opens `path` (a full path, following links: the administrator chose it)
  // and starts an enumeration of its entries. `mode` holds for the folder
  // and every sub-folder opened from it.
  virtual Status OpenFolder(const std::string& path, Mode mode, std::unique_ptr<Folder>* folder) = 0;

  // The separator of paths on this platform.
  virtual char Separator() const = 0;

  // Creates the file `path` new for a journal: never a file that exists,
  // never through a link at its name, readable and writable by its owner
  // only (POSIX mode 0600), its name on disk before it returns; its folder
  // is followed like a base folder. Refused, naming the reason, when the
  // file would lie in `outside` or in any folder below it (a journal among
  // the server's files). An error where the platform keeps no journal.
  virtual Status CreateJournal(const std::string& path, Folder& outside, std::unique_ptr<AppendFile>* file) = 0;

  // The code page the served product's files are written in when nothing
  // says otherwise: the system's ANSI code page on Windows; elsewhere the
  // number in UTF8LISTING_CODEPAGE, or 0 (byte by byte) without it.
  virtual unsigned CodePage() const = 0;
};

// The platform the program runs on.
Platform& Default();

}  // namespace platform
