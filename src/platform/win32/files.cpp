/*
 * Helpers that turn names and system errors into text, and that describe and read one open file. A
 * caller typically opens a handle, waiting out sharing violations between attempts, fills an Info
 * through Query, derives a stamp from it, then passes the stamp's size to ReadAll as the expected
 * length. Nothing here keeps state between calls, but some results depend on the thread's last
 * error, so order matters around a failed open.
 */
#include "platform/win32/files.h"

#include <algorithm>

namespace platform::win32 {

std::wstring Wide(std::string_view utf8) {
  // The conversion call fails on a zero length, so empty input never reaches it.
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

// Language 0: the system picks. Asking for English gives nothing on a
// server installed without English messages.
std::string Reason(DWORD error) {
  wchar_t* text = nullptr;
  // Without IGNORE_INSERTS the system would try to fill placeholders such as %1 from arguments
  // that are not given.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message(text ? text : L"", n);
  if (text) sys::LocalFree(text);
  // The ending goes so that the code can follow directly: "Access is denied.\r\n" becomes "Access
  // is denied (5)".
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L'.' ||
                              message.back() == L' ' || message.back() == L'\x3002')) {
    message.pop_back();
  }
  return (message.empty() ? std::string("error") : Narrow(message)) + " (" + std::to_string(error) + ")";
}

// Call it straight after the failed open, before anything resets the last error. Attempts 0 to 3
// sleep and return true; attempt 4 returns false at once.
bool WaitOutSharing(int attempt) {
  if (::GetLastError() != ERROR_SHARING_VIOLATION || attempt + 1 >= kSharingAttempts) return false;
  sys::Sleep(10u << attempt);
  return true;
}

bool Query(HANDLE h, Info* info) {
  if (!sys::GetFileInformationByHandleEx(h, FileBasicInfo, &info->basic, sizeof info->basic)) return false;
  if (!sys::GetFileInformationByHandleEx(h, FileStandardInfo, &info->standard, sizeof info->standard)) return false;
  IO_STATUS_BLOCK io{};
  return sys::NtQueryInformationFile(h, &io, &info->internal, sizeof info->internal, 6 /* FileInternalInformation */) >= 0;
}

FileStamp StampOf(const Info& info) {
  FileStamp s;
  s.inode = static_cast<std::uint64_t>(info.internal.IndexNumber.QuadPart);
  s.size = static_cast<std::uint64_t>(info.standard.EndOfFile.QuadPart);
  LONGLONG time = info.basic.ChangeTime.QuadPart ? info.basic.ChangeTime.QuadPart : info.basic.LastWriteTime.QuadPart;
  s.modified_ns = static_cast<std::int64_t>(time) * 100;
  return s;
}

bool ReadAll(HANDLE h, std::uint64_t expected, std::uint64_t max_size, std::string* bytes, bool* too_large) {
  bytes->clear();
  *too_large = false;
  // The extra byte reveals the end: with 100 expected, 101 are asked for and 100 come back, so no
  // second read is needed.
  std::uint64_t want = std::min<std::uint64_t>(expected, max_size) + 1;
  for (;;) {
    size_t at = bytes->size();
    DWORD ask = static_cast<DWORD>(std::min<std::uint64_t>(want, 1 << 24));
    bytes->resize(at + ask);
    DWORD n = 0;
    if (!sys::ReadFile(h, bytes->data() + at, ask, &n)) return false;
    bytes->resize(at + n);
    // Tested before the short read, so a file one byte over the limit is refused while one exactly
    // at it passes.
    if (bytes->size() > max_size) {
      *too_large = true;
      return false;
    }
    if (n < ask) return true;
    want = 65536;
  }
}

}  // namespace platform::win32
