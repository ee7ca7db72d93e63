// The names of our own files beside a settings file, and how a later run
// tells them apart from anything else: pure functions, no system call.
//
// A temporary file is ".NAME.tmp-PID-SEED-COUNTER-INODE-SIZE-HASH": the run
// that made it, the inode of the original it edits, and the size and hash of
// the edited content. A version of the server's that a race left at our
// temporary name is kept as ".NAME.kept-PID-SEED-COUNTER", a name no later
// run removes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::posix {

// A stable 64-bit hash (FNV-1a) of what we write, carried in the temporary
// file's name so that a later run can tell our own leftovers from a file of
// the server's that a race put at that name.
inline std::uint64_t ContentHash(std::string_view bytes) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

inline std::string TempPrefix(const std::string& name) { return "." + name + ".tmp-"; }

struct TempInfo {
  std::uint64_t pid = 0, inode = 0, size = 0, hash = 0;
};

// False unless `entry` is one of our temporary files of `name`.
inline bool ParseTemp(const std::string& name, std::string_view entry, TempInfo* info) {
  std::string prefix = TempPrefix(name);
  if (!entry.starts_with(prefix)) return false;
  entry.remove_prefix(prefix.size());
  std::uint64_t fields[6];
  for (int i = 0; i < 6; ++i) {
    size_t end = entry.find('-');
    std::string_view field = entry.substr(0, end);
    if (field.empty() || field.size() > 20 || (i < 5) != (end != std::string_view::npos)) return false;
    std::uint64_t value = 0;
    for (char c : field) {
      if (c < '0' || c > '9') return false;
      std::uint64_t next = value * 10 + static_cast<std::uint64_t>(c - '0');
      if (next / 10 != value) return false;
      value = next;
    }
    fields[i] = value;
    entry.remove_prefix(end == std::string_view::npos ? entry.size() : end + 1);
  }
  *info = TempInfo{fields[0], fields[3], fields[4], fields[5]};
  return info->pid > 0 && info->pid < (1u << 30);
}

// `unique` is "PID-SEED-COUNTER", different for every name a run makes.
inline std::string TempName(const std::string& name, std::string_view unique, std::uint64_t inode,
                            std::string_view bytes) {
  return TempPrefix(name) + std::string(unique) + "-" + std::to_string(inode) + "-" + std::to_string(bytes.size()) +
         "-" + std::to_string(ContentHash(bytes));
}

inline std::string KeptName(const std::string& name, std::string_view unique) {
  return "." + name + ".kept-" + std::string(unique);
}

}  // namespace platform::posix
