// Windows side of the platform seam. Names are UTF-8 inside the program and
// UTF-16 here, with the W functions: the A functions would squeeze a user
// folder's name through the system code page and lose what it cannot hold.
//
// Every path handed to the system is a full `\\?\` path (`\\?\UNC\` for a
// share): without it Windows drops a trailing dot or space from each name
// and takes CON, NUL and the like for devices, so that `eve.` would be
// checked as `eve`; it also lifts the 260-character limit.
//
// Nothing here holds state shared between folders except what is set up
// once and only read afterwards, so different user folders may be handled
// on different threads at the same time.

#include <windows.h>
#include <aclapi.h>
#include <winternl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/fault_hook.h"
#include "platform/platform.h"

// Lists a folder through a handle already open, without opening it again.
extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, PVOID apc, PVOID apc_context,
                                               PIO_STATUS_BLOCK io, PVOID buffer, ULONG length,
                                               FILE_INFORMATION_CLASS type, BOOLEAN single, PUNICODE_STRING mask,
                                               BOOLEAN restart);

namespace platform {
namespace {

// True when the step may go on; otherwise the last error is the injected one.
// Every system call that can fail asks first, so tests can break each one and
// the benchmark can count them.
bool Allowed(std::string_view step) {
  if (int e = InjectedFault(step)) {
    ::SetLastError(static_cast<DWORD>(e));
    return false;
  }
  return true;
}

std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// The system's own text for `error`, in the language the system picks
// (language 0): asking for English gives nothing on a server installed
// without English messages.
std::string Reason(DWORD error) {
  wchar_t* text = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message(text ? text : L"", n);
  if (text) ::LocalFree(text);
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L'.' ||
                              message.back() == L' ' || message.back() == L'\x3002')) {
    message.pop_back();
  }
  return (message.empty() ? std::string("error") : Narrow(message)) + " (" + std::to_string(error) + ")";
}

Status Fail(const std::string& path, std::string_view what, DWORD error) {
  return Status::Error(path + ": " + std::string(what) + ": " + Reason(error));
}

// Only "file not found" means there is no file. "Path not found" means a
// folder on the way is gone, which is an error to report, not a PASS.
bool IsMissing(DWORD error) { return error == ERROR_FILE_NOT_FOUND; }

