/*
 * Turns error numbers into text and moves whole byte strings, repeating short or interrupted
 * calls; on false, errno holds the failing call's error unless ReadAll set too_large.
 */
#include "platform/posix/files.h"

#include <cerrno>
#include <cstring>

namespace platform::posix {
namespace {

// strerror_r comes in two forms: the GNU one returns the text, the XSI one
// fills the buffer.
[[maybe_unused]] std::string TextOf(const char* text, const char*) { return text; }
[[maybe_unused]] std::string TextOf(int, const char* buffer) { return buffer; }

}  // namespace

std::string Reason(int error) {
  char buffer[256] = "";
  // The type strerror_r returns picks the overload at compile time.
  return TextOf(::strerror_r(error, buffer, sizeof buffer), buffer);
}

bool ReadAll(int fd, std::uint64_t max_size, std::string* bytes, bool* too_large) {
  bytes->clear();
  *too_large = false;
  char buffer[65536];
  for (;;) {
    ssize_t n = sys::pread(fd, buffer, sizeof buffer, static_cast<off_t>(bytes->size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    // Tested before the append, so bytes never outgrows max_size: with a limit of 10, 10 bytes
    // pass and an 11th fails.
    if (bytes->size() + static_cast<size_t>(n) > max_size) {
      *too_large = true;
      return false;
    }
    bytes->append(buffer, static_cast<size_t>(n));
  }
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = sys::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // A short write is normal: after 4 of 10 bytes, the next call starts at the fifth.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace platform::posix
