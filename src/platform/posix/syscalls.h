// Every system call of the POSIX side, each through a thin wrapper that asks
// the fault hook first (SQLite's aSyscall[] is the model). A call that does
// not come through here cannot be failed by a test, so nothing else in
// src/platform/posix/ calls the system directly. A wrapper whose step the
// hook fails sets errno to the injected error and returns what the call
// returns on failure; otherwise it is the call itself.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace platform::posix::sys {

// The steps, in the order of kSteps in syscalls.cpp.
enum class Step {
  kOpen, kOpenat, kClose, kFstat, kFstatat, kStatx, kFaccessat, kPread, kWrite, kFsync,
  kFchown, kFchmod, kFlistxattr, kFgetxattr, kFsetxattr, kFremovexattr, kGetFlags, kSetFlags,
  kDupFd, kFdopendir, kReaddir, kFlock, kSetSig, kSetLease, kGetLease, kLinkat, kRenameat,
  kRenameExchange, kRenameNoReplace, kUnlinkat, kKill, kReadlink, kPwrite, kMkdir, kFstatvfs,
  kFdatasync, kFtruncate, kLookLinks, kDup3, kCount
};

// The name the fault hook is asked with.
std::string_view Name(Step step);

// False when the hook fails `step`; errno then holds its error.
bool Ask(Step step);

int open(const char* path, int flags);
int openat(int dir, const char* name, int flags, mode_t mode = 0);
// Closes `fd` in every case, as Linux does even when close reports an error.
int close(int fd);
// The same without asking the hook: for closes whose failure nothing could
// act on (a descriptor given up).
void CloseQuietly(int fd);
int fstat(int fd, struct stat* st);
int fstatat(int dir, const char* name, struct stat* st, int flags);
// fstatat of a name, no link followed, then a step of its own whose failure
// shows the file with no links left, as a rename replacing it at that very
// instant does: for the look that must see through that.
int LookAt(int dir, const char* name, struct stat* st);
int statx(int dir, const char* name, int flags, unsigned mask, struct statx* sx);
int faccessat(int dir, const char* name, int mode, int flags);
ssize_t pread(int fd, void* buffer, size_t size, off_t at);
ssize_t write(int fd, const void* bytes, size_t size);
ssize_t pwrite(int fd, const void* bytes, size_t size, off_t at);
int mkdir(const char* path, mode_t mode);
int fstatvfs(int fd, struct statvfs* vfs);
int fsync(int fd);
int fchown(int fd, uid_t uid, gid_t gid);
int fchmod(int fd, mode_t mode);
ssize_t flistxattr(int fd, char* names, size_t size);
ssize_t fgetxattr(int fd, const char* name, void* value, size_t size);
int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags);
int fremovexattr(int fd, const char* name);
// The inode flags (chattr) of `fd`.
int GetFlags(int fd, int* flags);
int SetFlags(int fd, const int* flags);
int DupFd(int fd);  // close-on-exec
// `to` made a close-on-exec copy of `from`, whatever it was before.
int Dup3(int from, int to);
DIR* fdopendir(int fd);
// errno 0 with nullptr at the end of the listing.
struct dirent* readdir(DIR* dir);
// Closes in every case; not a step, as nothing can be done about a failure.
void closedir(DIR* dir);
int flock(int fd, int operation);
int SetLeaseSignal(int fd, int signal);
int SetLease(int fd, int type);
// Lets go of a lease; not a step, as a failure leaves nothing to act on, and
// safe in a signal handler.
void ReleaseLease(int fd);
int GetLease(int fd);
// The same two calls for the inside of a LeasePin, whose steps were asked
// before it (Ask(kPwrite), Ask(kGetLease)): no hook may run while a server's
// open waits on the pin.
ssize_t PinnedPwrite(int fd, const void* bytes, size_t size, off_t at);
int PinnedGetLease(int fd);
// This thread's signal mask; not steps, as nothing can fail there that the
// sweep could act on.
void BlockSignals(const sigset_t* set, sigset_t* old);
void RestoreSignals(const sigset_t* old);
int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags);
int renameat(int from_dir, const char* from, int to_dir, const char* to);
int RenameExchange(int dir, const char* a, const char* b);
int RenameNoReplace(int dir, const char* from, const char* to);
int unlinkat(int dir, const char* name, int flags);
int kill(pid_t pid, int signal);
ssize_t readlink(const char* path, char* buffer, size_t size);
int fdatasync(int fd);
int ftruncate(int fd, off_t size);

// Calls `call` again while it fails with EINTR.
int Retry(auto call) {
  int r;
  do r = call();
  while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace platform::posix::sys
