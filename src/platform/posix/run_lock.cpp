// One sweep of a base folder at a time: a lock that only the sweep's own
// user can take, so that nobody who may merely read the folder can keep
// every sweep out. A lock file in a folder of the running user's alone
// (/run/utf8listing-sweep for root), named after the base folder's device
// and inode; flock on it is advisory, so the server, which never asks for
// it, never waits, and it is let go of with the descriptor, also when the
// run is killed. The empty file stays: removing it could let a second
// sweep lock a new file while the first holds the old one.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "platform/posix/folder.h"

namespace platform::posix {
namespace {

// The process holding the flock on the file `fd` is open on, from
// /proc/locks ("1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF"); empty
// when it cannot be told.
std::string LockHolder(int fd) {
  struct stat st;
  if (sys::fstat(fd, &st) != 0) return {};
  char id[64];
  std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  Fd locks(sys::open("/proc/locks", O_RDONLY | O_CLOEXEC));
  if (locks.get() < 0) return {};
  std::string text;
  char buffer[65536];
  for (ssize_t n; text.size() < (1u << 20) &&
                  (n = sys::pread(locks.get(), buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0;) {
    text.append(buffer, static_cast<size_t>(n));
  }
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::istringstream line(text.substr(at, end - at));
    at = end + 1;
    std::string number, kind, mode, access, pid, file;
    // Waiters are shown with "->" after the number: not the holder.
    if (line >> number >> kind >> mode >> access >> pid >> file && kind == "FLOCK" && file == id) return pid;
  }
  return {};
}

}  // namespace

Status PosixFolder::LockRun() {
  struct stat folder;
  if (sys::fstat(fd_.get(), &folder) != 0) return Fail(path_, "cannot lock the folder against a second sweep", errno);
  std::string where;
  Fd dir;
  if (Status s = OpenRunFolder(&where, &dir); !s.ok() || dir.get() < 0) return s;
  std::string name = std::to_string(folder.st_dev) + "-" + std::to_string(folder.st_ino) + ".lock";
  std::string lock_path = where + "/" + name;
  Fd lock(sys::Retry([&] {
    return sys::openat(dir.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  }));
  if (lock.get() < 0) return Fail(lock_path, "cannot lock the folder against a second sweep", errno);
  if (sys::Retry([&] { return sys::flock(lock.get(), LOCK_EX | LOCK_NB); }) != 0) {
    if (errno == ENOLCK || errno == EINVAL || errno == ENOTSUP || errno == ENOSYS) return Status::Ok();
    if (errno != EWOULDBLOCK) return Fail(lock_path, "cannot lock the folder against a second sweep", errno);
    std::string holder = LockHolder(lock.get());
    return Status::Error(path_ + ": another sweep is running in this folder" +
                         (holder.empty() ? std::string() : " (process " + holder + ")") +
                         "; run again when it has finished");
  }
  run_lock_ = std::move(lock);
  return Status::Ok();
}

// /run/utf8listing-sweep for root, else utf8listing-sweep in XDG_RUNTIME_DIR,
// else /tmp/utf8listing-sweep-UID; made if missing. It must be a real folder
// of the running user's that nobody else may write, or a stranger could
// hold our lock. Where it cannot be made (no /run, a read-only one) the run
// goes unlocked, as on a file system without locks.
Status PosixFolder::OpenRunFolder(std::string* where, Fd* dir) {
  uid_t uid = ::geteuid();
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (uid == 0) {
    *where = "/run/utf8listing-sweep";
  } else if (runtime && runtime[0] == '/') {
    *where = std::string(runtime) + "/utf8listing-sweep";
  } else {
    *where = "/tmp/utf8listing-sweep-" + std::to_string(uid);
  }
  if (sys::mkdir(where->c_str(), 0700) != 0 && errno != EEXIST) {
    if (errno == ENOENT || errno == EROFS) return Status::Ok();
    return Fail(*where, "cannot lock the folder against a second sweep", errno);
  }
  *dir = Fd(sys::Retry([&] { return sys::open(where->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  struct stat st;
  if (dir->get() < 0 || sys::fstat(dir->get(), &st) != 0) {
    return Fail(*where, "cannot lock the folder against a second sweep", errno);
  }
  if (st.st_uid != uid || (st.st_mode & 022) != 0) {
    dir->Reset();
    return Status::Error(*where + ": cannot lock the folder against a second sweep: the folder of the run locks "
                         "is not the running user's alone");
  }
  return Status::Ok();
}

}  // namespace platform::posix
