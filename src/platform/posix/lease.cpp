#include "platform/posix/lease.h"

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/posix/syscalls.h"

namespace platform::posix {
namespace {

// The kernel tells of a break by a signal to the process. Which thread gets
// it does not matter: the holder asks F_GETLEASE on its own descriptor, so
// several leases held at once by several threads are each told apart. The
// signal only must not end the process: its default action would.
int LeaseSignal() { return SIGRTMIN + 2; }

// Descriptors whose lease is pinned (LeasePin), plus one; lock-free, as the
// signal handler reads them. A replace pins at most five at once, a watched
// file one: room for the most folders a sweep works on and watches.
constexpr int kPinSlots = 2048;
std::atomic<int> pinned[kPinSlots];

bool IsPinned(int fd) {
  for (auto& slot : pinned) {
    if (slot.load() == fd + 1) return true;
  }
  return false;
}

// Lets go of the lease at once, in the handler itself (fcntl is
// async-signal-safe), so that the process breaking it waits microseconds,
// not the kernel's lease-break time; a pinned one is let go of by its pin.
// The holder sees the break as a lease no longer held.
void ReleaseOnBreak(int, siginfo_t* info, void*) {
  int saved = errno;
  if (info && info->si_fd >= 0 && !IsPinned(info->si_fd)) sys::ReleaseLease(info->si_fd);
  errno = saved;
}

void KeepLeaseSignalsHarmless() {
  static std::once_flag once;
  std::call_once(once, [] {
    // SIGIO is what the kernel falls back to when the queue of real-time
    // signals is full; it carries no descriptor, so it is only ignored.
    for (int signal : {LeaseSignal(), SIGIO}) {
      struct sigaction old {};
      if (::sigaction(signal, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
      struct sigaction act {};
      if (signal == SIGIO) {
        act.sa_handler = SIG_IGN;
      } else {
        act.sa_sigaction = ReleaseOnBreak;
        act.sa_flags = SA_SIGINFO;
      }
      act.sa_flags |= SA_RESTART;
      sigemptyset(&act.sa_mask);
      ::sigaction(signal, &act, nullptr);
    }
  });
}

}  // namespace

Status Lease::Take(int fd, const std::string& path) {
  KeepLeaseSignalsHarmless();
  if (sys::SetLeaseSignal(fd, LeaseSignal()) != 0) return Status::Ok();
  for (int attempt = 0;; ++attempt) {
    if (sys::SetLease(fd, F_RDLCK) == 0) {
      fd_ = fd;
      return Status::Ok();
    }
    if (errno != EAGAIN) return Status::Ok();
    if (attempt == kAttempts) return Status::Error(path + " is held open for writing by another process");
    std::this_thread::sleep_for(kPause);
  }
}

bool Lease::Broken() const { return held() && sys::GetLease(fd_) != F_RDLCK; }

// Set again over the one held, never let go first: an open for writing
// that comes and goes in between would not show.
bool Lease::Retake() {
  if (fd_ < 0) return true;
  if (sys::SetLease(fd_, F_RDLCK) == 0) return true;
  bool writer = errno == EAGAIN;
  Release();
  return !writer;
}

void Lease::Release() {
  if (fd_ >= 0) sys::ReleaseLease(fd_);
  fd_ = -1;
}

WriteLease::Result WriteLease::Take(int fd, std::chrono::microseconds wait) {
  KeepLeaseSignalsHarmless();
  if (sys::SetLeaseSignal(fd, LeaseSignal()) != 0) return Result::kNone;
  auto until = std::chrono::steady_clock::now() + wait;
  // Servers hold their files open for microseconds at a time: short pauses
  // first.
  for (auto pause = std::chrono::microseconds(20);; pause = std::min(pause * 2, kLongestPause)) {
    if (sys::SetLease(fd, F_WRLCK) == 0) {
      fd_ = fd;
      return Result::kHeld;
    }
    if (errno != EAGAIN) return Result::kNone;
    if (std::chrono::steady_clock::now() >= until) return Result::kBusy;
    std::this_thread::sleep_for(pause);
  }
}

bool WriteLease::Broken() const { return fd_ < 0 || sys::GetLease(fd_) != F_WRLCK; }

void WriteLease::Release() {
  if (fd_ >= 0) sys::ReleaseLease(fd_);
  fd_ = -1;
}

LeaseSignalsElsewhere::LeaseSignalsElsewhere() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, LeaseSignal());
  sys::BlockSignals(&set, &old_);
}

LeaseSignalsElsewhere::~LeaseSignalsElsewhere() { sys::RestoreSignals(&old_); }

LeasePin::LeasePin(int fd, int held) : fd_(fd), held_(held) {
  for (int i = 0; i < kPinSlots; ++i) {
    int free = 0;
    if (pinned[i].compare_exchange_strong(free, fd + 1)) {
      slot_ = i;
      break;
    }
  }
}

LeasePin::~LeasePin() {
  if (slot_ < 0) return;
  pinned[slot_].store(0);
  // A break that came while pinned was left to us (a failed look counts
  // as one).
  if (sys::GetLease(fd_) != held_) sys::ReleaseLease(fd_);
}

bool HeldWriteLease::Take(int fd) {
  Release();
  pin_ = std::make_unique<LeasePin>(fd, F_WRLCK);
  if (!pin_->ok() || lease_.Take(fd, std::chrono::microseconds(0)) != WriteLease::Result::kHeld) {
    Release();
    return false;
  }
  fd_ = fd;
  return true;
}

void HeldWriteLease::Release() {
  lease_.Release();
  pin_.reset();
  fd_ = -1;
}

}  // namespace platform::posix
