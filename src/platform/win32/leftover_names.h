// The names of our own files beside a settings file, and how a later run
// tells them apart: the temporary file `<name>.tmp-PID-START-N-ID-SIZE-HASH`
// and, while a replace is under way, a second name of the original,
// `<name>.tmp-PID-START-N-ID-HASH.old`: the run (process id and start time),
// a counter, the original's file ID, and the size and hash of the edit, or
// the hash of what the run read. Earlier versions left `<name>.tmp-PID-TICK-N`
// and `<name>.tmp-PID-TICK-N.old` (the original moved aside by ReplaceFileW),
// which record neither the run's start nor the original. Pure functions, so
// that they are tested on every platform.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::win32 {

// A stable 64-bit hash (FNV-1a) of what a name records, so that a later run
// can tell whether a file still holds exactly it.
inline std::uint64_t ContentHash(std::string_view bytes) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

// The run's part of a name: process id, start time, counter.
inline std::wstring RunPart(std::uint32_t pid, std::uint64_t start, unsigned counter) {
  return std::to_wstring(pid) + L"-" + std::to_wstring(start) + L"-" + std::to_wstring(counter);
}

inline std::wstring TempSuffix(const std::wstring& run, std::uint64_t id, std::string_view edit) {
  return L".tmp-" + run + L"-" + std::to_wstring(id) + L"-" + std::to_wstring(edit.size()) + L"-" +
         std::to_wstring(ContentHash(edit));
}

inline std::wstring SecondNameSuffix(const std::wstring& run, std::uint64_t id, std::string_view read) {
  return L".tmp-" + run + L"-" + std::to_wstring(id) + L"-" + std::to_wstring(ContentHash(read)) + L".old";
}

struct LeftoverName {
  std::uint32_t pid = 0;
  std::uint64_t start = 0;  // 0 in an earlier version's name
  std::uint64_t id = 0, hash = 0;
  bool backup = false;    // a `.old`
  bool recorded = false;  // the name records the run's start and the original
};

// For `rest` after "<name>.tmp-": true if it is one of our names.
inline bool ParseLeftover(std::wstring_view rest, LeftoverName* out) {
  LeftoverName n;
  n.backup = rest.size() > 4 && rest.substr(rest.size() - 4) == L".old";
  if (n.backup) rest.remove_suffix(4);
  std::vector<std::uint64_t> fields;
  for (;;) {
    size_t end = std::min(rest.find(L'-'), rest.size());
    if (end == 0 || end > 20) return false;
    std::uint64_t value = 0;
    for (wchar_t c : rest.substr(0, end)) {
      if (c < L'0' || c > L'9') return false;
      std::uint64_t next = value * 10 + static_cast<unsigned>(c - L'0');
      if (next / 10 != value) return false;
      value = next;
    }
    fields.push_back(value);
    if (end == rest.size()) break;
    rest.remove_prefix(end + 1);
  }
  if (fields[0] > 0xFFFFFFFFull) return false;
  n.pid = static_cast<std::uint32_t>(fields[0]);
  if (fields.size() == (n.backup ? 5u : 6u)) {
    n.recorded = true;
    n.start = fields[1];
    n.id = fields[3];
    if (n.backup) n.hash = fields[4];
  } else if (fields.size() != 3) {
    return false;
  }
  *out = n;
  return true;
}

}  // namespace platform::win32
