// An open folder on the Windows side. Its methods live by concern: listing,
// looking and reading in folder.cpp, the replace in replace.cpp, the
// recovery from a killed run in recover.cpp.
//
// Every path handed to the system is a full `\\?\` path (long_path.h).
// Nothing here holds state shared between folders except what is set up
// once and only read afterwards, so different user folders may be handled
// on different threads at the same time.
#pragma once

#include "platform/win32/files.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/leftover_names.h"

namespace platform::win32 {

// Platform::CreateJournal (journal.cpp); `wide` is the `\\?\` form of `path`.
Status CreateJournal(const std::string& path, const std::wstring& wide, Folder& outside,
                     std::unique_ptr<AppendFile>* file);

class Win32Folder final : public Folder {
 public:
  // `handle` keeps the folder from being renamed or replaced while we work
  // in it: it is opened without delete sharing. `wpath` is its `\\?\` path.
  // `posix_rename` is shared by a base folder and its sub-folders.
  Win32Folder(std::string path, std::wstring wpath, Handle handle, bool dry_run,
              std::shared_ptr<std::atomic<bool>> posix_rename, std::shared_ptr<std::atomic<bool>> hard_links);
  ~Win32Folder() override;

  const std::string& path() const override { return path_; }
  // Starts the listing; the first entry waits in `data_`.
  Status Start();
  Status Next(std::uint32_t mask, FolderEntry* entry) override;
  Status OpenFolder(const std::string& name, std::unique_ptr<Folder>* folder) override;
  Status FileExists(const std::string& name) override;
  Status ReadFile(const std::string& name, std::uint64_t max_size, std::string* bytes, ReadState* read) override;
  Status ReplaceFile(const std::string& name, ReadState& read, std::string_view old_bytes,
                     std::string_view bytes) override;
  Status CheckReplaceable(const std::string& name, std::string_view old_bytes, std::string_view bytes) override;
  Status LockRun() override;
  Status Identity(std::uint64_t* device, std::uint64_t* inode) override;
  Status Recover(const std::string& name, std::vector<std::string>* done, Status* file) override;

 private:
  // A leftover of a killed run, as the listing showed it.
  struct Leftover {
    std::wstring name;
    LeftoverName parsed;
    DWORD attributes;
  };

  // What stands at a name.
  enum class Seen { kFile, kFolder, kMissing };

  // A save by ReplaceFileW leaves the name missing for an instant, and one
  // that saves again and again leaves it missing often: the waits (ms)
  // before a missing file counts as none, before a file seen a moment ago
  // counts as gone, and before a backup may be put in its place.
  static inline const std::vector<DWORD> kSaveWaits = {2, 8, 20};
  static inline const std::vector<DWORD> kVanishedWaits = {1, 2, 5, 10, 20, 40, 80};
  static inline const std::vector<DWORD> kRestoreWaits = {2, 8, 20, 50, 100, 200};

  // What ReadFile keeps for the replace that follows: the handle of the
  // read and what it saw.
  struct KeptRead {
    std::string name;
    Handle handle;
    Info info;
  };

  std::string Join(const std::string& name) const;

  // folder.cpp: opens `name` without following a link, retrying a passing
  // sharing violation, and only if it is a plain file with a single link.
  Status OpenRegular(const std::string& name, DWORD access, DWORD share, Handle* h, Info* info);

  // folder.cpp: what stands at `name` (any failure to look but "file not
  // found" counts as a file), and again after each of `waits` ms until it
  // is not missing: a server that saves with ReplaceFileW leaves the name
  // missing for an instant.
  Seen Look(const std::string& name);
  Seen LookAgain(const std::string& name, const std::vector<DWORD>& waits);
  // The file a dry run reads for `name`: the backup a real run would put
  // back first, if any.
  std::string Source(const std::string& name) const;
  // What a refused rename or open says of the other process.
  static std::string WhoHasItOpen(const std::wstring& target);

  // in_place.cpp: the edit written into the file itself, with `*done`
  // false (and nothing written) where another process keeps it from us.
  Status WriteInPlace(const std::string& name, const Info& read_info, const FileStamp& stamp,
                      std::string_view old_bytes, std::string_view bytes, size_t first, size_t end, bool* done);

  // replace.cpp
  Status WriteTemp(const std::string& path, HANDLE out, const Info& info, std::string_view bytes);
  Status SwapIn(const std::string& name, HANDLE out, const std::wstring& target, const FileStamp& stamp,
                std::string_view old_bytes, const std::wstring& second, Info* looked, bool* linked);
  DWORD Gate(const std::wstring& target, const FILE_BASIC_INFO& expected, Handle* gate);
  Status SecondName(HANDLE h, const std::wstring& target, const std::wstring& second, bool* linked);
  static bool DropSecondName(const std::wstring& second);
  Status SecondNameLeft(const std::wstring& second, const Status& failure) const;
  std::string Keep(const std::wstring& leftover, const std::string& name);
  bool OpenOurs(const std::wstring& full, Handle* h, Info* info, std::string* content, std::uint64_t expected);
  Status AfterSwap(const std::string& name, const std::wstring& second, std::string_view old_bytes,
                   const Info& looked, std::string_view bytes, const Info& mine, Handle* flush, Handle* out);
  Status PutBack(const std::string& name, Handle* old, const std::wstring& second, std::string_view bytes,
                 const Info& mine, Handle* out);
  DWORD Rename(HANDLE out, const std::wstring& target, Handle* look);
  static bool Discard(Handle* out, const std::wstring& temp);

  // recover.cpp
  Status ListLeftovers(const std::wstring& wname, std::vector<Leftover>* stale, Seen* seen);
  bool Inspect(const std::wstring& leftover, Info* info, std::uint64_t* hash);
  std::uint64_t FileIdOf(const std::string& name);

  std::string path_;
  std::wstring wpath_;
  Handle handle_;
  Handle run_lock_;
  HANDLE find_ = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW data_{};
  bool started_ = false;
  bool pending_ = false;
  bool ended_ = false;
  // A dry run: Recover only says what it would do.
  const bool dry_run_;
  // Whether the folder's volume knows the POSIX rename, and has hard links;
  // found out once. Shared by a base folder and its sub-folders, on any
  // thread.
  std::shared_ptr<std::atomic<bool>> posix_rename_;
  std::shared_ptr<std::atomic<bool>> hard_links_;
  // In a dry run: settings files a real run would restore, and from what.
  std::map<std::string, std::string> dry_restores_;
};

}  // namespace platform::win32
