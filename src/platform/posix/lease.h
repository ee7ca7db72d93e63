// A read lease on an open original: the kernel tells the holder when another
// process opens the file for writing or truncates it.
#pragma once

#include <chrono>
#include <string>

#include "platform/platform.h"

namespace platform::posix {

// Released when it goes out of scope.
class Lease {
 public:
  Lease() = default;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { Release(); }

  // Ok with held() false where no lease can be had (neither root nor the
  // owner, a file system without leases): the other checks still stand.
  // An error when the file stays open for writing by another process.
  Status Take(int fd, const std::string& path);

  bool held() const { return fd_ >= 0; }

  // True when another process has opened the file for writing or
  // truncated it since the lease was taken; it waits for Release().
  bool Broken() const;

  // Lets go and takes the lease again at once: false when that shows a
  // process holding the file open for writing, such as one whose open
  // found the file just before the swap and waited on the lease.
  bool Retake();

  // At once, so that a server waiting on the lease waits microseconds, not
  // the kernel's lease-break time.
  void Release();

 private:
  static constexpr int kAttempts = 100;
  static constexpr std::chrono::milliseconds kPause{2};
  int fd_ = -1;
};

}  // namespace platform::posix
