// Listing, looking, reading and the run lock. Names are UTF-8 inside the
// program and UTF-16 here, with the W functions: the A functions would
// squeeze a user folder's name through the system code page and lose what it
// cannot hold.

#include <cwchar>

#include "platform/win32/folder.h"
#include "platform/win32/security.h"

namespace platform::win32 {

Win32Folder::Win32Folder(std::string path, std::wstring wpath, Handle handle, bool dry_run,
                         std::shared_ptr<std::atomic<bool>> posix_rename, std::shared_ptr<std::atomic<bool>> hard_links)
    : path_(std::move(path)), wpath_(std::move(wpath)), handle_(std::move(handle)), dry_run_(dry_run),
      posix_rename_(std::move(posix_rename)), hard_links_(std::move(hard_links)) {
  if (!wpath_.empty() && wpath_.back() != L'\\') wpath_ += L'\\';
}

Win32Folder::~Win32Folder() {
  if (find_ != INVALID_HANDLE_VALUE) sys::FindClose(find_);
  if (run_lock_.valid()) sys::ReleaseSemaphore(run_lock_.get());
}

std::string Win32Folder::Join(const std::string& name) const {
  return path_.empty() || path_.back() == '\\' || path_.back() == '/' ? path_ + name : path_ + "\\" + name;
}

Status Win32Folder::Start() {
  started_ = true;
  find_ = sys::FindFirstFileW((wpath_ + L"*").c_str(), &data_);
  if (find_ == INVALID_HANDLE_VALUE) {
    DWORD error = ::GetLastError();
    ended_ = true;
    if (error == ERROR_FILE_NOT_FOUND) return Status::Ok();
    return Fail(path_, "cannot list folder", error);
  }
  pending_ = true;
  return Status::Ok();
}

Status Win32Folder::Next(std::uint32_t mask, FolderEntry* entry) {
  // A sub-folder starts its listing on the first call.
  if (!started_) {
    if (Status s = Start(); !s.ok()) return s;
  }
  for (;;) {
    if (ended_) return Status::NotFound(path_ + ": no more entries");
    if (!pending_ && !sys::FindNextFileW(find_, &data_)) {
      DWORD error = ::GetLastError();
      ended_ = true;
      if (error == ERROR_NO_MORE_FILES) return Status::NotFound(path_ + ": no more entries");
      return Fail(path_, "listing broke off", error);
    }
    pending_ = false;
    std::uint32_t attributes = data_.dwFileAttributes;
    if ((attributes & ~mask & (kHidden | kSystem | kVolumeLabel | kDirectory)) != 0) continue;
    entry->name = Narrow(data_.cFileName);
    entry->attributes = attributes;
    return Status::Ok();
  }
}

Status Win32Folder::OpenFolder(const std::string& name, std::unique_ptr<Folder>* folder) {
  std::string path = Join(name);
  std::wstring wide = wpath_ + Wide(name);
  Handle h(sys::CreateFileW(wide.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
  if (!h.valid()) return Fail(path, "cannot open folder", ::GetLastError());
  FILE_BASIC_INFO basic;
  if (!sys::GetFileInformationByHandleEx(h.get(), FileBasicInfo, &basic, sizeof basic)) {
    return Fail(path, "cannot open folder", ::GetLastError());
  }
  if (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return Status::Error(path + " is a link or junction, not a folder");
  }
  if (!(basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return Status::Error(path + " is not a folder");
  *folder = std::make_unique<Win32Folder>(path, wide, std::move(h), dry_run_, posix_rename_, hard_links_);
  return Status::Ok();
}

// Any answer but "file not found" is an error, so that a passing fault is
// never taken for a missing file. A missing file is looked for again before
// it counts as none (a save by ReplaceFileW, see LookAgain).
Status Win32Folder::FileExists(const std::string& name) {
  if (dry_restores_.count(name)) return Status::Ok();
  for (size_t look = 0;; ++look) {
    DWORD attributes = sys::GetFileAttributesW((wpath_ + Wide(name)).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      DWORD error = ::GetLastError();
      if (!IsMissing(error)) return Fail(Join(name), "cannot look for the file", error);
      if (look < kSaveWaits.size()) {
        sys::Sleep(kSaveWaits[look]);
        continue;
      }
      return Status::NotFound(Join(name) + ": no such file");
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Status::NotFound(Join(name) + " is a folder");
    return Status::Ok();
  }
}

Win32Folder::Seen Win32Folder::Look(const std::string& name) {
  DWORD attributes = sys::GetFileAttributesW((wpath_ + Wide(name)).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return IsMissing(::GetLastError()) ? Seen::kMissing : Seen::kFile;
  return attributes & FILE_ATTRIBUTE_DIRECTORY ? Seen::kFolder : Seen::kFile;
}

Win32Folder::Seen Win32Folder::LookAgain(const std::string& name, const std::vector<DWORD>& waits) {
  for (DWORD ms : waits) {
    sys::Sleep(ms);
    if (Seen seen = Look(name); seen != Seen::kMissing) return seen;
  }
  return Seen::kMissing;
}

std::string Win32Folder::Source(const std::string& name) const {
  auto found = dry_restores_.find(name);
  return found == dry_restores_.end() ? name : found->second;
}

// One that shares no writing is held open for writing (or shares nothing
// at all, which the first open tells).
std::string Win32Folder::WhoHasItOpen(const std::wstring& target) {
  Handle any(sys::CreateFileW(target.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT));
  if (!any.valid()) return "another process has the file open";
  any.Reset();
  Handle readers(sys::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT));
  if (!readers.valid() && ::GetLastError() == ERROR_SHARING_VIOLATION) {
    return "is held open for writing by another process";
  }
  return "another process has the file open";
}

Status Win32Folder::ReadFile(const std::string& name, std::uint64_t max_size, std::string* bytes, ReadState* read) {
  std::string path = Join(name);
  auto kept = std::make_shared<KeptRead>();
  Status opened = OpenRegular(Source(name), GENERIC_READ, kShareAll, &kept->handle, &kept->info);
  // Seen a moment ago and gone now: a server's save may be under way.
  for (DWORD ms : kVanishedWaits) {
    if (opened.code() != Status::Code::kNotFound) break;
    sys::Sleep(ms);
    opened = OpenRegular(Source(name), GENERIC_READ, kShareAll, &kept->handle, &kept->info);
  }
  if (opened.code() == Status::Code::kNotFound) {
    return Status::NotFound(path + ": no such file: it vanished while being read and did not come back "
                                   "(being saved by another process?)");
  }
  if (!opened.ok()) return opened;
  const Info& info = kept->info;
  if (StampOf(info).size > max_size) {
    return Status::Error(path + " is larger than " + std::to_string(max_size) + " bytes");
  }
  bool too_large = false;
  if (!ReadAll(kept->handle.get(), StampOf(info).size, max_size, bytes, &too_large)) {
    if (too_large) return Status::Error(path + " is larger than " + std::to_string(max_size) + " bytes");
    return Fail(path, "cannot read", ::GetLastError());
  }
  // Taken before the read: a write during it shows as a changed stamp.
  read->stamp = StampOf(info);
  // Kept for a replace that follows: it gives the security, attributes and
  // streams without a second open. Sharing everything, it stands in nobody's
  // way; a replace closes it before its rename.
  kept->name = name;
  read->kept = std::move(kept);
  return Status::Ok();
}

Status Win32Folder::Identity(std::uint64_t* device, std::uint64_t* inode) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!sys::GetFileInformationByHandle(handle_.get(), &info)) {
    return Fail(path_, "cannot identify folder", ::GetLastError());
  }
  *device = info.dwVolumeSerialNumber;
  *inode = std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
  return Status::Ok();
}

// A named semaphore whose name comes from the folder's volume serial and
// file ID, so that every path to the same folder meets the same lock and
// the server sees no file of ours. A semaphore rather than a mutex: a mutex
// belongs to a thread, lets that thread in again and can only be released by
// it, where a run may end on another thread than it began. The system
// removes it when the last handle closes, also after a kill. Only
// administrators and the running user may open it; one that some other
// owner made is not taken for a sweep.
Status Win32Folder::LockRun() {
  BY_HANDLE_FILE_INFORMATION info;
  if (!sys::GetFileInformationByHandle(handle_.get(), &info)) {
    return Fail(path_, "cannot identify folder", ::GetLastError());
  }
  wchar_t id[64];
  std::swprintf(id, 64, L"utf8listing-sweep-%08lx-%08lx%08lx", info.dwVolumeSerialNumber, info.nFileIndexHigh,
                info.nFileIndexLow);
  LockSecurity security;
  if (!security.ok()) return Status::Error(path_ + ": cannot take the run lock: the running user is not known");
  // Global reaches other sessions (another administrator on the same
  // server); creating a global object needs a right a plain user may lack.
  std::wstring name = std::wstring(L"Global\\") + id;
  Handle lock(sys::CreateSemaphoreW(name.c_str(), security.attributes()));
  if (!lock.valid() && ::GetLastError() == ERROR_ACCESS_DENIED) {
    // Denied: either it exists and its owner keeps us out, or we may not
    // make global names at all.
    Handle existing(sys::OpenSemaphoreW(name.c_str()));
    if (existing.valid() || ::GetLastError() == ERROR_ACCESS_DENIED) {
      return Status::Error(path_ + ": cannot take the run lock: " + Narrow(name) +
                           " exists and does not let this user in: another user's sweep, or else a program holding "
                           "the name");
    }
    name = std::wstring(L"Local\\") + id;
    lock = Handle(sys::CreateSemaphoreW(name.c_str(), security.attributes()));
  }
  if (!lock.valid()) return Fail(path_, "cannot take the run lock", ::GetLastError());
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    std::string owner;
    if (!security.OwnedByUs(lock.get(), &owner)) {
      return Status::Error(path_ + ": cannot take the run lock: " + Narrow(name) + " belongs to " + owner +
                           ", not to this user or the administrators: another user's sweep, or else a program "
                           "holding the name");
    }
  }
  DWORD waited = sys::WaitForLock(lock.get());
  if (waited == WAIT_TIMEOUT) return Status::Error(path_ + ": another sweep is running in this folder");
  if (waited != WAIT_OBJECT_0) return Fail(path_, "cannot take the run lock", ::GetLastError());
  run_lock_ = std::move(lock);
  return Status::Ok();
}

Status Win32Folder::CheckReplaceable(const std::string& name, std::string_view, std::string_view) {
  Handle h;
  Info info;
  std::string source = Source(name);
  if (Status s = OpenRegular(source, GENERIC_READ | READ_CONTROL, kShareAll, &h, &info); !s.ok()) return s;
  SecurityDescriptor sd;
  if (Status s = CheckWritable(Join(source), h.get(), info, &sd); !s.ok()) return s;
  return CheckNoStreams(Join(source), h.get());
}

// With `\\?\` names there are no device names, so a plain file is any that
// is neither a folder nor a reparse point.
Status Win32Folder::OpenRegular(const std::string& name, DWORD access, DWORD share, Handle* h, Info* info) {
  std::string path = Join(name);
  std::wstring wide = wpath_ + Wide(name);
  for (int attempt = 0;; ++attempt) {
    *h = Handle(sys::CreateFileW(wide.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT));
    if (h->valid()) break;
    DWORD error = ::GetLastError();
    if (IsMissing(error)) return Status::NotFound(path + ": no such file");
    if (WaitOutSharing(attempt)) continue;
    if (error == ERROR_SHARING_VIOLATION) return Fail(path, WhoHasItOpen(wide), error);
    return Fail(path, "cannot open", error);
  }
  if (!Query(h->get(), info)) return Fail(path, "cannot read", ::GetLastError());
  if (info->basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return Status::Error(path + " is a link");
  if (info->standard.Directory) return Status::Error(path + " is not a regular file");
  if (info->standard.NumberOfLinks > 1) {
    return Status::Error(path + " has " + std::to_string(info->standard.NumberOfLinks) + " hard links");
  }
  return Status::Ok();
}

}  // namespace platform::win32
