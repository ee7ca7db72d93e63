// The names of our own files beside a settings file, and how a later run
// tells them apart from anything else: pure functions, no system call.
//
// A temporary file is ".NAME.tmp-PID-START-BOOT-COUNTER-INODE-SIZE-HASH":
// the run that made it (its process, that process's start time and the
// boot, so that a later process of the same number is not taken for it),
// the inode of the original it edits, and the size and hash of the edited
// content. Earlier versions wrote ".NAME.tmp-PID-SEED-COUNTER-INODE-SIZE-HASH",
// whose run is known by its process number only; such names are still
// read. A version of the server's that a race left at our temporary name is
// kept as ".NAME.kept-" and the same unique part, a name no later run
// removes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::posix {

// A stable 64-bit hash (FNV-1a) of what we write, carried in the temporary
// file's name so that a later run can tell our own leftovers from a file of
// the server's that a race put at that name. Taken in pieces, so that a
// leftover is checked in no more memory than one piece.
inline constexpr std::uint64_t kHashStart = 14695981039346656037ull;
inline std::uint64_t HashMore(std::uint64_t h, std::string_view bytes) {
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}
inline std::uint64_t ContentHash(std::string_view bytes) { return HashMore(kHashStart, bytes); }

// No settings file the sweep writes is larger than this (its size limit),
// so no leftover of ours is either: a larger one is never read.
inline constexpr std::uint64_t kLargestLeftover = 16 * 1024 * 1024;

// Which run made a temporary file. `start` is the process's start time in
// clock ticks after boot (0: unknown), `boot` a hash of the boot's ID (0:
// unknown).
struct RunId {
  std::uint64_t pid = 0, start = 0, boot = 0;
};

inline std::string TempPrefix(const std::string& name) { return "." + name + ".tmp-"; }

struct TempInfo {
  RunId run;
  bool run_known = false;  // false: an earlier version's name, the PID only
  std::uint64_t inode = 0, size = 0, hash = 0;
};

// False unless `entry` is one of our temporary files of `name`, of either
// pattern.
inline bool ParseTemp(const std::string& name, std::string_view entry, TempInfo* info) {
  std::string prefix = TempPrefix(name);
  if (!entry.starts_with(prefix)) return false;
  entry.remove_prefix(prefix.size());
  std::uint64_t fields[7];
  int count = 0;
  for (bool last = false; !last; ++count) {
    size_t end = entry.find('-');
    last = end == std::string_view::npos;
    std::string_view field = entry.substr(0, end);
    if (field.empty() || field.size() > 20 || count == 7) return false;
    std::uint64_t value = 0;
    for (char c : field) {
      if (c < '0' || c > '9') return false;
      std::uint64_t next = value * 10 + static_cast<std::uint64_t>(c - '0');
      if (next / 10 != value) return false;
      value = next;
    }
    fields[count] = value;
    entry.remove_prefix(last ? entry.size() : end + 1);
  }
  if (count == 7) {
    *info = TempInfo{RunId{fields[0], fields[1], fields[2]}, true, fields[4], fields[5], fields[6]};
  } else if (count == 6) {
    *info = TempInfo{RunId{fields[0], 0, 0}, false, fields[3], fields[4], fields[5]};
  } else {
    return false;
  }
  return info->run.pid > 0 && info->run.pid < (1u << 30);
}

// `unique` is "PID-START-BOOT-COUNTER", different for every name a run
// makes.
inline std::string TempName(const std::string& name, std::string_view unique, std::uint64_t inode,
                            std::string_view bytes) {
  return TempPrefix(name) + std::string(unique) + "-" + std::to_string(inode) + "-" + std::to_string(bytes.size()) +
         "-" + std::to_string(ContentHash(bytes));
}

inline std::string KeptName(const std::string& name, std::string_view unique) {
  return "." + name + ".kept-" + std::string(unique);
}

}  // namespace platform::posix
