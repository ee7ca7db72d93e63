// When an edit may go into the file itself: only bytes of the same length
// change, all within one 512-byte sector of the disk, which a power cut
// leaves old or new. A pure function, no system call.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// True, with the range [first, end) that differs, when the edit from
// `old_bytes` to `bytes` may be written in place.
inline bool InPlaceRange(std::string_view old_bytes, std::string_view bytes, size_t* first, size_t* end) {
  if (old_bytes.size() != bytes.size() || old_bytes == bytes) return false;
  size_t a = 0, b = bytes.size();
  while (old_bytes[a] == bytes[a]) ++a;
  while (old_bytes[b - 1] == bytes[b - 1]) --b;
  constexpr size_t kSector = 512;
  if (a / kSector != (b - 1) / kSector) return false;
  *first = a;
  *end = b;
  return true;
}

}  // namespace platform
