// Listing, looking, reading and the run lock. Names are UTF-8 inside the
// program and UTF-16 here, with the W functions: the A functions would
// squeeze a user folder's name through the system code page and lose what it
// cannot hold.

#include <cwchar>

#include "platform/win32/folder.h"
#include "platform/win32/security.h"

namespace platform::win32 {

Win32Folder::Win32Folder(std::string path, std::wstring wpath, Handle handle, bool dry_run,
                         std::shared_ptr<std::atomic<bool>> posix_rename)
    : path_(std::move(path)), wpath_(std::move(wpath)), handle_(std::move(handle)), dry_run_(dry_run),
      posix_rename_(std::move(posix_rename)) {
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
  *folder = std::make_unique<Win32Folder>(path, wide, std::move(h), dry_run_, posix_rename_);
  return Status::Ok();
}

// Any answer but "file not found" is an error, so that a passing fault is
// never taken for a missing file.
Status Win32Folder::FileExists(const std::string& name) {
  DWORD attributes = sys::GetFileAttributesW((wpath_ + Wide(name)).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD error = ::GetLastError();
    if (IsMissing(error)) return Status::NotFound(Join(name) + ": no such file");
    return Fail(Join(name), "cannot look for the file", error);
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Status::NotFound(Join(name) + " is a folder");
  return Status::Ok();
}

Status Win32Folder::ReadFile(const std::string& name, std::uint64_t max_size, std::string* bytes, ReadState* read) {
  std::string path = Join(name);
  auto kept = std::make_shared<KeptRead>();
  if (Status s = OpenRegular(name, GENERIC_READ, kShareAll, &kept->handle, &kept->info); !s.ok()) return s;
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

// A named semaphore whose name comes from the folder's volume serial and
// file ID, so that every path to the same folder meets the same lock and
// the server sees no file of ours. A semaphore rather than a mutex: a mutex
// belongs to a thread, lets that thread in again and can only be released by
// it, where a run may end on another thread than it began. The system
// removes it when the last handle closes, also after a kill.
Status Win32Folder::Identity(std::uint64_t* device, std::uint64_t* inode) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!sys::GetFileInformationByHandle(handle_.get(), &info)) {
    return Fail(path_, "cannot identify folder", ::GetLastError());
  }
  *device = info.dwVolumeSerialNumber;
  *inode = std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
  return Status::Ok();
}

Status Win32Folder::LockRun() {
  BY_HANDLE_FILE_INFORMATION info;
  if (!sys::GetFileInformationByHandle(handle_.get(), &info)) {
    return Fail(path_, "cannot identify folder", ::GetLastError());
  }
  wchar_t id[64];
  std::swprintf(id, 64, L"utf8listing-sweep-%08lx-%08lx%08lx", info.dwVolumeSerialNumber, info.nFileIndexHigh,
                info.nFileIndexLow);
  // Global reaches other sessions (another administrator on the same
  // server); creating a global object needs a right a plain user may lack.
  Handle lock(sys::CreateSemaphoreW((std::wstring(L"Global\\") + id).c_str()));
  if (!lock.valid() && ::GetLastError() == ERROR_ACCESS_DENIED) {
    lock = Handle(sys::CreateSemaphoreW((std::wstring(L"Local\\") + id).c_str()));
  }
  if (!lock.valid()) return Fail(path_, "cannot take the run lock", ::GetLastError());
  DWORD waited = sys::WaitForLock(lock.get());
  if (waited == WAIT_TIMEOUT) return Status::Error(path_ + ": another sweep is running in this folder");
  if (waited != WAIT_OBJECT_0) return Fail(path_, "cannot take the run lock", ::GetLastError());
  run_lock_ = std::move(lock);
  return Status::Ok();
}

Status Win32Folder::CheckReplaceable(const std::string& name) {
  Handle h;
  Info info;
  if (Status s = OpenRegular(name, GENERIC_READ | READ_CONTROL, kShareAll, &h, &info); !s.ok()) return s;
  SecurityDescriptor sd;
  if (Status s = CheckWritable(Join(name), h.get(), info, &sd); !s.ok()) return s;
  return CheckNoStreams(Join(name), h.get());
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
    if (error == ERROR_SHARING_VIOLATION && !(share & FILE_SHARE_WRITE)) {
      return Fail(path, "is held open for writing by another process", error);
    }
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