class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, INVALID_HANDLE_VALUE)) {}
  Handle& operator=(Handle&& other) noexcept {
    Reset();
    h_ = std::exchange(other.h_, INVALID_HANDLE_VALUE);
    return *this;
  }
  ~Handle() { Reset(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  void Reset() {
    if (valid()) ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Antivirus scanners, indexers and backup agents open files for a moment
// without sharing; such a sharing violation is waited out this many times,
// 10, 20, 40 and 80 ms apart, before the folder is given up.
constexpr int kSharingAttempts = 5;

bool WaitOutSharing(int attempt) {
  if (::GetLastError() != ERROR_SHARING_VIOLATION || attempt + 1 >= kSharingAttempts) return false;
  ::Sleep(10u << attempt);
  return true;
}

// `\\?\` form of a full path, so that no name on it is altered. "." and ".."
// are resolved here rather than by GetFullPathNameW, which would also drop a
// trailing dot or blank from every name on the way (`Inb.` would become its
// sibling `Inb`).
std::wstring LongPath(const std::wstring& path) {
  if (path.rfind(L"\\\\?\\", 0) == 0 || path.rfind(L"\\\\.\\", 0) == 0) return path;
  std::wstring p = path;
  std::replace(p.begin(), p.end(), L'/', L'\\');
  auto absolute = [](const std::wstring& q) {
    return q.rfind(L"\\\\", 0) == 0 || (q.size() >= 3 && q[1] == L':' && q[2] == L'\\');
  };
  if (!absolute(p)) {
    // Relative to the current folder, or to its drive ("\x" or "C:x"): only
    // the current folder's own part is taken from the system.
    DWORD n = ::GetCurrentDirectoryW(0, nullptr);
    std::wstring cwd(n, L'\0');
    cwd.resize(::GetCurrentDirectoryW(n, cwd.data()));
    if (p.size() >= 2 && p[1] == L':') {
      if (cwd.size() < 2 || ::towupper(cwd[0]) != ::towupper(p[0]) || cwd[1] != L':') {
        return path;  // another drive's current folder: rare enough to leave alone
      }
      p = cwd + L"\\" + p.substr(2);
    } else if (!p.empty() && p[0] == L'\\') {
      p = cwd.substr(0, cwd.rfind(L"\\\\", 0) == 0 ? cwd.find(L'\\', cwd.find(L'\\', 2) + 1) : 2) + p;
    } else {
      p = cwd + L"\\" + p;
    }
    std::replace(p.begin(), p.end(), L'/', L'\\');
    if (!absolute(p)) return path;
  }
  std::wstring root;
  size_t at;
  if (p.rfind(L"\\\\", 0) == 0) {
    size_t server_end = p.find(L'\\', 2);
    size_t share_end = server_end == std::wstring::npos ? std::wstring::npos : p.find(L'\\', server_end + 1);
    if (share_end == std::wstring::npos) share_end = p.size();
    root = L"\\\\?\\UNC\\" + p.substr(2, share_end - 2);
    at = share_end;
  } else {
    root = L"\\\\?\\" + p.substr(0, 2);
    at = 2;
  }
  std::vector<std::wstring> names;
  for (size_t next; at < p.size(); at = next) {
    next = p.find(L'\\', at + 1);
    if (next == std::wstring::npos) next = p.size();
    std::wstring name = p.substr(at + 1, next - at - 1);
    if (name.empty() || name == L".") continue;
    if (name == L"..") {
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(std::move(name));
  }
  std::wstring full = root;
  for (const std::wstring& name : names) full += L"\\" + name;
  if (names.empty() || p.back() == L'\\') full += L"\\";
  return full;
}

// What one open file is, from three cheap queries. GetFileInformationByHandle
// would give the same in one call but asks the volume for its serial each
// time, which costs far more than the three together.
struct Info {
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  FILE_INTERNAL_INFORMATION internal{};
};

bool Query(HANDLE h, Info* info) {
  if (!Allowed("GetFileInformationByHandleEx") ||
      !::GetFileInformationByHandleEx(h, FileBasicInfo, &info->basic, sizeof info->basic)) {
    return false;
  }
  if (!Allowed("GetFileInformationByHandleEx") ||
      !::GetFileInformationByHandleEx(h, FileStandardInfo, &info->standard, sizeof info->standard)) {
    return false;
  }
  if (!Allowed("NtQueryInformationFile")) return false;
  IO_STATUS_BLOCK io{};
  NTSTATUS status = ::NtQueryInformationFile(h, &io, &info->internal, sizeof info->internal,
                                             static_cast<FILE_INFORMATION_CLASS>(6 /* FileInternalInformation */));
  if (status < 0) {
    ::SetLastError(::RtlNtStatusToDosError(status));
    return false;
  }
  return true;
}

// The change time moves with every write and every change of attributes or
// security, so it is the stricter "did it change" (FAT keeps none: the write
// time then). All files compared share one folder and so one volume.
FileStamp StampOf(const Info& info) {
  FileStamp s;
  s.inode = static_cast<std::uint64_t>(info.internal.IndexNumber.QuadPart);
  s.size = static_cast<std::uint64_t>(info.standard.EndOfFile.QuadPart);
  LONGLONG time = info.basic.ChangeTime.QuadPart ? info.basic.ChangeTime.QuadPart : info.basic.LastWriteTime.QuadPart;
  s.modified_ns = static_cast<std::int64_t>(time) * 100;
  return s;
}

// Reads to the end; `expected` is the size the file had when opened, so that
// one read usually does it (a short read is the end of a disk file).
bool ReadAll(HANDLE h, std::uint64_t expected, std::uint64_t max_size, std::string* bytes, bool* too_large) {
  bytes->clear();
  *too_large = false;
  std::uint64_t want = std::min<std::uint64_t>(expected, max_size) + 1;
  for (;;) {
    size_t at = bytes->size();
    DWORD ask = static_cast<DWORD>(std::min<std::uint64_t>(want, 1 << 24));
    bytes->resize(at + ask);
    DWORD n = 0;
    if (!Allowed("ReadFile") || !::ReadFile(h, bytes->data() + at, ask, &n, nullptr)) return false;
    bytes->resize(at + n);
    if (bytes->size() > max_size) {
      *too_large = true;
      return false;
    }
    if (n < ask) return true;
    want = 65536;
  }
}

// Our temporary files: `<name>.tmp-<process id>-<tick>-<counter>`. Earlier
// versions also left `<that>.old`, the original moved aside by ReplaceFileW.
std::wstring TempSuffix() {
  static std::atomic<unsigned> counter{0};
  return L".tmp-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(::GetTickCount()) + L"-" +
         std::to_wstring(counter++);
}

// For `rest` after "<name>.tmp-": the process id if it is one of our names,
// with `*backup` telling a moved-aside original from a temporary file.
bool ParseLeftover(std::wstring_view rest, DWORD* pid, bool* backup) {
  *backup = rest.size() > 4 && rest.substr(rest.size() - 4) == L".old";
  if (*backup) rest.remove_suffix(4);
  int fields = 0;
  unsigned long long first = 0;
  size_t i = 0;
  while (fields < 3) {
    size_t start = i;
    unsigned long long value = 0;
    while (i < rest.size() && rest[i] >= L'0' && rest[i] <= L'9' && i - start < 12) {
      value = value * 10 + static_cast<unsigned>(rest[i] - L'0');
      ++i;
    }
    if (i == start) return false;
    if (fields == 0) first = value;
    ++fields;
    if (fields < 3) {
      if (i >= rest.size() || rest[i] != L'-') return false;
      ++i;
    }
  }
  if (i != rest.size() || first > 0xFFFFFFFFull) return false;
  *pid = static_cast<DWORD>(first);
  return true;
}

// True when the process that made a file at `made` is gone: no process has
// its id, the one that has it has ended (its object outlives it while
// anyone holds a handle), or it started after the file was made.
bool ProcessGone(DWORD pid, const FILETIME& made) {
  if (!Allowed("OpenProcess")) return false;
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid));
  if (!process.valid()) return ::GetLastError() == ERROR_INVALID_PARAMETER;
  if (::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) return true;
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) return false;
  return ::CompareFileTime(&created, &made) > 0;
}

// What the rights check needs, set up once: a token to check against, and
// the restore privilege, without which an administrator cannot give a new
// file the owner of the one it replaces (the server's files often belong to
// the service account). Both only read afterwards, by any thread.
HANDLE CheckToken() {
  static HANDLE token = [] {
    HANDLE process = nullptr, copy = nullptr;
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ADJUST_PRIVILEGES,
                           &process)) {
      TOKEN_PRIVILEGES privileges{};
      privileges.PrivilegeCount = 1;
      privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
      if (::LookupPrivilegeValueW(nullptr, SE_RESTORE_NAME, &privileges.Privileges[0].Luid)) {
        ::AdjustTokenPrivileges(process, FALSE, &privileges, 0, nullptr, nullptr);
      }
      if (!::DuplicateToken(process, SecurityIdentification, &copy)) copy = nullptr;
      ::CloseHandle(process);
    }
    return copy;
  }();
  return token;
}

