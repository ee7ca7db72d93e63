/*
 * Puts a thin layer over the system calls in which a test can make a chosen step fail. A wrapper
 * that takes part first passes its step to Ask, which looks the step's name up in the table and
 * puts it to the fault hook. An injected error comes back the way a real one would, as -1 or null
 * with errno set; otherwise the arguments go unchanged to the global function. A few wrappers
 * bypass the hook, chiefly for cleanup, signal masks and the Pinned calls.
 */
#include "platform/posix/syscalls.h"

#include <linux/fs.h>
#include <stdio.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>

#include "platform/fault_hook.h"

namespace platform {
namespace posix::sys {
namespace {

using enum Step;

// The one table of steps: every name a test can fail, in Step order.
constexpr std::array<std::string_view, static_cast<size_t>(kCount)> kSteps = {
    "open", "openat", "close", "fstat", "fstatat", "statx", "faccessat", "pread", "write", "fsync",
    "fchown", "fchmod", "flistxattr", "fgetxattr", "fsetxattr", "fremovexattr",
    "ioctl(FS_IOC_GETFLAGS)", "ioctl", "fcntl(F_DUPFD_CLOEXEC)", "fdopendir", "readdir", "flock",
    "fcntl(F_SETSIG)", "fcntl(F_SETLEASE)", "fcntl(F_GETLEASE)", "linkat", "renameat", "renameat2",
    "renameat2(RENAME_NOREPLACE)", "unlinkat", "kill", "readlink", "pwrite", "mkdir", "fstatvfs",
    "fdatasync", "ftruncate", "fstatat(no links)", "dup3",
};
// A name left out would leave the last steps without one.
static_assert(!kSteps.back().empty());

}  // namespace

// The index is not checked: kCount or a value beyond it would read past the table.
std::string_view Name(Step step) { return kSteps[static_cast<size_t>(step)]; }

// False means errno already holds the injected error and the caller must report failure without
// touching it. With ENOSPC injected for "write", write returns -1 and nothing reaches the file.
bool Ask(Step step) {
  if (int e = InjectedFault(Name(step))) {
    errno = e;
    return false;
  }
  return true;
}

int open(const char* path, int flags) { return Ask(kOpen) ? ::open(path, flags) : -1; }
int openat(int dir, const char* name, int flags, mode_t mode) {
  return Ask(kOpenat) ? ::openat(dir, name, flags, mode) : -1;
}
// An injected failure still closes the descriptor, so a test of the error path leaks none.
int close(int fd) {
  if (Ask(kClose)) return ::close(fd);
  // Kept aside because the real close may overwrite errno.
  int injected = errno;
  ::close(fd);
  errno = injected;
  return -1;
}
// For callers with no use for the result; errno may still change.
void CloseQuietly(int fd) { ::close(fd); }
int fstat(int fd, struct stat* st) { return Ask(kFstat) ? ::fstat(fd, st) : -1; }
int fstatat(int dir, const char* name, struct stat* st, int flags) {
  return Ask(kFstatat) ? ::fstatat(dir, name, st, flags) : -1;
}
// The second step does not fail the call: it reports a link count of 0 with the result still 0. It
// is asked only after a successful look, when `st` is filled.
int LookAt(int dir, const char* name, struct stat* st) {
  int r = sys::fstatat(dir, name, st, AT_SYMLINK_NOFOLLOW);
  if (r == 0 && !Ask(kLookLinks)) st->st_nlink = 0;
  return r;
}
int statx(int dir, const char* name, int flags, unsigned mask, struct statx* sx) {
  return Ask(kStatx) ? ::statx(dir, name, flags, mask, sx) : -1;
}
int faccessat(int dir, const char* name, int mode, int flags) {
  return Ask(kFaccessat) ? ::faccessat(dir, name, mode, flags) : -1;
}
ssize_t pread(int fd, void* buffer, size_t size, off_t at) { return Ask(kPread) ? ::pread(fd, buffer, size, at) : -1; }
ssize_t write(int fd, const void* bytes, size_t size) { return Ask(kWrite) ? ::write(fd, bytes, size) : -1; }
int fsync(int fd) { return Ask(kFsync) ? ::fsync(fd) : -1; }
ssize_t pwrite(int fd, const void* bytes, size_t size, off_t at) {
  return Ask(kPwrite) ? ::pwrite(fd, bytes, size, at) : -1;
}
int mkdir(const char* path, mode_t mode) { return Ask(kMkdir) ? ::mkdir(path, mode) : -1; }
int fstatvfs(int fd, struct statvfs* vfs) { return Ask(kFstatvfs) ? ::fstatvfs(fd, vfs) : -1; }
int fchown(int fd, uid_t uid, gid_t gid) { return Ask(kFchown) ? ::fchown(fd, uid, gid) : -1; }
int fchmod(int fd, mode_t mode) { return Ask(kFchmod) ? ::fchmod(fd, mode) : -1; }
ssize_t flistxattr(int fd, char* names, size_t size) { return Ask(kFlistxattr) ? ::flistxattr(fd, names, size) : -1; }
ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
  return Ask(kFgetxattr) ? ::fgetxattr(fd, name, value, size) : -1;
}
int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  return Ask(kFsetxattr) ? ::fsetxattr(fd, name, value, size, flags) : -1;
}
int fremovexattr(int fd, const char* name) { return Ask(kFremovexattr) ? ::fremovexattr(fd, name) : -1; }
int GetFlags(int fd, int* flags) { return Ask(kGetFlags) ? ::ioctl(fd, FS_IOC_GETFLAGS, flags) : -1; }
int SetFlags(int fd, const int* flags) { return Ask(kSetFlags) ? ::ioctl(fd, FS_IOC_SETFLAGS, flags) : -1; }
int DupFd(int fd) { return Ask(kDupFd) ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1; }
// Closes `to` first if it is open; equal numbers fail with EINVAL.
int Dup3(int from, int to) { return Ask(kDup3) ? ::dup3(from, to, O_CLOEXEC) : -1; }
// On success the stream owns `fd`; on failure, injected or real, the caller still has to close it.
DIR* fdopendir(int fd) { return Ask(kFdopendir) ? ::fdopendir(fd) : nullptr; }
// Null means both the end and an error. Clearing errno first tells them apart: null with errno 0
// is the end.
struct dirent* readdir(DIR* dir) {
  if (!Ask(kReaddir)) return nullptr;
  errno = 0;
  return ::readdir(dir);
}
// Also closes the descriptor given to fdopendir.
void closedir(DIR* dir) { ::closedir(dir); }
int flock(int fd, int operation) { return Ask(kFlock) ? ::flock(fd, operation) : -1; }
int SetLeaseSignal(int fd, int signal) { return Ask(kSetSig) ? ::fcntl(fd, F_SETSIG, signal) : -1; }
int SetLease(int fd, int type) { return Ask(kSetLease) ? ::fcntl(fd, F_SETLEASE, type) : -1; }
void ReleaseLease(int fd) { ::fcntl(fd, F_SETLEASE, F_UNLCK); }
// Returns the lease type, so compare with F_UNLCK: 0 is F_RDLCK on Linux, not "no lease".
int GetLease(int fd) { return Ask(kGetLease) ? ::fcntl(fd, F_GETLEASE) : -1; }
ssize_t PinnedPwrite(int fd, const void* bytes, size_t size, off_t at) { return ::pwrite(fd, bytes, size, at); }
int PinnedGetLease(int fd) { return ::fcntl(fd, F_GETLEASE); }
// Affects the calling thread only; `old` must go to RestoreSignals on that same thread.
void BlockSignals(const sigset_t* set, sigset_t* old) { ::pthread_sigmask(SIG_BLOCK, set, old); }
void RestoreSignals(const sigset_t* old) { ::pthread_sigmask(SIG_SETMASK, old, nullptr); }
int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
  return Ask(kLinkat) ? ::linkat(from_dir, from, to_dir, to, flags) : -1;
}
int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  return Ask(kRenameat) ? ::renameat(from_dir, from, to_dir, to) : -1;
}
// Both names must exist; they swap in one step, so neither is ever missing.
int RenameExchange(int dir, const char* a, const char* b) {
  return Ask(kRenameExchange) ? ::renameat2(dir, a, dir, b, RENAME_EXCHANGE) : -1;
}
// Fails with EEXIST when `to` exists, leaving both names as they were.
int RenameNoReplace(int dir, const char* from, const char* to) {
  return Ask(kRenameNoReplace) ? ::renameat2(dir, from, dir, to, RENAME_NOREPLACE) : -1;
}
int unlinkat(int dir, const char* name, int flags) { return Ask(kUnlinkat) ? ::unlinkat(dir, name, flags) : -1; }
// Signal 0 sends nothing and only checks the process; StateOf reads ESRCH from it as a run that is
// gone.
int kill(pid_t pid, int signal) { return Ask(kKill) ? ::kill(pid, signal) : -1; }
ssize_t readlink(const char* path, char* buffer, size_t size) {
  return Ask(kReadlink) ? ::readlink(path, buffer, size) : -1;
}
int fdatasync(int fd) { return Ask(kFdatasync) ? ::fdatasync(fd) : -1; }
int ftruncate(int fd, off_t size) { return Ask(kFtruncate) ? ::ftruncate(fd, size) : -1; }

}  // namespace posix::sys

// The views point at string literals, so they outlive the returned vector.
std::vector<std::string_view> SystemCallSteps() {
  return {posix::sys::kSteps.begin(), posix::sys::kSteps.end()};
}

}  // namespace platform
