// The names of our own temporary files beside a settings file, and how a
// later run tells them apart: `<name>.tmp-<process id>-<tick>-<counter>`.
// Earlier versions also left `<that>.old`, the original moved aside by
// ReplaceFileW. Pure functions, so that they are tested on every platform.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::win32 {

inline std::wstring TempSuffix(std::uint32_t pid, std::uint32_t tick, unsigned counter) {
  return L".tmp-" + std::to_wstring(pid) + L"-" + std::to_wstring(tick) + L"-" + std::to_wstring(counter);
}

// For `rest` after "<name>.tmp-": the process id if it is one of our names,
// with `*backup` telling a moved-aside original from a temporary file.
inline bool ParseLeftover(std::wstring_view rest, std::uint32_t* pid, bool* backup) {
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
  *pid = static_cast<std::uint32_t>(first);
  return true;
}

}  // namespace platform::win32
