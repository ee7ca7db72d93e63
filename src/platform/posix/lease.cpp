#include "platform/posix/lease.h"

#include <fcntl.h>
#include <signal.h>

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

// Lets go of the lease at once, in the handler itself (fcntl is
// async-signal-safe), so that the process breaking it waits microseconds,
// not the kernel's lease-break time. The holder sees the break as a lease
// no longer held.
void ReleaseOnBreak(int, siginfo_t* info, void*) {
  int saved = errno;
  if (info && info->si_fd >= 0) sys::ReleaseLease(info->si_fd);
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

bool Lease::Retake() {
  if (fd_ < 0) return true;
  sys::ReleaseLease(fd_);
  if (sys::SetLease(fd_, F_RDLCK) == 0) return true;
  bool writer = errno == EAGAIN;
  fd_ = -1;
  return !writer;
}

void Lease::Release() {
  if (fd_ >= 0) sys::ReleaseLease(fd_);
  fd_ = -1;
}

}  // namespace platform::posix
