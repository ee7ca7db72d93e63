// Leases: the kernel tells the holder when another process opens the file
// (a read lease: opens for writing) or truncates it, and that process waits
// until the holder lets go. A read lease guards the replace; a write lease,
// which no other open of the file may coexist with, the write in place.
#pragma once

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/platform.h"

namespace platform::posix {

// Released when it goes out of scope.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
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

  // Takes the lease again over the one held: false when that shows a
  // process holding the file open for writing, such as one whose open
  // found the file just before the swap and waited on the lease. Only
  // under a LeasePin taken before the last Broken(): a break let go of in
  // between would be taken over unseen.
  bool Retake();

  // At once, so that a server waiting on the lease waits microseconds, not
  // the kernel's lease-break time.
  void Release();

 private:
  static constexpr int kAttempts = 100;
  static constexpr std::chrono::milliseconds kPause{2};
  int fd_ = -1;
};

// A write lease on an open file: granted only while no other process has
// the file open at all (not for reading, not for writing, no mapping), and
// broken by any later open or truncate. Released when it goes out of scope.
class WriteLease {
 public:
  enum class Result { kHeld, kBusy, kNone };
  WriteLease() = default;
  WriteLease(const WriteLease&) = delete;
  WriteLease& operator=(const WriteLease&) = delete;
  ~WriteLease() { Release(); }

  // kBusy when another process kept the file open all the while (up to
  // `wait`, 100 ms unless told; 0: one try); kNone where no lease can be
  // had (neither root nor the owner, a file system without leases).
  Result Take(int fd, std::chrono::microseconds wait = kWait);

  // True when another process has opened the file or truncated it since
  // the lease was granted.
  bool Broken() const;

  void Release();

 private:
  static constexpr std::chrono::milliseconds kWait{100};
  static constexpr std::chrono::microseconds kLongestPause{2000};
  int fd_ = -1;
};

// While it lives, this thread takes no lease signal: the kernel hands it to
// another thread. Around a flush, which may take milliseconds in the kernel
// where no signal is taken, so that a break is let go of at once, not after
// the flush.
class LeaseSignalsElsewhere {
 public:
  LeaseSignalsElsewhere();
  LeaseSignalsElsewhere(const LeaseSignalsElsewhere&) = delete;
  LeaseSignalsElsewhere& operator=(const LeaseSignalsElsewhere&) = delete;
  ~LeaseSignalsElsewhere();

 private:
  sigset_t old_;
};

// While a LeasePin lives, a break of the lease of type `held` on `fd` is not
// let go of: the breaking open waits until the pin ends (microseconds; at
// most the 20 ms of a replaced file's watch), and then at once. For the one step that must not meet an open halfway: a
// write in place, the removal of a swapped-out file.
class LeasePin {
 public:
  LeasePin(int fd, int held);
  LeasePin(const LeasePin&) = delete;
  LeasePin& operator=(const LeasePin&) = delete;
  ~LeasePin();
  // False when too many are pinned at once: nothing is.
  bool ok() const { return slot_ >= 0; }

 private:
  int fd_, held_, slot_ = -1;
};

// A write lease whose break is held back (a LeasePin): an open that finds
// the file meanwhile waits until Release(), so that the holder can first
// make the file what that open must find. Held for microseconds.
class HeldWriteLease {
 public:
  HeldWriteLease() = default;
  HeldWriteLease(const HeldWriteLease&) = delete;
  HeldWriteLease& operator=(const HeldWriteLease&) = delete;
  ~HeldWriteLease() { Release(); }

  // One try: false where none can be had (another open of the file, a file
  // system without leases, too many pinned at once).
  bool Take(int fd);
  bool held() const { return fd_ >= 0; }
  // True when an open or a truncate of the file waits on us.
  bool Waited() const { return held() && lease_.Broken(); }
  void Release();

 private:
  WriteLease lease_;
  std::unique_ptr<LeasePin> pin_;
  int fd_ = -1;
};

}  // namespace platform::posix
