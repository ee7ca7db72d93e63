// What every part of the Windows side shares: handles, UTF-16 at the edge,
// errors in the system's words, what one open file is, whole reads.
#pragma once

// First, so that windows.h names the interface's methods as it names them
// everywhere (ReplaceFile is one of its macros).
#include "platform/win32/syscalls.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/platform.h"

namespace platform::win32 {

std::wstring Wide(std::string_view utf8);
std::string Narrow(std::wstring_view wide);

// The system's own text for `error`, in the language the system picks.
std::string Reason(DWORD error);

inline Status Fail(const std::string& path, std::string_view what, DWORD error) {
  return Status::Error(path + ": " + std::string(what) + ": " + Reason(error));
}

// Only "file not found" means there is no file. "Path not found" means a
// folder on the way is gone, which is an error to report, not a PASS.
inline bool IsMissing(DWORD error) { return error == ERROR_FILE_NOT_FOUND; }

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
    if (valid()) sys::CloseHandle(h_);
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

bool WaitOutSharing(int attempt);

// What one open file is, from three cheap queries. GetFileInformationByHandle
// would give the same in one call but asks the volume for its serial each
// time, which costs far more than the three together.
struct Info {
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  FILE_INTERNAL_INFORMATION internal{};
};

bool Query(HANDLE h, Info* info);

// The change time moves with every write and every change of attributes or
// security, so it is the stricter "did it change" (FAT keeps none: the write
// time then). All files compared share one folder and so one volume.
FileStamp StampOf(const Info& info);

// Reads to the end; `expected` is the size the file had when opened, so that
// one read usually does it (a short read is the end of a disk file).
bool ReadAll(HANDLE h, std::uint64_t expected, std::uint64_t max_size, std::string* bytes, bool* too_large);

}  // namespace platform::win32
