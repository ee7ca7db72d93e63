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
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform::win32 {

class Win32Folder final : public Folder {
 public:
  // `handle` keeps the folder from being renamed or replaced while we work
  // in it: it is opened without delete sharing. `wpath` is its `\\?\` path.
  // `posix_rename` is shared by a base folder and its sub-folders.
  Win32Folder(std::string path, std::wstring wpath, Handle handle, bool dry_run,
              std::shared_ptr<std::atomic<bool>> posix_rename);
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
  Status CheckReplaceable(const std::string& name) override;
  Status LockRun() override;
  Status Identity(std::uint64_t* device, std::uint64_t* inode) override;
  Status Recover(const std::string& name, std::vector<std::string>* done, Status* file) override;

 private:
  // A leftover of a killed run, as the listing showed it.
  struct Leftover {
    std::wstring name;
    bool backup;
    DWORD attributes;
  };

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

  // replace.cpp
  Status WriteTemp(const std::string& path, HANDLE out, const Info& info, std::string_view bytes);
  Status SwapIn(const std::string& name, HANDLE out, const std::wstring& target, const FileStamp& stamp,
                std::string_view old_bytes);
  DWORD Rename(HANDLE out, const std::wstring& target, Handle* look);
  static bool Discard(Handle* out, const std::wstring& temp);

  // recover.cpp
  Status ListLeftovers(const std::wstring& wname, std::vector<Leftover>* stale, bool* exists);
  Status Resolve(const std::string& name, const Leftover& left, bool* exists, std::vector<std::string>* done);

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
  // Whether the folder's volume knows the POSIX rename; found out once.
  // Shared by a base folder and its sub-folders, on any thread.
  std::shared_ptr<std::atomic<bool>> posix_rename_;
};

}  // namespace platform::win32
