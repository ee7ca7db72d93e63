// The `\\?\` form of a path, so that no name on it is altered: without it
// Windows drops a trailing dot or space from each name and takes CON, NUL
// and the like for devices, so that `eve.` would be checked as `eve`; it
// also lifts the 260-character limit. A pure function, so that it is tested
// on every platform.
#pragma once

#include <algorithm>
#include <cwctype>
#include <string>
#include <vector>

namespace platform::win32 {

// "." and ".." are resolved here rather than by GetFullPathNameW, which would
// also drop a trailing dot or blank from every name on the way (`Inb.` would
// become its sibling `Inb`). A relative `path` is taken relative to `cwd`, the
// current folder, or to its drive ("\x" or "C:x"); a path relative to another
// drive's current folder comes back as it was: rare enough to leave alone.
inline std::wstring LongPath(const std::wstring& path, const std::wstring& cwd) {
  if (path.rfind(L"\\\\?\\", 0) == 0 || path.rfind(L"\\\\.\\", 0) == 0) return path;
  std::wstring p = path;
  std::replace(p.begin(), p.end(), L'/', L'\\');
  auto absolute = [](const std::wstring& q) {
    return q.rfind(L"\\\\", 0) == 0 || (q.size() >= 3 && q[1] == L':' && q[2] == L'\\');
  };
  if (!absolute(p)) {
    if (p.size() >= 2 && p[1] == L':') {
      if (cwd.size() < 2 || std::towupper(cwd[0]) != std::towupper(p[0]) || cwd[1] != L':') return path;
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

}  // namespace platform::win32