class SecurityDescriptor {
 public:
  SecurityDescriptor() = default;
  SecurityDescriptor(const SecurityDescriptor&) = delete;
  SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;
  ~SecurityDescriptor() {
    if (sd_) ::LocalFree(sd_);
  }
  PSECURITY_DESCRIPTOR* out() { return &sd_; }
  PSECURITY_DESCRIPTOR get() const { return sd_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
};

class Win32Folder final : public Folder {
 public:
  // `handle` keeps the folder from being renamed or replaced while we work
  // in it: it is opened without delete sharing. `wpath` is its `\\?\` path.
  // A dry run's folders, and the sub-folders they open, change nothing.
  void MakeDryRun(bool dry_run) { dry_run_ = dry_run; }

  Win32Folder(std::string path, std::wstring wpath, Handle handle)
      : path_(std::move(path)), wpath_(std::move(wpath)), handle_(std::move(handle)) {
    if (!wpath_.empty() && wpath_.back() != L'\\') wpath_ += L'\\';
  }
  ~Win32Folder() override {
    if (find_ != INVALID_HANDLE_VALUE) ::FindClose(find_);
    if (run_lock_.valid()) ::ReleaseSemaphore(run_lock_.get(), 1, nullptr);
  }

  const std::string& path() const override { return path_; }

  // Starts the listing; the first entry waits in `data_`.
  Status Start() {
    started_ = true;
    if (!Allowed("FindFirstFileW")) return Fail(path_, "cannot list folder", ::GetLastError());
    find_ = ::FindFirstFileExW((wpath_ + L"*").c_str(), FindExInfoBasic, &data_, FindExSearchNameMatch, nullptr,
                               FIND_FIRST_EX_LARGE_FETCH);
    if (find_ == INVALID_HANDLE_VALUE) {
      DWORD error = ::GetLastError();
      if (error == ERROR_FILE_NOT_FOUND) {
        ended_ = true;
        return Status::Ok();
      }
      ended_ = true;
      return Fail(path_, "cannot list folder", error);
    }
    pending_ = true;
    return Status::Ok();
  }

  Status Next(std::uint32_t mask, FolderEntry* entry) override {
    // A sub-folder starts its listing on the first call.
    if (!started_) {
      if (Status s = Start(); !s.ok()) return s;
    }
    for (;;) {
      if (ended_) return Status::NotFound(path_ + ": no more entries");
      if (!pending_) {
        if (!Allowed("FindNextFileW") || !::FindNextFileW(find_, &data_)) {
          DWORD error = ::GetLastError();
          ended_ = true;
          if (error == ERROR_NO_MORE_FILES) return Status::NotFound(path_ + ": no more entries");
          return Fail(path_, "listing broke off", error);
        }
      }
      pending_ = false;
      std::uint32_t attributes = data_.dwFileAttributes;
      if ((attributes & ~mask & (kHidden | kSystem | kVolumeLabel | kDirectory)) != 0) continue;
      entry->name = Narrow(data_.cFileName);
      entry->attributes = attributes;
      return Status::Ok();
    }
  }

