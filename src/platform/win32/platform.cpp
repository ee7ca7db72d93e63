// The Windows platform: the base folder's open, and what the process knows.

#include <cwctype>
#include <vector>

#include "platform/win32/folder.h"
#include "platform/win32/long_path.h"

namespace platform {
namespace {

using win32::Fail;
using win32::Handle;

// The current folder, which a relative base folder is taken from; for
// "D:x", drive D's, which the system keeps for each drive (in `=D:`).
std::wstring CurrentFolder(const std::wstring& path) {
  DWORD n = win32::sys::GetCurrentDirectoryW(0, nullptr);
  std::wstring cwd(n, L'\0');
  cwd.resize(win32::sys::GetCurrentDirectoryW(n, cwd.data()));
  if (path.size() >= 2 && path[1] == L':' && cwd.size() >= 2 && std::towupper(cwd[0]) != std::towupper(path[0])) {
    const wchar_t drive[] = {path[0], L':', 0};
    n = win32::sys::GetFullPathNameW(drive, 0, nullptr);
    cwd.assign(n, L'\0');
    cwd.resize(win32::sys::GetFullPathNameW(drive, n, cwd.data()));
    while (cwd.size() > 3 && cwd.back() == L'\\') cwd.pop_back();
  }
  return cwd;
}

// The `\\?\` form of a path the administrator gave, relative ones taken from
// the current folder.
std::wstring FullPath(const std::string& path) {
  std::wstring wide = win32::Wide(path);
  bool absolute = wide.rfind(L"\\\\", 0) == 0 || (wide.size() >= 3 && wide[1] == L':' &&
                                                   (wide[2] == L'\\' || wide[2] == L'/'));
  return win32::LongPath(wide, absolute ? std::wstring() : CurrentFolder(wide));
}

class Win32Platform final : public Platform {
 public:
  std::string ExecutablePath() override {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
      DWORD n = win32::sys::GetModuleFileNameW(buffer.data(), static_cast<DWORD>(buffer.size()));
      if (n == 0) return {};
      if (n < buffer.size()) return win32::Narrow(std::wstring_view(buffer.data(), n));
      buffer.resize(buffer.size() * 2);
    }
  }

  // The base folder was chosen by the administrator: links are followed.
  Status OpenFolder(const std::string& path, Mode mode, std::unique_ptr<Folder>* folder) override {
    std::wstring wide = FullPath(path);
    Handle h(win32::sys::OpenBaseFolder(wide.c_str()));
    if (!h.valid()) return Fail(path, "cannot list folder", ::GetLastError());
    auto opened = std::make_unique<win32::Win32Folder>(path, wide, std::move(h), mode == Mode::kDryRun,
                                                       std::make_shared<std::atomic<bool>>(true),
                                                       std::make_shared<std::atomic<bool>>(true));
    if (Status s = opened->Start(); !s.ok()) return s;
    *folder = std::move(opened);
    return Status::Ok();
  }

  unsigned CodePage() const override { return ::GetACP(); }

  char Separator() const override { return '\\'; }

  Status CreateJournal(const std::string& path, Folder& outside, std::unique_ptr<AppendFile>* file) override {
    return win32::CreateJournal(path, FullPath(path), outside, file);
  }
};

}  // namespace

Platform& Default() {
  static Win32Platform platform;
  return platform;
}

}  // namespace platform
