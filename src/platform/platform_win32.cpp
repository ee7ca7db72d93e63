// Windows side of the platform seam. Names are UTF-8 inside the program and
// UTF-16 here, with the W functions: the A functions would squeeze a user
// folder's name through the system code page and lose what it cannot hold.

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/fault_hook.h"
#include "platform/platform.h"

namespace platform {
namespace {

// True when the step may go on; otherwise the last error is the injected one.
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

std::string Reason(DWORD error) {
  wchar_t* text = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, error, MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT),
                             reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message(text ? text : L"", n);
  if (text) ::LocalFree(text);
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L'.')) {
    message.pop_back();
  }
  return (message.empty() ? std::string("error") : Narrow(message)) + " (" + std::to_string(error) + ")";
}

Status Fail(const std::string& path, std::string_view what, DWORD error) {
  return Status::Error(path + ": " + std::string(what) + ": " + Reason(error));
}

bool IsMissing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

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

FileStamp StampOf(const BY_HANDLE_FILE_INFORMATION& info) {
  FileStamp s;
  s.device = info.dwVolumeSerialNumber;
  s.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  s.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  s.modified_ns = static_cast<std::int64_t>(
      ((static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime) *
      100);
  return s;
}

bool ReadAll(HANDLE h, std::uint64_t max_size, std::string* bytes, bool* too_large) {
  bytes->clear();
  *too_large = false;
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(h, zero, nullptr, FILE_BEGIN)) return false;
  char buffer[65536];
  for (;;) {
    if (!Allowed("ReadFile")) return false;
    DWORD n = 0;
    if (!::ReadFile(h, buffer, sizeof buffer, &n, nullptr)) return false;
    if (n == 0) return true;
    if (bytes->size() + n > max_size) {
      *too_large = true;
      return false;
    }
    bytes->append(buffer, n);
  }
}

std::wstring TempSuffix() {
  static std::atomic<unsigned> counter{0};
  return L".tmp-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(::GetTickCount()) + L"-" +
         std::to_wstring(counter++);
}

class Win32Folder final : public Folder {
 public:
  // `handle` keeps the folder from being renamed or replaced while we work
  // in it: it is opened without delete sharing.
  Win32Folder(std::string path, Handle handle) : path_(std::move(path)), handle_(std::move(handle)) {
    wpath_ = Wide(path_);
    if (!wpath_.empty() && wpath_.back() != L'\\' && wpath_.back() != L'/') wpath_ += L'\\';
  }
  ~Win32Folder() override {
    if (find_ != INVALID_HANDLE_VALUE) ::FindClose(find_);
  }

  const std::string& path() const override { return path_; }

  // Starts the listing; the first entry waits in `data_`.
  Status Start() {
    if (!Allowed("FindFirstFileW")) return Fail(path_, "cannot list folder", ::GetLastError());
    find_ = ::FindFirstFileExW((wpath_ + L"*.*").c_str(), FindExInfoBasic, &data_, FindExSearchNameMatch, nullptr,
                               FIND_FIRST_EX_LARGE_FETCH);
    if (find_ == INVALID_HANDLE_VALUE) {
      DWORD error = ::GetLastError();
      if (error == ERROR_FILE_NOT_FOUND) {
        ended_ = true;
        return Status::Ok();
      }
      return Fail(path_, "cannot list folder", error);
    }
    pending_ = true;
    return Status::Ok();
  }

  Status Next(std::uint32_t mask, FolderEntry* entry) override {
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
    if (!Allowed("CreateFileW")) return Fail(path, "cannot open folder", ::GetLastError());
    Handle h(::CreateFileW((wpath_ + Wide(name)).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return Fail(path, "cannot open folder", ::GetLastError());
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(h.get(), &info)) return Fail(path, "cannot open folder", ::GetLastError());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      return Status::Error(path + ": is a link or junction, not a folder");
    }
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return Status::Error(path + ": is not a folder");
    *folder = std::make_unique<Win32Folder>(path, std::move(h));
    return Status::Ok();
  }

