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

// `root` followed by the names of `p` after position `at`, "." and ".."
// resolved; a trailing separator is kept.
inline std::wstring ResolveNames(const std::wstring& root, const std::wstring& p, size_t at) {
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

// "." and ".." are resolved here rather than by GetFullPathNameW, which would
// also drop a trailing dot or blank from every name on the way (`Inb.` would
// become its sibling `Inb`). A relative `path` is taken relative to `cwd`, the
// current folder, or to its drive ("\x" or "C:x"); for "D:x" on another drive
// the caller passes that drive's current folder, and one that is not comes
// back as it was. The device form `\\.\`, which the system resolves as it
// does a plain path, is made a `\\?\` path too.
inline std::wstring LongPath(const std::wstring& path, const std::wstring& cwd) {
  if (path.rfind(L"\\\\?\\", 0) == 0) return path;
  std::wstring p = path;
  std::replace(p.begin(), p.end(), L'/', L'\\');
  if (p.rfind(L"\\\\.\\", 0) == 0) {
    std::wstring rest = p.substr(4);
    if (rest.size() >= 4 && std::towupper(rest[0]) == L'U' && std::towupper(rest[1]) == L'N' &&
        std::towupper(rest[2]) == L'C' && rest[3] == L'\\') {
      p = L"\\\\" + rest.substr(4);  // a share, as `\\server\share\...`
    } else if (rest.size() >= 2 && rest[1] == L':') {
      p = rest.size() == 2 ? rest + L"\\" : rest;  // a drive, as `C:\...`
    } else {
      size_t end = std::min(rest.find(L'\\'), rest.size());  // a volume, `Volume{...}`
      return ResolveNames(L"\\\\?\\" + rest.substr(0, end), rest, end);
    }
  }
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
  if (p.rfind(L"\\\\", 0) == 0) {
    size_t server_end = p.find(L'\\', 2);
    size_t share_end = server_end == std::wstring::npos ? std::wstring::npos : p.find(L'\\', server_end + 1);
    if (share_end == std::wstring::npos) share_end = p.size();
    return ResolveNames(L"\\\\?\\UNC\\" + p.substr(2, share_end - 2), p, share_end);
  }
  return ResolveNames(L"\\\\?\\" + p.substr(0, 2), p, 2);
}

// Where the names of a `\\?\` path begin: after `\\?\C:\`,
// `\\?\UNC\server\share\` or `\\?\Volume{...}\`; the whole length when it has
// no such root.
inline size_t RootLength(const std::wstring& p) {
  size_t at = p.rfind(L"\\\\?\\UNC\\", 0) == 0 ? p.find(L'\\', p.find(L'\\', 8) + 1) : p.find(L'\\', 4);
  return at == std::wstring::npos ? p.size() : at + 1;
}

// The folder a `\\?\` path names its file in, without a trailing separator
// but at a root, which keeps its own.
inline std::wstring FolderOfLongPath(const std::wstring& file) {
  const size_t root = RootLength(file), cut = file.rfind(L'\\');
  return cut == std::wstring::npos || cut + 1 <= root ? file.substr(0, root) : file.substr(0, cut);
}

}  // namespace platform::win32
