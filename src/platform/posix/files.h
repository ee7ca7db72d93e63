// What every part of the POSIX side shares: descriptors, errors in the
// system's words, stamps and whole reads and writes.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/platform.h"
#include "platform/posix/syscalls.h"

namespace platform::posix {

// The system's text for `error`, from strerror_r: the sweep's worker
// threads call this at once.
std::string Reason(int error);

inline Status Fail(const std::string& path, std::string_view what, int error) {
  return Status::Error(path + ": " + std::string(what) + ": " + Reason(error));
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  // Closing a descriptor is not retried on EINTR: on Linux it is closed anyway.
  void Reset() {
    if (fd_ >= 0) sys::CloseQuietly(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

inline FileStamp StampOf(const struct stat& st) {
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                   static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

// The stamp without the change time, which a rename of the file bumps.
inline FileStamp WithoutChangeTime(FileStamp stamp) {
  stamp.changed_ns = 0;
  return stamp;
}

// The one test of file identity: the same device and inode.
inline bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Reads all of `fd` from offset 0 without moving its file position.
bool ReadAll(int fd, std::uint64_t max_size, std::string* bytes, bool* too_large);

bool WriteAll(int fd, std::string_view bytes);

}  // namespace platform::posix
