// An open folder on the POSIX side. Its methods live by concern: looking
// and reading in folder.cpp, the replace in replace.cpp, the recovery from
// a killed run in recover.cpp.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/files.h"
#include "platform/posix/lease.h"
#include "platform/posix/metadata.h"
#include "platform/posix/run_id.h"
#include "platform/posix/temp_names.h"

namespace platform::posix {

// Platform::CreateJournal (journal.cpp).
Status CreateJournal(const std::string& path, Folder& outside, std::unique_ptr<AppendFile>* file);

class PosixFolder final : public Folder {
 public:
  PosixFolder(int fd, std::string path, bool dry_run) : fd_(fd), path_(std::move(path)), dry_run_(dry_run) {}
  ~PosixFolder() override;

  const std::string& path() const override { return path_; }
  Status Next(std::uint32_t mask, FolderEntry* entry) override;
  Status OpenFolder(const std::string& name, std::unique_ptr<Folder>* folder) override;
  Status FileExists(const std::string& name) override;
  Status ReadFile(const std::string& name, std::uint64_t max_size, std::string* bytes, ReadState* read) override;
  Status ReplaceFile(const std::string& name, ReadState& read, std::string_view old_bytes,
                     std::string_view bytes) override;
  Status CheckReplaceable(const std::string& name, std::string_view old_bytes, std::string_view bytes) override;
  Status LockRun() override;
  Status Recover(const std::string& name, std::vector<std::string>* done, Status* file) override;
  Status Identity(std::uint64_t* device, std::uint64_t* inode) override;
  void LeaveWatchToCaller() override { watch_to_caller_ = true; }
  std::chrono::steady_clock::time_point WatchEnds() const override {
    return watch_ ? watch_->ends : std::chrono::steady_clock::time_point{};
  }
  Status EndWatch() override;

 private:
  // A temporary file complete on disk and named, still open (read and
  // write) for its lease: `written` is what it is, also when it was first
  // made without a name.
  struct Temp {
    std::string name;
    struct stat written {};
    Fd fd;
  };

  // What a replace knows once it has swapped the two names, shared by
  // PutBack and Settle: our temporary name (now holding what came out), our
  // file as written, the original as read and what the read saw of it.
  struct Swapped {
    const std::string& name;
    const std::string& temp;
    const struct stat& written;
    const struct stat& original;
    int original_fd;
    const FileStamp& stamp;
    std::string_view old_bytes;
    int written_fd;  // our file, open for its write lease
  };

  // The file an exchange took from the name, kept at our temporary name
  // under its read lease until `ends`: what PutBack needs of it.
  struct Watch {
    std::string name, temp;
    struct stat written {}, original {}, swapped_out {};
    Fd original_fd;
    FileStamp stamp;
    std::string old_bytes;
    Lease lease;
    std::unique_ptr<LeasePin> pin;  // none when too many are pinned
    std::chrono::steady_clock::time_point ends;
  };

  // A file about to be put at the name by a put-back, held (PutBack).
  struct Held {
    Fd fd;
    HeldWriteLease lease;
  };

  std::string Join(const std::string& name) const;

  // folder.cpp
  Status OpenRegular(const std::string& name, Fd* fd, struct stat* st);
  Status StillAsRead(int fd, const std::string& name, const FileStamp& stamp, std::string_view old_bytes,
                     bool change_time);
  static Status CheckKind(const std::string& path, const struct stat& st);
  Status CheckWritable(const std::string& name, const struct stat& st, int fd);
  // True when `name` is the very file `st` was taken of.
  bool IsInode(const std::string& name, const struct stat& st);
  // Removes `name` only if it is still the file `st` was taken of, so that
  // whatever someone else put at our temporary name stays.
  void RemoveIfInode(const std::string& name, const struct stat& st);
  bool IsLink(const std::string& name);

  // What stands at `name`, except that a file with no links left is looked
  // at again: it is one a rename is replacing at this very instant, and the
  // next look shows the file that replaces it.
  int LookWhole(const std::string& name, struct stat* st);

  // in_place.cpp
  // The edit of bytes [first, end) written into the file itself; `*done`
  // false when no write lease could be had and nothing was written.
  Status WriteInPlace(const std::string& name, Fd* original, const struct stat& st, const FileStamp& stamp,
                      std::string_view old_bytes, std::string_view bytes, size_t first, size_t end, bool* done);

  // run_lock.cpp
  // The folder of the run locks: its path and an open descriptor, which
  // stays closed where there is no such folder (the run goes unlocked).
  Status OpenRunFolder(std::string* where, Fd* dir);

  // replace.cpp
  Status MakeTemp(const std::string& name, const struct stat& st, const Metadata& kept, std::string_view bytes,
                  Temp* temp);
  Status Swap(const std::string& name, Fd& original, const struct stat& st, const FileStamp& stamp,
              std::string_view old_bytes, const Metadata& kept, const Temp& temp, Lease& lease);
  Status AfterExchange(const Swapped& swapped, Fd& original, const Metadata& kept, Lease& lease,
                       HeldWriteLease& ours);
  Status PutBack(const Swapped& s, const struct stat& swapped_out, Status why, HeldWriteLease& ours,
                 bool original_leased);
  std::unique_ptr<Held> HoldAt(const std::string& name, const struct stat& expected, int replacing = -1);
  void ServeNewest(Held& held, Held* newest, const std::string& name);
  Status ServeWaiter(const Swapped& s, HeldWriteLease& ours);
  // Gives the open waiting on `fd` (under `lease`) `bytes`, lets it go,
  // and waits (up to 100 ms) until it has closed the file: false in
  // *closed if it kept it open longer, true in *written if it wrote into
  // it. `*after` is the file then.
  void Serve(int fd, HeldWriteLease& lease, const std::string& bytes, bool* closed, bool* written,
             struct stat* after);
  Status Settle(const Swapped& s, Status why);
  Status FlushFolder(const std::string& path);

  // recover.cpp
  bool HoldsContent(const std::string& name, const TempInfo& info, struct stat* st);
  Status CheckRemovable(const std::string& leftover);

  Fd fd_;
  Fd run_lock_;  // the base folder's, while this run holds it
  DIR* dir_ = nullptr;
  std::string path_;
  const bool dry_run_;
  std::unique_ptr<Watch> watch_;
  bool watch_to_caller_ = false;
};

}  // namespace platform::posix