  bool FileExists(const std::string& name) override {
    DWORD attributes = ::GetFileAttributesW((wpath_ + Wide(name)).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
  }

  Status ReadFile(const std::string& name, std::uint64_t max_size, std::string* bytes, FileStamp* stamp) override {
    std::string path = Join(name);
    Handle h;
    BY_HANDLE_FILE_INFORMATION info;
    if (Status s = OpenRegular(name, &h, &info); !s.ok()) return s;
    if (StampOf(info).size > max_size) {
      return Status::Error(path + ": larger than " + std::to_string(max_size) + " bytes");
    }
    bool too_large = false;
    if (!ReadAll(h.get(), max_size, bytes, &too_large)) {
      if (too_large) return Status::Error(path + ": larger than " + std::to_string(max_size) + " bytes");
      return Fail(path, "cannot read", ::GetLastError());
    }
    if (!::GetFileInformationByHandle(h.get(), &info)) return Fail(path, "cannot read", ::GetLastError());
    *stamp = StampOf(info);
    return Status::Ok();
  }

  Status LockRun() override { return Status::Ok(); }
  Status Recover(const std::string&, std::vector<std::string>*) override { return Status::Ok(); }

  Status CheckReplaceable(const std::string& name) override {
    Handle h;
    BY_HANDLE_FILE_INFORMATION info;
    if (Status s = OpenRegular(name, &h, &info); !s.ok()) return s;
    return CheckWritable(name, info);
  }

  Status ReplaceFile(const std::string& name, const FileStamp& stamp, std::string_view old_bytes,
                     std::string_view bytes) override {
    std::string path = Join(name);
    std::wstring target = wpath_ + Wide(name);
    Handle original;
    BY_HANDLE_FILE_INFORMATION info;
    if (Status s = OpenRegular(name, &original, &info); !s.ok()) return s;
    if (StampOf(info) != stamp) return Status::Changed(path + ": changed while being edited");
    if (Status s = CheckWritable(name, info); !s.ok()) return s;

    std::wstring suffix = TempSuffix();
    std::wstring temp = target + suffix;
    // ReplaceFileW moves the original aside under this name on its way; if
    // it then fails, the original is put back from here.
    std::wstring backup = target + suffix + L".old";
    if (!Allowed("CreateFileW")) return Fail(path, "cannot create temporary file", ::GetLastError());
    Handle out(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out.valid()) return Fail(path, "cannot create temporary file", ::GetLastError());
    auto abandon = [&](std::string_view what, DWORD error) {
      out.Reset();
      ::DeleteFileW(temp.c_str());
      return Fail(path, what, error);
    };
    for (std::string_view rest = bytes; !rest.empty();) {
      DWORD n = 0;
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(rest.size(), 1 << 20));
      if (!Allowed("WriteFile") || !::WriteFile(out.get(), rest.data(), chunk, &n, nullptr)) {
        return abandon("cannot write temporary file", ::GetLastError());
      }
      rest.remove_prefix(n);
    }
    if (!Allowed("FlushFileBuffers") || !::FlushFileBuffers(out.get())) {
      return abandon("cannot flush temporary file", ::GetLastError());
    }
    out.Reset();
    // ReplaceFileW carries the attributes over on Windows but not everywhere
    // (Wine); giving them to the new file first makes it hold either way.
    // Not the archive bit: the file has changed, and a new file has it.
    constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    if (DWORD kept = info.dwFileAttributes & kKept;
        kept && (!Allowed("SetFileAttributesW") || !::SetFileAttributesW(temp.c_str(), kept))) {
      return abandon("cannot keep the file's attributes", ::GetLastError());
    }

    // Last look before the swap: the server may have rewritten the file.
    std::string current;
    bool too_large = false;
    if (!ReadAll(original.get(), old_bytes.size(), &current, &too_large) && !too_large) {
      return abandon("cannot read", ::GetLastError());
    }
    BY_HANDLE_FILE_INFORMATION now;
    if (too_large || current != old_bytes || !::GetFileInformationByHandle(original.get(), &now) ||
        StampOf(now) != stamp) {
      ::DeleteFileW(temp.c_str());
      return Status::Changed(path + ": changed while being edited");
    }
    // Our own read handle shares delete, so it does not stand in the way;
    // a server that holds the file without delete sharing does.
    original.Reset();

    // ReplaceFileW keeps the original's attributes, ACL and streams.
    if (!Allowed("ReplaceFileW") ||
        !::ReplaceFileW(target.c_str(), temp.c_str(), backup.c_str(), REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                        nullptr)) {
      DWORD error = ::GetLastError();
      if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
        // The original went to the backup name and the new file did not
        // take its place: put the original back.
        ::MoveFileExW(backup.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH);
      }
      ::DeleteFileW(temp.c_str());
      ::DeleteFileW(backup.c_str());
      return Fail(path, "cannot replace file", error);
    }
    ::DeleteFileW(backup.c_str());
    // NTFS journals the rename itself; there is no folder to flush as on POSIX.
    return Status::Ok();
  }

 private:
  std::string Join(const std::string& name) const {
    return path_.empty() || path_.back() == '\\' || path_.back() == '/' ? path_ + name : path_ + "\\" + name;
  }

  // Opens `name` for reading, sharing everything so that the server is
  // never blocked, without following a link, and only if it is a plain file
  // with a single link.
  Status OpenRegular(const std::string& name, Handle* h, BY_HANDLE_FILE_INFORMATION* info) {
    std::string path = Join(name);
    if (!Allowed("CreateFileW")) return Fail(path, "cannot open", ::GetLastError());
    *h = Handle(::CreateFileW((wpath_ + Wide(name)).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h->valid()) {
      DWORD error = ::GetLastError();
      if (IsMissing(error)) return Status::NotFound(path + ": no such file");
      return Fail(path, "cannot open", error);
    }
    if (!::GetFileInformationByHandle(h->get(), info)) return Fail(path, "cannot read", ::GetLastError());
    if (info->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return Status::Error(path + ": is a link");
    if (::GetFileType(h->get()) != FILE_TYPE_DISK || (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return Status::Error(path + ": is not a regular file");
    }
    if (info->nNumberOfLinks > 1) {
      return Status::Error(path + ": has " + std::to_string(info->nNumberOfLinks) + " hard links");
    }
    return Status::Ok();
  }

  // The read-only attribute refuses the write, for an administrator too.
  Status CheckWritable(const std::string& name, const BY_HANDLE_FILE_INFORMATION& info) {
    if (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) return Status::Error(Join(name) + ": is read-only");
    return Status::Ok();
  }

  std::string path_;
  std::wstring wpath_;
  Handle handle_;
  HANDLE find_ = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW data_{};
  bool pending_ = false;
  bool ended_ = false;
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
    Handle h(::CreateFileW(Wide(path).c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return Fail(path, "cannot list folder", ::GetLastError());
    auto opened = std::make_unique<Win32Folder>(path, std::move(h));
    if (Status s = opened->Start(); !s.ok()) return s;
    *folder = std::move(opened);
    return Status::Ok();
  }

  unsigned CodePage() const override { return ::GetACP(); }

  char Separator() const override { return '\\'; }
};

}  // namespace

Platform& Default() {
  static Win32Platform platform;
  return platform;
}

}  // namespace platform