  Status OpenFolder(const std::string& name, std::unique_ptr<Folder>* folder) override {
    std::string path = Join(name);
    std::wstring wide = wpath_ + Wide(name);
    if (!Allowed("CreateFileW")) return Fail(path, "cannot open folder", ::GetLastError());
    Handle h(::CreateFileW(wide.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return Fail(path, "cannot open folder", ::GetLastError());
    FILE_BASIC_INFO basic;
    if (!Allowed("GetFileInformationByHandleEx") ||
        !::GetFileInformationByHandleEx(h.get(), FileBasicInfo, &basic, sizeof basic)) {
      return Fail(path, "cannot open folder", ::GetLastError());
    }
    if (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      return Status::Error(path + " is a link or junction, not a folder");
    }
    if (!(basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return Status::Error(path + " is not a folder");
    auto opened = std::make_unique<Win32Folder>(path, wide, std::move(h));
    opened->posix_rename_ = posix_rename_;
    opened->dry_run_ = dry_run_;
    *folder = std::move(opened);
    return Status::Ok();
  }

  // Any answer but "file not found" counts as a file, so that the read
  // that follows reports the real reason instead of a false PASS. Right
  // after Recover the answer comes from its listing.
  bool FileExists(const std::string& name) override {
    if (listed_ && listed_name_ == name) {
      listed_ = false;
      return listed_exists_;
    }
    if (!Allowed("GetFileAttributesW")) return true;
    DWORD attributes = ::GetFileAttributesW((wpath_ + Wide(name)).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return !IsMissing(::GetLastError());
    return !(attributes & FILE_ATTRIBUTE_DIRECTORY);
  }

  Status ReadFile(const std::string& name, std::uint64_t max_size, std::string* bytes, FileStamp* stamp) override {
    std::string path = Join(name);
    Handle h;
    Info info;
    if (Status s = OpenRegular(name, GENERIC_READ, kShareAll, &h, &info); !s.ok()) return s;
    if (StampOf(info).size > max_size) {
      return Status::Error(path + " is larger than " + std::to_string(max_size) + " bytes");
    }
    bool too_large = false;
    if (!ReadAll(h.get(), StampOf(info).size, max_size, bytes, &too_large)) {
      if (too_large) return Status::Error(path + " is larger than " + std::to_string(max_size) + " bytes");
      return Fail(path, "cannot read", ::GetLastError());
    }
    // Taken before the read: a write during it shows as a changed stamp.
    *stamp = StampOf(info);
    // Kept for a replace that follows: it gives the security, attributes
    // and streams without a second open. Sharing everything, it stands in
    // nobody's way; a replace closes it before its rename.
    kept_name_ = name;
    kept_ = std::move(h);
    kept_info_ = info;
    return Status::Ok();
  }

  // A named semaphore whose name comes from the folder's volume serial and
  // file ID, so that every path to the same folder meets the same lock and
  // the server sees no file of ours. A semaphore rather than a mutex: a
  // mutex belongs to a thread, lets that thread in again and can only be
  // released by it, where a run may end on another thread than it began.
  // The system removes it when the last handle closes, also after a kill.
  Status LockRun() override {
    BY_HANDLE_FILE_INFORMATION info;
    if (!Allowed("GetFileInformationByHandle(run lock)") || !::GetFileInformationByHandle(handle_.get(), &info)) {
      return Fail(path_, "cannot identify folder", ::GetLastError());
    }
    wchar_t id[64];
    std::swprintf(id, 64, L"utf8listing-sweep-%08lx-%08lx%08lx", info.dwVolumeSerialNumber, info.nFileIndexHigh,
                  info.nFileIndexLow);
    // Global reaches other sessions (another administrator on the same
    // server); creating a global object needs a right a plain user may lack.
    if (!Allowed("CreateSemaphoreW(run lock)")) return Fail(path_, "cannot take the run lock", ::GetLastError());
    Handle lock(::CreateSemaphoreW(nullptr, 1, 1, (std::wstring(L"Global\\") + id).c_str()));
    if (!lock.valid() && ::GetLastError() == ERROR_ACCESS_DENIED) {
      lock = Handle(::CreateSemaphoreW(nullptr, 1, 1, (std::wstring(L"Local\\") + id).c_str()));
    }
    if (!lock.valid()) return Fail(path_, "cannot take the run lock", ::GetLastError());
    DWORD waited = ::WaitForSingleObject(lock.get(), 0);
    if (waited == WAIT_TIMEOUT) return Status::Error(path_ + ": another sweep is running in this folder");
    if (waited != WAIT_OBJECT_0) return Fail(path_, "cannot take the run lock", ::GetLastError());
    run_lock_ = std::move(lock);
    return Status::Ok();
  }

  // One listing of `name*` finds our leftovers and, for FileExists,
  // whether `name` itself is there.
  Status Recover(const std::string& name, std::vector<std::string>* done) override {
    std::wstring wname = Wide(name);
    std::wstring prefix = wname + L".tmp-";
    struct Leftover {
      std::wstring name;
      bool backup;
      DWORD attributes;
    };
    std::vector<Leftover> stale;
    bool exists = false;
    // Through the folder handle we hold: no second open of the folder. The
    // mask holds for this handle's whole life, and Recover lists once.
    std::wstring mask = wname + L"*";
    UNICODE_STRING umask{static_cast<USHORT>(mask.size() * sizeof(wchar_t)),
                         static_cast<USHORT>(mask.size() * sizeof(wchar_t)), mask.data()};
    alignas(8) char buffer[16384];
    for (bool first = true;; first = false) {
      if (!Allowed("NtQueryDirectoryFile")) return Fail(path_, "cannot list folder", ::GetLastError());
      IO_STATUS_BLOCK io{};
      NTSTATUS status = ::NtQueryDirectoryFile(handle_.get(), nullptr, nullptr, nullptr, &io, buffer, sizeof buffer,
                                               static_cast<FILE_INFORMATION_CLASS>(1 /* FileDirectoryInformation */),
                                               FALSE, first ? &umask : nullptr, first);
      constexpr NTSTATUS kNoMoreFiles = static_cast<NTSTATUS>(0x80000006L);
      constexpr NTSTATUS kNoSuchFile = static_cast<NTSTATUS>(0xC000000FL);
      if (status == kNoMoreFiles || status == kNoSuchFile) break;
      if (status < 0) return Fail(path_, "cannot list folder", ::RtlNtStatusToDosError(status));
      for (size_t at = 0;;) {
        auto* entry = reinterpret_cast<FILE_DIRECTORY_INFORMATION*>(buffer + at);
        std::wstring_view found(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
        bool directory = entry->FileAttributes & FILE_ATTRIBUTE_DIRECTORY;
        // Names are matched as the file system matches them: `UserInfo.txt`
        // is the settings file too.
        if (::CompareStringOrdinal(found.data(), static_cast<int>(found.size()), wname.data(),
                                   static_cast<int>(wname.size()), TRUE) == CSTR_EQUAL) {
          exists = !directory;
        }
        DWORD pid;
        bool backup;
        FILETIME made{static_cast<DWORD>(entry->CreationTime.LowPart),
                      static_cast<DWORD>(entry->CreationTime.HighPart)};
        if (found.rfind(prefix, 0) == 0 && !directory && ParseLeftover(found.substr(prefix.size()), &pid, &backup) &&
            ProcessGone(pid, made)) {
          stale.push_back({std::wstring(found), backup, static_cast<DWORD>(entry->FileAttributes)});
        }
        if (entry->NextEntryOffset == 0) break;
        at += entry->NextEntryOffset;
      }
    }
    for (const Leftover& left : stale) {
      std::string shown = Join(Narrow(left.name));
      std::wstring full = wpath_ + left.name;
      if (dry_run_ && !left.backup) {
        // What would keep the real run from removing it fails the dry run too.
        if (left.attributes & FILE_ATTRIBUTE_READONLY) {
          return Fail(shown, "cannot remove a temporary file left by an interrupted run", ERROR_ACCESS_DENIED);
        }
        Handle probe(::CreateFileW(full.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!probe.valid()) {
          return Fail(shown, "cannot remove a temporary file left by an interrupted run", ::GetLastError());
        }
      }
      if (dry_run_) {
        done->push_back("Would " + std::string(left.backup && !exists ? "restore " + Join(name) + " from " : "remove ") +
                        shown + ", left by an interrupted run (dry run: nothing done).");
        continue;
      }
      if (!left.backup) {
        if (!Allowed("DeleteFileW") || !::DeleteFileW(full.c_str())) {
          return Fail(shown, "cannot remove a temporary file left by an interrupted run", ::GetLastError());
        }
        done->push_back("Removed " + shown + ", a temporary file left by an interrupted run.");
      } else if (!exists) {
        // Without replacing: if anything took the name meanwhile, it stays.
        if (!Allowed("MoveFileExW") || !::MoveFileExW(full.c_str(), (wpath_ + wname).c_str(), MOVEFILE_WRITE_THROUGH)) {
          return Fail(shown, "cannot restore " + Join(name) + " from this backup; the backup is kept",
                      ::GetLastError());
        }
        exists = true;
        done->push_back("Restored " + Join(name) + " from " + shown + ", the backup an interrupted run left.");
      } else {
        // The file there may be a default the server wrote in place of the
        // missing original, and this the user's real settings: never ours
        // to throw away.
        done->push_back("Kept " + shown + ", the backup an interrupted run left, beside the existing " + Join(name) +
                        ": compare them by hand.");
      }
    }
    listed_ = true;
    listed_name_ = name;
    listed_exists_ = exists;
    return Status::Ok();
  }

  Status CheckReplaceable(const std::string& name) override {
    Handle h;
    Info info;
    if (Status s = OpenRegular(name, GENERIC_READ | READ_CONTROL, kShareAll, &h, &info); !s.ok()) return s;
    SecurityDescriptor sd;
    if (Status s = CheckWritable(name, h.get(), info, &sd); !s.ok()) return s;
    return CheckNoStreams(Join(name), h.get());
  }

  // One rename that replaces the name: at every instant the name holds the
  // old content or the new, and a kill leaves at most our temporary file,
  // which the next run removes. ReplaceFileW was weighed and dropped: it
  // moves the original aside and the new file in, two renames with an
  // instant in which the name is missing (a server that recreates a missing
  // file then replaces the user's settings with its defaults, and a kill
  // there leaves only the backup), and when its second step fails it leaves
  // the put-back to us. What ReplaceFileW kept for us is done by hand: the
  // temporary file is created with the original's owner, group and DACL,
  // and given its attributes and creation time. A file with named streams is
  // refused, since a rename would drop them.
  Status ReplaceFile(const std::string& name, const FileStamp& stamp, std::string_view old_bytes,
                     std::string_view bytes) override {
    std::string path = Join(name);
    std::wstring target = wpath_ + Wide(name);
    // The handle of the read that `stamp` comes from, if it is still at hand;
    // whatever changed since is seen by the last look below.
    Handle original = std::move(kept_);
    Info info = kept_info_;
    if (!original.valid() || kept_name_ != name || StampOf(info) != stamp) {
      if (Status s = OpenRegular(name, GENERIC_READ, kShareAll, &original, &info); !s.ok()) return s;
      if (StampOf(info) != stamp) return Status::Changed(path + " changed while being edited");
    }
    SecurityDescriptor sd;
    if (Status s = CheckWritable(name, original.get(), info, &sd); !s.ok()) return s;
    if (Status s = CheckNoStreams(path, original.get()); !s.ok()) return s;
    original.Reset();

    std::wstring temp = target + TempSuffix();
    std::string shown_temp = path + Narrow(temp.substr(target.size()));
    SECURITY_ATTRIBUTES security{sizeof security, sd.get(), FALSE};
    if (!Allowed("CreateFileW")) return Fail(path, "cannot create temporary file", ::GetLastError());
    Handle out(::CreateFileW(temp.c_str(), GENERIC_WRITE | DELETE, 0, &security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                             nullptr));
    if (!out.valid()) {
      DWORD error = ::GetLastError();
      if (error == ERROR_INVALID_OWNER) return Fail(path, "cannot give the new file the owner of the old", error);
      return Fail(path, "cannot create temporary file", error);
    }
    auto abandon = [&](Status failure) {
      if (!Discard(&out, temp)) {
        return Status(Status::Error(failure.message() + "; the temporary file " + shown_temp + " is left behind"));
      }
      return failure;
    };
    for (std::string_view rest = bytes; !rest.empty();) {
      DWORD n = 0;
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(rest.size(), 1 << 20));
      if (!Allowed("WriteFile") || !::WriteFile(out.get(), rest.data(), chunk, &n, nullptr)) {
        return abandon(Fail(path, "cannot write temporary file", ::GetLastError()));
      }
      rest.remove_prefix(n);
    }
    // Every attribute exactly as it was, the archive bit too, and the
    // creation time; the write time is now's, as the content is new.
    FILE_BASIC_INFO basic{};
    basic.CreationTime = info.basic.CreationTime;
    basic.FileAttributes = info.basic.FileAttributes ? info.basic.FileAttributes : FILE_ATTRIBUTE_NORMAL;
    if (!Allowed("SetFileInformationByHandle(FileBasicInfo)") ||
        !::SetFileInformationByHandle(out.get(), FileBasicInfo, &basic, sizeof basic)) {
      return abandon(Fail(path, "cannot keep the file's attributes", ::GetLastError()));
    }
    if (!Allowed("FlushFileBuffers") || !::FlushFileBuffers(out.get())) {
      return abandon(Fail(path, "cannot flush temporary file", ::GetLastError()));
    }

    for (int attempt = 0;; ++attempt) {
      // The last look, by name, after the flush: a server that wrote or
      // replaced the file meanwhile is seen here. This handle shares no
      // writing: it cannot open while another process holds the file open
      // for writing (whose later writes would go to the file we swap out),
      // and no one can open the file to write while it is held, which is
      // only from here to the rename.
      Handle look;
      Info now;
      if (Status s = OpenRegular(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, &look, &now); !s.ok()) {
        if (s.code() == Status::Code::kNotFound) return abandon(Status::Changed(path + ": vanished while being edited"));
        return abandon(s);
      }
      std::string current;
      bool too_large = false;
      if (!ReadAll(look.get(), now.standard.EndOfFile.QuadPart, old_bytes.size(), &current, &too_large) &&
          !too_large) {
        return abandon(Fail(path, "cannot read", ::GetLastError()));
      }
      if (too_large || current != old_bytes || StampOf(now) != stamp || now.standard.DeletePending) {
        return abandon(Status::Changed(path + " changed while being edited"));
      }
      DWORD error = Rename(out.get(), target, &look);
      if (error == ERROR_SUCCESS) break;
      look.Reset();
      // Someone else had the file open at the rename: wait a little and
      // look again.
      if ((error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED) && attempt + 1 < kSharingAttempts) {
        ::Sleep(10u << attempt);
        continue;
      }
      return abandon(Fail(path, "cannot replace file", error & ~kFinal));
    }
    // The rename is on disk too before the OK: flushing the renamed file
    // commits the volume's log up to and with the rename. Not through `out`,
    // which shares nothing and holds delete access: while it is open the
    // server could not even read its file. A handle that shares everything
    // and asks only for what the flush needs stands in no one's way.
    out.Reset();
    Handle flush(::CreateFileW(target.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!Allowed("FlushFileBuffers") || !flush.valid() || !::FlushFileBuffers(flush.get())) {
      return Fail(path, "the new content is in place, but flushing it after the swap failed", ::GetLastError());
    }
    return Status::Ok();
  }

 private:
  std::string Join(const std::string& name) const {
    return path_.empty() || path_.back() == '\\' || path_.back() == '/' ? path_ + name : path_ + "\\" + name;
  }

  // Opens `name` without following a link, retrying a passing sharing
  // violation, and only if it is a plain file with a single link. With
  // `\\?\` names there are no device names, so a plain file is any that is
  // neither a folder nor a reparse point.
  Status OpenRegular(const std::string& name, DWORD access, DWORD share, Handle* h, Info* info) {
    std::string path = Join(name);
    std::wstring wide = wpath_ + Wide(name);
    for (int attempt = 0;; ++attempt) {
      if (!Allowed("CreateFileW")) return Fail(path, "cannot open", ::GetLastError());
      *h = Handle(::CreateFileW(wide.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                                nullptr));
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

  // The read-only attribute refuses the write, for an administrator too; so
  // does a security descriptor that does not give us the right to write the
  // file itself. `sd` receives the descriptor, for the new file.
  Status CheckWritable(const std::string& name, HANDLE h, const Info& info, SecurityDescriptor* sd) {
    std::string path = Join(name);
    if (info.basic.FileAttributes & FILE_ATTRIBUTE_READONLY) return Status::Error(path + " is read-only");
    if (!Allowed("GetSecurityInfo")) return Fail(path, "cannot read its security", ::GetLastError());
    DWORD error = ::GetSecurityInfo(h, SE_FILE_OBJECT,
                                    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, nullptr, nullptr, sd->out());
    if (error != ERROR_SUCCESS) return Fail(path, "cannot read its security", error);
    HANDLE token = CheckToken();
    if (!token) return Status::Error(path + ": cannot check the right to write it");
    GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    PRIVILEGE_SET privileges;
    DWORD privileges_size = sizeof privileges, granted = 0;
    BOOL may = FALSE;
    if (!Allowed("AccessCheck") || !::AccessCheck(sd->get(), token, FILE_GENERIC_WRITE, &mapping, &privileges,
                                                  &privileges_size, &granted, &may)) {
      return Fail(path, "cannot check the right to write it", ::GetLastError());
    }
    if (!may) return Status::Error(path + ": the running user may not write it");
    return Status::Ok();
  }

  // Named data streams would be lost by the rename. File systems that have
  // no streams answer with an error, which means none.
  Status CheckNoStreams(const std::string& path, HANDLE h) {
    alignas(8) char buffer[4096];
    IO_STATUS_BLOCK io{};
    if (!Allowed("NtQueryInformationFile")) return Fail(path, "cannot list its streams", ::GetLastError());
    NTSTATUS status = ::NtQueryInformationFile(h, &io, buffer, sizeof buffer,
                                               static_cast<FILE_INFORMATION_CLASS>(22 /* FileStreamInformation */));
    if (status == static_cast<NTSTATUS>(0x80000005L) /* buffer overflow: more than one stream */) {
      return Status::Error(path + " has named streams, which a replace would drop");
    }
    if (status < 0 || io.Information == 0) return Status::Ok();
    for (size_t at = 0;;) {
      auto* stream = reinterpret_cast<FILE_STREAM_INFORMATION*>(buffer + at);
      std::wstring_view stream_name(stream->StreamName, stream->StreamNameLength / sizeof(wchar_t));
      if (stream_name != L"::$DATA") return Status::Error(path + " has named streams, which a replace would drop");
      if (stream->NextEntryOffset == 0) return Status::Ok();
      at += stream->NextEntryOffset;
    }
  }

  // Renames the temporary file `out` over `target`. POSIX semantics replace
  // a file that others hold open sharing delete, our last look among them,
  // so that look is held through the swap. Where the file system has no such
  // rename (FAT, older Windows, some shares, Wine) the classic one refuses any
  // open target: the look is closed just before it, and a rename that
  // succeeds then proves no one had the file open at that instant.
  DWORD Rename(HANDLE out, const std::wstring& target, Handle* look) {
    // FILE_RENAME_INFO begins with the flags (the old ReplaceIfExists byte
    // is the first flag), then the root folder, then the name.
    std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::memcpy(rename->FileName, target.c_str(), (target.size() + 1) * sizeof(wchar_t));
    auto set_flags = [&](DWORD flags) { std::memcpy(buffer.data(), &flags, sizeof flags); };
    if (posix_rename_->load()) {
      set_flags(FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS);
      if (!Allowed("SetFileInformationByHandle(FileRenameInfoEx)")) return ::GetLastError() | kFinal;
      if (::SetFileInformationByHandle(out, static_cast<FILE_INFO_BY_HANDLE_CLASS>(22 /* FileRenameInfoEx */),
                                       rename, static_cast<DWORD>(buffer.size()))) {
        return ERROR_SUCCESS;
      }
      DWORD error = ::GetLastError();
      if (error != ERROR_INVALID_PARAMETER && error != ERROR_NOT_SUPPORTED && error != ERROR_INVALID_FUNCTION) {
        return error == ERROR_SHARING_VIOLATION ? error : error | kFinal;
      }
      posix_rename_->store(false);
    }
    look->Reset();
    set_flags(FILE_RENAME_FLAG_REPLACE_IF_EXISTS);
    if (!Allowed("SetFileInformationByHandle(FileRenameInfo)") ||
        !::SetFileInformationByHandle(out, FileRenameInfo, rename, static_cast<DWORD>(buffer.size()))) {
      // Access denied here is what an open target gives.
      return ::GetLastError();
    }
    return ERROR_SUCCESS;
  }

  // Marks a rename error that waiting will not cure.
  static constexpr DWORD kFinal = 0x80000000u;

  // Deletes the temporary file through its handle. False when it stays.
  static bool Discard(Handle* out, const std::wstring& temp) {
    FILE_DISPOSITION_INFO dispose{TRUE};
    bool gone = ::SetFileInformationByHandle(out->get(), FileDispositionInfo, &dispose, sizeof dispose);
    out->Reset();
    return gone || ::DeleteFileW(temp.c_str()) || ::GetLastError() == ERROR_FILE_NOT_FOUND;
  }

  std::string path_;
  std::wstring wpath_;
  Handle handle_;
  Handle run_lock_;
  // The last ReadFile's handle and what it saw.
  std::string kept_name_;
  Handle kept_;
  Info kept_info_;
  HANDLE find_ = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW data_{};
  bool started_ = false;
  bool pending_ = false;
  bool ended_ = false;
  // Whether the folder's volume knows the POSIX rename; found out once.
  // Shared by a base folder and its sub-folders, on any thread.
  std::shared_ptr<std::atomic<bool>> posix_rename_ = std::make_shared<std::atomic<bool>>(true);
  // A dry run: Recover only says what it would do.
  bool dry_run_ = false;
  // What the last Recover's listing saw of `listed_name_`, for one FileExists.
  bool listed_ = false;
  bool listed_exists_ = false;
  std::string listed_name_;
};

class Win32Platform final : public Platform {
 public:
  std::string ExecutablePath() override {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
      DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
      if (n == 0) return {};
      if (n < buffer.size()) return Narrow(std::wstring_view(buffer.data(), n));
      buffer.resize(buffer.size() * 2);
    }
  }

  Status OpenFolder(const std::string& path, std::unique_ptr<Folder>* folder) override {
    // The base folder was chosen by the administrator: links are followed.
    if (!Allowed("OpenBaseFolder")) return Fail(path, "cannot list folder", ::GetLastError());
    std::wstring wide = LongPath(Wide(path));
    Handle h(::CreateFileW(wide.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return Fail(path, "cannot list folder", ::GetLastError());
    auto opened = std::make_unique<Win32Folder>(path, wide, std::move(h));
    opened->MakeDryRun(dry_run_);
    if (Status s = opened->Start(); !s.ok()) return s;
    *folder = std::move(opened);
    return Status::Ok();
  }

  unsigned CodePage() const override { return ::GetACP(); }

  char Separator() const override { return '\\'; }

  void SetDryRun(bool dry_run) override { dry_run_ = dry_run; }

 private:
  std::atomic<bool> dry_run_{false};
};

}  // namespace

Platform& Default() {
  static Win32Platform platform;
  return platform;
}

}  // namespace platform
