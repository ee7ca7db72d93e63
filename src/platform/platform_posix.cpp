// POSIX side of the platform seam.
//
// POSIX has no hidden, system or volume-label bits. A name starting with '.'
// counts as hidden, which the sweep's mask lets through anyway. Nothing is
// taken as system or volume label: any rule for it (mount points, root-owned
// folders, lost+found) would be a guess, and a folder skipped by a guess gets
// no line at all, so the administrator would never learn of it.

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fault_hook.h"
#include "platform/platform.h"

namespace platform {
namespace {

// True when the step may go on; otherwise errno holds the injected error.
bool Allowed(std::string_view step) {
  if (int e = InjectedFault(step)) {
    errno = e;
    return false;
  }
  return true;
}

std::string Reason(int error) { return std::strerror(error); }

Status Fail(const std::string& path, std::string_view what, int error) {
  return Status::Error(path + ": " + std::string(what) + ": " + Reason(error));
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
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
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

int Retry(auto call) {
  int r;
  do r = call();
  while (r < 0 && errno == EINTR);
  return r;
}

FileStamp StampOf(const struct stat& st) {
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                   static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
}

// The stamp without the change time, which a rename of the file bumps.
FileStamp WithoutChangeTime(FileStamp stamp) {
  stamp.changed_ns = 0;
  return stamp;
}

// Reads all of `fd` from offset 0 without moving its file position.
bool ReadAll(int fd, std::uint64_t max_size, std::string* bytes, bool* too_large) {
  bytes->clear();
  *too_large = false;
  char buffer[65536];
  for (;;) {
    if (!Allowed("pread")) return false;
    ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(bytes->size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (bytes->size() + static_cast<size_t>(n) > max_size) {
      *too_large = true;
      return false;
    }
    bytes->append(buffer, static_cast<size_t>(n));
  }
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    if (!Allowed("write")) return false;
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

using Xattrs = std::vector<std::pair<std::string, std::string>>;

// Every extended attribute of `fd`, sorted by name. ACLs and security labels
// are extended attributes: a replacement with more or fewer of them would
// silently widen or narrow who may read or write the file.
bool ReadXattrs(int fd, Xattrs* out) {
  out->clear();
  if (!Allowed("flistxattr")) return false;
  std::vector<char> names;
  ssize_t size;
  do {
    size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) return errno == ENOTSUP;
    names.resize(static_cast<size_t>(size));
    size = ::flistxattr(fd, names.data(), names.size());
  } while (size < 0 && errno == ERANGE);
  if (size < 0) return false;
  for (size_t at = 0; at < static_cast<size_t>(size);) {
    std::string name = names.data() + at;
    at += name.size() + 1;
    std::string value;
    ssize_t len;
    do {
      len = ::fgetxattr(fd, name.c_str(), nullptr, 0);
      if (len < 0) break;
      value.resize(static_cast<size_t>(len));
      len = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
    } while (len < 0 && errno == ERANGE);
    if (len < 0) return false;
    value.resize(static_cast<size_t>(len));
    out->emplace_back(std::move(name), std::move(value));
  }
  std::sort(out->begin(), out->end());
  return true;
}

// Gives `to` exactly the attributes in `want`: what it has of its own (a
// folder's default ACL, inherited on creation) and `want` lacks is removed.
bool SetXattrs(int to, const Xattrs& want) {
  Xattrs have;
  if (!ReadXattrs(to, &have)) return false;
  for (auto& [name, value] : have) {
    bool wanted = std::any_of(want.begin(), want.end(), [&](auto& w) { return w.first == name; });
    if (wanted) continue;
    if (!Allowed("fremovexattr")) return false;
    if (::fremovexattr(to, name.c_str()) != 0 && errno != ENODATA) return false;
  }
  for (auto& [name, value] : want) {
    if (!Allowed("fsetxattr")) return false;
    if (::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0) return false;
  }
  return true;
}

// Inode flags (chattr) a fresh file can carry and that say how the file is
// kept, not who may change it: no dump, no atime, synchronous writes, no
// copy-on-write, compression, secure deletion, undeletable.
constexpr unsigned kKeptFlags = FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL | FS_NOCOW_FL | FS_COMPR_FL |
                                FS_NOCOMP_FL | FS_SECRM_FL | FS_UNRM_FL;

// False when the file system keeps no such flags.
bool GetFlags(int fd, unsigned* flags) {
  int value = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &value) != 0) return false;
  *flags = static_cast<unsigned>(value);
  return true;
}

// Everything of a file's metadata that its replacement must carry.
struct Metadata {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  Xattrs xattrs;
  bool has_flags = false;
  unsigned flags = 0;
  bool operator==(const Metadata&) const = default;
};

bool ReadMetadata(int fd, Metadata* m) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  m->mode = st.st_mode & 07777;
  m->uid = st.st_uid;
  m->gid = st.st_gid;
  unsigned flags = 0;
  m->has_flags = GetFlags(fd, &flags);
  m->flags = flags & kKeptFlags;
  return ReadXattrs(fd, &m->xattrs);
}

// Leases: the kernel tells the holder when another process opens the file
// for writing or truncates it, by a signal to the process. Which thread gets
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
  if (info && info->si_fd >= 0) ::fcntl(info->si_fd, F_SETLEASE, F_UNLCK);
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

// A read lease on an open original, released when it goes out of scope.
class Lease {
 public:
  Lease() = default;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { Release(); }

  // Ok with held() false where no lease can be had (neither root nor the
  // owner, a file system without leases): the other checks still stand.
  // An error when the file stays open for writing by another process.
  Status Take(int fd, const std::string& path) {
    KeepLeaseSignalsHarmless();
    if (::fcntl(fd, F_SETSIG, LeaseSignal()) != 0) return Status::Ok();
    for (int attempt = 0;; ++attempt) {
      if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        fd_ = fd;
        return Status::Ok();
      }
      if (errno != EAGAIN) return Status::Ok();
      if (attempt == kAttempts) return Status::Error(path + " is held open for writing by another process");
      std::this_thread::sleep_for(kPause);
    }
  }

  bool held() const { return fd_ >= 0; }

  // True when another process has opened the file for writing or
  // truncated it since the lease was taken; it waits for Release().
  bool Broken() const { return held() && ::fcntl(fd_, F_GETLEASE) != F_RDLCK; }

  // Lets go and takes the lease again at once: false when that shows a
  // process holding the file open for writing, such as one whose open
  // found the file just before the swap and waited on the lease.
  bool Retake() {
    if (fd_ < 0) return true;
    ::fcntl(fd_, F_SETLEASE, F_UNLCK);
    if (::fcntl(fd_, F_SETLEASE, F_RDLCK) == 0) return true;
    bool writer = errno == EAGAIN;
    fd_ = -1;
    return !writer;
  }

  // At once, so that a server waiting on the lease waits microseconds, not
  // the kernel's lease-break time.
  void Release() {
    if (fd_ >= 0) ::fcntl(fd_, F_SETLEASE, F_UNLCK);
    fd_ = -1;
  }

 private:
  static constexpr int kAttempts = 100;
  static constexpr std::chrono::milliseconds kPause{2};
  int fd_ = -1;
};

// A stable 64-bit hash (FNV-1a) of what we write, carried in the temporary
// file's name so that a later run can tell our own leftovers from a file of
// the server's that a race put at that name.
std::uint64_t ContentHash(std::string_view bytes) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Our temporary files are ".NAME.tmp-PID-SEED-COUNTER-INODE-SIZE-HASH": the
// run that made it, the inode of the original it edits, and the size and
// hash of the edited content.
std::string TempPrefix(const std::string& name) { return "." + name + ".tmp-"; }

struct TempInfo {
  std::uint64_t pid = 0, inode = 0, size = 0, hash = 0;
};

// False unless `entry` is one of our temporary files of `name`.
bool ParseTemp(const std::string& name, std::string_view entry, TempInfo* info) {
  std::string prefix = TempPrefix(name);
  if (!entry.starts_with(prefix)) return false;
  entry.remove_prefix(prefix.size());
  std::uint64_t fields[6];
  for (int i = 0; i < 6; ++i) {
    size_t end = entry.find('-');
    std::string_view field = entry.substr(0, end);
    if (field.empty() || field.size() > 20 || (i < 5) != (end != std::string_view::npos)) return false;
    std::uint64_t value = 0;
    for (char c : field) {
      if (c < '0' || c > '9') return false;
      std::uint64_t next = value * 10 + static_cast<std::uint64_t>(c - '0');
      if (next / 10 != value) return false;
      value = next;
    }
    fields[i] = value;
    entry.remove_prefix(end == std::string_view::npos ? entry.size() : end + 1);
  }
  *info = TempInfo{fields[0], fields[3], fields[4], fields[5]};
  return info->pid > 0 && info->pid < (1u << 30);
}

std::string UniquePart() {
  static std::atomic<unsigned> counter{0};
  static const unsigned seed = std::random_device{}();
  return std::to_string(::getpid()) + "-" + std::to_string(seed) + "-" + std::to_string(counter++);
}

std::string TempName(const std::string& name, const struct stat& original, std::string_view bytes) {
  return TempPrefix(name) + UniquePart() + "-" + std::to_string(original.st_ino) + "-" +
         std::to_string(bytes.size()) + "-" + std::to_string(ContentHash(bytes));
}

// Where a version of the server's that a race left at our temporary name is
// kept: a name no later run removes.
std::string KeptName(const std::string& name) { return "." + name + ".kept-" + UniquePart(); }

class PosixFolder final : public Folder {
 public:
  PosixFolder(int fd, std::string path, bool dry_run) : fd_(fd), path_(std::move(path)), dry_run_(dry_run) {}
  ~PosixFolder() override {
    if (dir_) ::closedir(dir_);
  }

  const std::string& path() const override { return path_; }

  Status Next(std::uint32_t mask, FolderEntry* entry) override {
    if (!dir_) {
      if (!Allowed("opendir")) return Fail(path_, "cannot list folder", errno);
      int dup = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
      if (dup < 0) return Fail(path_, "cannot list folder", errno);
      dir_ = ::fdopendir(dup);
      if (!dir_) {
        int error = errno;
        ::close(dup);
        return Fail(path_, "cannot list folder", error);
      }
    }
    for (;;) {
      if (!Allowed("readdir")) return Fail(path_, "listing broke off", errno);
      errno = 0;
      struct dirent* d = ::readdir(dir_);
      if (!d && errno != 0) return Fail(path_, "listing broke off", errno);
      if (!d) return Status::NotFound(path_ + ": no more entries");
      std::uint32_t attributes = 0;
      if (d->d_name[0] == '.' && std::strcmp(d->d_name, ".") != 0 &&
          std::strcmp(d->d_name, "..") != 0) {
        attributes |= kHidden;
      }
      unsigned char type = d->d_type;
      if (type == DT_UNKNOWN || type == DT_LNK) {
        // A link to a folder is delivered as a folder, as Windows delivers a
        // directory link, and refused when opened.
        struct stat st;
        if (::fstatat(fd_.get(), d->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode)) type = DT_DIR;
      }
      if (type == DT_DIR) attributes |= kDirectory;
      if ((attributes & ~mask & (kHidden | kSystem | kVolumeLabel | kDirectory)) != 0) continue;
      entry->name = d->d_name;
      entry->attributes = attributes;
      return Status::Ok();
    }
  }

  Status OpenFolder(const std::string& name, std::unique_ptr<Folder>* folder) override {
    std::string path = Join(name);
    if (!Allowed("openat")) return Fail(path, "cannot open folder", errno);
    int fd = Retry([&] {
      return ::openat(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    });
    if (fd < 0) {
      int error = errno;
      if (IsLink(name)) return Status::Error(path + " is a symbolic link, not a folder");
      return Fail(path, "cannot open folder", error);
    }
    *folder = std::make_unique<PosixFolder>(fd, path, dry_run_);
    return Status::Ok();
  }

  // Only "no such name" means no file. Any other failure to look counts as
  // a file, and the read that follows reports the reason instead of trying
  // again, so that a passing fault is never taken for a missing file.
  bool FileExists(const std::string& name) override {
    lookup_error_ = {std::string(), 0};
    struct stat st;
    int r = Allowed("fstatat") ? ::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) : -1;
    if (r == 0) return !S_ISDIR(st.st_mode);
    if (errno == ENOENT || errno == ENOTDIR) return false;
    lookup_error_ = {name, errno};
    return true;
  }

  Status ReadFile(const std::string& name, std::uint64_t max_size, std::string* bytes,
                  FileStamp* stamp) override {
    std::string path = Join(name);
    if (lookup_error_.second != 0 && lookup_error_.first == name) {
      int error = std::exchange(lookup_error_, {}).second;
      return Fail(path, "cannot look for the file", error);
    }
    Fd fd;
    struct stat st;
    if (Status s = OpenRegular(name, &fd, &st); !s.ok()) return s;
    if (static_cast<std::uint64_t>(st.st_size) > max_size) {
      return Status::Error(path + " is larger than " + std::to_string(max_size) + " bytes");
    }
    bool too_large = false;
    if (!ReadAll(fd.get(), max_size, bytes, &too_large)) {
      if (too_large) return Status::Error(path + " is larger than " + std::to_string(max_size) + " bytes");
      return Fail(path, "cannot read", errno);
    }
    // The stamp is taken after the read so that a write racing with it shows
    // up as a change when the file is replaced.
    if (::fstat(fd.get(), &st) != 0) return Fail(path, "cannot read", errno);
    *stamp = StampOf(st);
    return Status::Ok();
  }

  // flock on the open base folder: advisory, so the server, which never
  // asks for it, never waits; released with the descriptor. File systems
  // without such locks run unlocked.
  Status LockRun() override {
    if (Retry([&] { return ::flock(fd_.get(), LOCK_EX | LOCK_NB); }) == 0) return Status::Ok();
    if (errno == EWOULDBLOCK) {
      return Status::Error(path_ + ": another sweep is running in this folder; run again when it has finished");
    }
    if (errno == ENOLCK || errno == EINVAL || errno == ENOTSUP || errno == ENOSYS) return Status::Ok();
    return Fail(path_, "cannot lock the folder against a second sweep", errno);
  }

  // A leftover of a run that is gone is removed only when it is provably
  // ours: it holds exactly the content its name records (our edit, killed
  // before or after the swap), or it is the original that name records and
  // our edit of it stands at `name`. Anything else at such a name is a
  // version of the server's: it stays, with a note.
  Status Recover(const std::string& name, std::vector<std::string>* done) override {
    int dup = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dup < 0) return Fail(path_, "cannot look for leftovers of an interrupted run", errno);
    DIR* dir = ::fdopendir(dup);
    if (!dir) {
      int error = errno;
      ::close(dup);
      return Fail(path_, "cannot look for leftovers of an interrupted run", error);
    }
    std::vector<std::pair<std::string, TempInfo>> stale;
    for (;;) {
      errno = 0;
      struct dirent* d = ::readdir(dir);
      if (!d) break;
      TempInfo info;
      if (!ParseTemp(name, d->d_name, &info) || info.pid == static_cast<std::uint64_t>(::getpid())) continue;
      if (::kill(static_cast<pid_t>(info.pid), 0) == 0 || errno != ESRCH) continue;
      stale.emplace_back(d->d_name, info);
    }
    int error = errno;
    ::closedir(dir);
    if (error != 0) return Fail(path_, "cannot look for leftovers of an interrupted run", error);
    for (const auto& [leftover, info] : stale) {
      struct stat st;
      bool holds_edit = HoldsContent(leftover, info, &st);
      if (!S_ISREG(st.st_mode) || st.st_nlink != 1) continue;
      struct stat at_name;
      bool superseded = !holds_edit && st.st_ino == info.inode && HoldsContent(name, info, &at_name);
      if (!holds_edit && !superseded) {
        done->push_back(Join(leftover) + ": kept: left by an interrupted run, but not provably its own; "
                        "check it and remove it by hand");
        continue;
      }
      if (dry_run_) {
        // What would keep the real run from removing it fails the dry run too.
        unsigned flags = 0;
        struct statx sx;
        bool fixed = ::statx(fd_.get(), leftover.c_str(), AT_SYMLINK_NOFOLLOW, 0, &sx) == 0 &&
                     (sx.stx_attributes & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND));
        if (fixed || (GetFlags(fd_.get(), &flags) && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)))) {
          return Fail(Join(leftover), "cannot remove the temporary file of an interrupted run", EPERM);
        }
        if (::faccessat(fd_.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
          return Fail(Join(leftover), "cannot remove the temporary file of an interrupted run", errno);
        }
        done->push_back(Join(leftover) + (holds_edit ? ": a temporary file left by an interrupted run; a real run removes it"
                                                     : ": the old version an interrupted run had replaced by its edit; "
                                                       "a real run removes it"));
        continue;
      }
      if (!IsInode(leftover, st)) continue;
      if (::unlinkat(fd_.get(), leftover.c_str(), 0) != 0) {
        if (errno == ENOENT) continue;
        return Fail(Join(leftover), "cannot remove the temporary file of an interrupted run", errno);
      }
      done->push_back(Join(leftover) + (holds_edit ? ": removed, a temporary file left by an interrupted run"
                                                   : ": removed, the old version an interrupted run had "
                                                     "replaced by its edit"));
    }
    return Status::Ok();
  }

  Status CheckReplaceable(const std::string& name) override {
    Fd fd;
    struct stat st;
    if (Status s = OpenRegular(name, &fd, &st); !s.ok()) return s;
    return CheckWritable(name, st, fd.get());
  }

  Status ReplaceFile(const std::string& name, const FileStamp& stamp, std::string_view old_bytes,
                     std::string_view bytes) override {
    std::string path = Join(name);
    if (dry_run_) return Status::Error(path + ": not written: a dry run");
    Fd original;
    struct stat st;
    if (Status s = OpenRegular(name, &original, &st); !s.ok()) return s;
    // Held from before the file is read again until after the swap: any
    // open for writing or truncate by the server in between shows.
    Lease lease;
    if (Status s = lease.Take(original.get(), path); !s.ok()) return s;
    if (StampOf(st) != stamp) return Status::Changed(path + " changed while being edited");
    if (Status s = StillAsRead(original.get(), name, stamp, old_bytes, true); !s.ok()) return s;
    if (Status s = CheckWritable(name, st, original.get()); !s.ok()) return s;
    Metadata kept;
    if (!ReadMetadata(original.get(), &kept)) return Fail(path, "cannot read the file's attributes", errno);

    // The temporary file gets its name only once it is complete, so that
    // whatever a killed run leaves at our names holds exactly what the name
    // records. Where the file system has no unnamed files, it is named at
    // once, and a partial one a killed run leaves is kept by later runs.
    std::string temp;
    if (!Allowed("openat")) return Fail(path, "cannot create temporary file", errno);
    Fd out(Retry([&] { return ::openat(fd_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600); }));
    bool unnamed = out.get() >= 0;
    if (!unnamed && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) {
      return Fail(path, "cannot create temporary file", errno);
    }
    for (int attempt = 0; attempt < 8 && out.get() < 0; ++attempt) {
      temp = TempName(name, st, bytes);
      if (!Allowed("openat")) return Fail(path, "cannot create temporary file", errno);
      out = Fd(Retry([&] {
        return ::openat(fd_.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      }));
      if (out.get() < 0 && errno != EEXIST) return Fail(path, "cannot create temporary file", errno);
    }
    if (out.get() < 0) return Fail(path, "cannot create temporary file", EEXIST);
    struct stat made {};
    ::fstat(out.get(), &made);

    auto abandon = [&](std::string_view what, int error) {
      out.Reset();
      if (!temp.empty()) RemoveIfInode(temp, made);
      return Fail(path, what, error);
    };
    // Flags first: no-copy-on-write can only be set on an empty file.
    unsigned flags = 0;
    if (kept.has_flags && GetFlags(out.get(), &flags) && (flags & kKeptFlags) != kept.flags) {
      int value = static_cast<int>((flags & ~kKeptFlags) | kept.flags);
      if (!Allowed("ioctl") || ::ioctl(out.get(), FS_IOC_SETFLAGS, &value) != 0) {
        return abandon("cannot keep the file's flags", errno);
      }
    }
    if (!WriteAll(out.get(), bytes)) return abandon("cannot write temporary file", errno);
    struct stat mine;
    if (::fstat(out.get(), &mine) != 0) return abandon("cannot write temporary file", errno);
    if (mine.st_uid != st.st_uid || mine.st_gid != st.st_gid) {
      if (!Allowed("fchown") || ::fchown(out.get(), st.st_uid, st.st_gid) != 0) {
        return abandon(mine.st_uid != st.st_uid ? "cannot keep the file's owner" : "cannot keep the file's group",
                       errno);
      }
    }
    // After fchown, which clears set-id bits. The original's ACL, if any,
    // agrees with its mode, so the order of the two does not matter.
    if (!Allowed("fchmod") || ::fchmod(out.get(), kept.mode) != 0) {
      return abandon("cannot keep the file's permissions", errno);
    }
    if (!SetXattrs(out.get(), kept.xattrs)) return abandon("cannot keep the file's extended attributes", errno);
    if (!Allowed("fsync") || Retry([&] { return ::fsync(out.get()); }) != 0) {
      return abandon("cannot flush temporary file", errno);
    }
    struct stat written;
    if (::fstat(out.get(), &written) != 0) return abandon("cannot write temporary file", errno);
    for (int attempt = 0; unnamed && temp.empty() && attempt < 8; ++attempt) {
      std::string candidate = TempName(name, st, bytes);
      std::string self = "/proc/self/fd/" + std::to_string(out.get());
      if (!Allowed("linkat")) return abandon("cannot create temporary file", errno);
      // Without /proc, the privileged way.
      if (::linkat(AT_FDCWD, self.c_str(), fd_.get(), candidate.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
          (errno == ENOENT && ::linkat(out.get(), "", fd_.get(), candidate.c_str(), AT_EMPTY_PATH) == 0)) {
        temp = candidate;
      } else if (errno != EEXIST) {
        return abandon("cannot create temporary file", errno);
      }
    }
    if (temp.empty()) return abandon("cannot create temporary file", EEXIST);
    if (::fstat(out.get(), &written) != 0) return abandon("cannot write temporary file", errno);
    if (!Allowed("close")) return abandon("cannot close temporary file", errno);
    if (::close(out.Release()) != 0) return abandon("cannot close temporary file", errno);

    // Last look before the swap: the server may have rewritten the file, in
    // place or by a rename of its own, or changed its mode, owner or
    // attributes (the change time shows those), since we read it.
    Status last = StillAsRead(original.get(), name, stamp, old_bytes, true);
    if (last.ok() && lease.Broken()) last = Status::Changed(path + " was opened for writing while being edited");
    if (!last.ok()) {
      RemoveIfInode(temp, written);
      return last;
    }
    if (!IsInode(temp, written)) {
      return Status::Error(path + ": our temporary file was replaced by another while being written; the file is kept as it was");
    }
    if (!Allowed("renameat2")) return abandon("cannot replace file", errno);
    if (::renameat2(fd_.get(), temp.c_str(), fd_.get(), name.c_str(), RENAME_EXCHANGE) != 0) {
      if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return abandon("cannot replace file", errno);
      // A file system that cannot swap: a plain rename, with the last look
      // above as the only guard.
      if (!Allowed("renameat") || ::renameat(fd_.get(), temp.c_str(), fd_.get(), name.c_str()) != 0) {
        return abandon("cannot replace file", errno);
      }
      lease.Release();
      return FlushFolder(path);
    }
    // Swapped, not renamed over. From here on nothing is removed but our
    // own file as we wrote it, and the original as we read it once a newer
    // version stands at the name; any other version is kept.
    struct stat swapped_out {};
    ::fstatat(fd_.get(), temp.c_str(), &swapped_out, AT_SYMLINK_NOFOLLOW);
    if (!IsInode(name, written)) {
      struct stat at_name;
      if (::fstatat(fd_.get(), name.c_str(), &at_name, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(at_name.st_mode) &&
          at_name.st_nlink == 1) {
        // The server renamed a newer file of its own into place just now.
        return Settle(name, temp, written, st, original.get(), stamp, old_bytes,
                      Status::Changed(path + " was replaced by the server while being edited"));
      }
      // What came in through our temporary name is no file of the server's:
      // swap back.
      if (!Allowed("renameat2") ||
          ::renameat2(fd_.get(), temp.c_str(), fd_.get(), name.c_str(), RENAME_EXCHANGE) != 0) {
        return Fail(path, "our temporary file was replaced by another, and putting the file back failed; it is at " + temp, errno);
      }
      return Status::Error(path + ": our temporary file was replaced by another while being written; the file is kept as it was");
    }
    // What was swapped out is looked at at once, so that a version the server
    // wrote in the instant since the last look is back in place within
    // microseconds.
    Status after = StillAsRead(original.get(), temp, stamp, old_bytes, false);
    Metadata now;
    struct stat original_now;
    if (after.ok() && !ReadMetadata(original.get(), &now)) {
      after = Fail(path, "cannot read the file's attributes", errno);
    } else if (after.ok() && now != kept) {
      after = Status::Changed(path + " changed while being replaced");
    }
    // A hard link made just before the swap would keep the old content.
    if (after.ok() && ::fstat(original.get(), &original_now) == 0 && original_now.st_nlink != 1) {
      after = Status::Error(path + " got another hard link while being replaced");
    }
    if (after.ok() && lease.Broken()) after = Status::Changed(path + " was opened for writing while being replaced");
    if (!after.ok()) {
      lease.Release();
      return PutBack(name, temp, written, swapped_out, st, original.get(), stamp, old_bytes, after);
    }
    // An open that found the old file just before the swap has shown by the
    // time the folder is flushed: as a broken lease, or as a writer when the
    // lease is taken again. Such a server waits on us, sees nothing, and gets
    // its file back.
    Status flushed = FlushFolder(path);
    if (lease.Broken() || !lease.Retake()) {
      lease.Release();
      return PutBack(name, temp, written, swapped_out, st, original.get(), stamp, old_bytes,
                     Status::Changed(path + " was opened for writing while being replaced"));
    }
    // The old content; a failure leaves a copy that a later run removes.
    RemoveIfInode(temp, swapped_out);
    lease.Release();
    return flushed;
  }

  // After a swap that turned out to race with the server: what we swapped
  // out (`swapped_out`, at `temp`) goes back in place, unless the server has
  // since put a newer one at the name itself. A rename by the server between
  // our look and an exchange shows as a stranger at `temp`: it is the
  // newest, and is swapped back in. `why` is returned when all is back.
  Status PutBack(const std::string& name, const std::string& temp, const struct stat& written,
                 const struct stat& swapped_out, const struct stat& original, int original_fd,
                 const FileStamp& stamp, std::string_view old_bytes, Status why) {
    std::string path = Join(name);
    struct stat at_name = written, at_temp = swapped_out;
    for (int round = 0; round < 6; ++round) {
      if (!IsInode(name, at_name)) break;  // a newer file of the server's stands at the name
      if (!Allowed("renameat2") || ::renameat2(fd_.get(), temp.c_str(), fd_.get(), name.c_str(), RENAME_EXCHANGE) != 0) {
        return Fail(path, "changed while being replaced; the server's version is kept as " + Join(temp), errno);
      }
      std::swap(at_name, at_temp);
      struct stat now;
      if (::fstatat(fd_.get(), temp.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        return Fail(path, "changed while being replaced, and what was swapped out is gone", errno);
      }
      if (now.st_dev != at_temp.st_dev || now.st_ino != at_temp.st_ino) {
        at_temp = now;  // renamed to the name just before the exchange
        continue;
      }
      // Written into through the name: ours holds the server's newest.
      if (SameFile(now, written) && WithoutChangeTime(StampOf(now)) != WithoutChangeTime(StampOf(written))) {
        continue;
      }
      return Settle(name, temp, written, original, original_fd, stamp, old_bytes, why);
    }
    return Settle(name, temp, written, original, original_fd, stamp, old_bytes, why);
  }

  // The newest version stands at the name; what is at `temp` is removed
  // only if it is our own file as written or the original as we read it.
  // Anything else is a version of the server's: it is kept, and the run
  // fails naming where.
  Status Settle(const std::string& name, const std::string& temp, const struct stat& written,
                const struct stat& original, int original_fd, const FileStamp& stamp,
                std::string_view old_bytes, Status why) {
    struct stat now;
    if (::fstatat(fd_.get(), temp.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return why;
    bool ours = SameFile(now, written) && WithoutChangeTime(StampOf(now)) == WithoutChangeTime(StampOf(written));
    bool old = SameFile(now, original) && StillAsRead(original_fd, temp, stamp, old_bytes, false).ok();
    if (ours || old) {
      RemoveIfInode(temp, now);
      return why;
    }
    std::string kept = KeptName(name);
    std::string at = ::renameat2(fd_.get(), temp.c_str(), fd_.get(), kept.c_str(), RENAME_NOREPLACE) == 0 ? kept : temp;
    return Status::Error(Join(name) + ": the server saved it again while it was being replaced; its newest "
                         "version is in place, an older one is kept as " + Join(at));
  }

 private:
  std::string Join(const std::string& name) const {
    return path_.empty() || path_.back() == '/' ? path_ + name : path_ + "/" + name;
  }

  Status FlushFolder(const std::string& path) {
    if (!Allowed("fsync") || Retry([&] { return ::fsync(fd_.get()); }) != 0) {
      return Fail(path, "the value was changed, but flushing its folder failed; the change may not survive a power cut",
                  errno);
    }
    return Status::Ok();
  }

  static bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  }

  // True when `name` is the very file `st` was taken of.
  bool IsInode(const std::string& name, const struct stat& st) {
    struct stat now;
    return ::fstatat(fd_.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
           now.st_ino == st.st_ino;
  }

  // True when `name` is a plain file with one link holding exactly the
  // content `info` records. `st` gets what stands at `name` (mode 0 if
  // nothing).
  bool HoldsContent(const std::string& name, const TempInfo& info, struct stat* st) {
    *st = {};
    if (::fstatat(fd_.get(), name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) {
      st->st_mode = 0;
      return false;
    }
    if (!S_ISREG(st->st_mode) || st->st_nlink != 1 || static_cast<std::uint64_t>(st->st_size) != info.size) {
      return false;
    }
    Fd fd(::openat(fd_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened;
    if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || opened.st_ino != st->st_ino) return false;
    std::string bytes;
    bool too_large = false;
    return ReadAll(fd.get(), info.size, &bytes, &too_large) && ContentHash(bytes) == info.hash;
  }

  // Removes `name` only if it is still the file `st` was taken of, so that
  // whatever someone else put at our temporary name stays.
  void RemoveIfInode(const std::string& name, const struct stat& st) {
    if (IsInode(name, st)) ::unlinkat(fd_.get(), name.c_str(), 0);
  }

  bool IsLink(const std::string& name) {
    struct stat st;
    return ::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
  }

  // Opens `name` for reading only if it is a regular file with a single
  // link. The kind is checked before the open so that a FIFO or device is
  // never opened (no hang, no side effect), and again on the open handle.
  Status OpenRegular(const std::string& name, Fd* fd, struct stat* st) {
    std::string path = Join(name);
    if (!Allowed("fstatat")) return Fail(path, "cannot read", errno);
    if (::fstatat(fd_.get(), name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return Status::NotFound(path + ": no such file");
      return Fail(path, "cannot read", errno);
    }
    if (Status s = CheckKind(path, *st); !s.ok()) return s;
    if (!Allowed("openat")) return Fail(path, "cannot open", errno);
    *fd = Fd(Retry([&] {
      return ::openat(fd_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }));
    if (fd->get() < 0) {
      if (errno == ENOENT) return Status::NotFound(path + ": no such file");
      if (errno == ELOOP) return Status::Error(path + " is a symbolic link");
      return Fail(path, "cannot open", errno);
    }
    if (::fstat(fd->get(), st) != 0) return Fail(path, "cannot read", errno);
    return CheckKind(path, *st);
  }

  // Ok when `name` is still the file `fd` was opened on, unchanged since the
  // read that gave `stamp` and `old_bytes`.
  // `change_time`: also unchanged in mode, owner and attributes (false after
  // our own rename, which bumps the change time).
  Status StillAsRead(int fd, const std::string& name, const FileStamp& stamp, std::string_view old_bytes,
                     bool change_time) {
    std::string path = Join(name);
    std::string current;
    bool too_large = false;
    if (!ReadAll(fd, old_bytes.size(), &current, &too_large) && !too_large) return Fail(path, "cannot read", errno);
    struct stat now;
    if (too_large || current != old_bytes || ::fstatat(fd_.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        (change_time ? StampOf(now) != stamp : WithoutChangeTime(StampOf(now)) != WithoutChangeTime(stamp))) {
      return Status::Changed(Join(name) + " changed while being edited");
    }
    return Status::Ok();
  }

  static Status CheckKind(const std::string& path, const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return Status::Error(path + " is a symbolic link");
    if (!S_ISREG(st.st_mode)) return Status::Error(path + " is not a regular file");
    if (st.st_nlink > 1) {
      return Status::Error(path + " has " + std::to_string(st.st_nlink) + " hard links");
    }
    return Status::Ok();
  }

  // Everything the replace will need, checked before anything is made, so
  // that a dry run refuses what the real run would, with the same reason.
  // No write bit at all is this platform's read-only attribute, and it binds
  // root too. Otherwise the running user must be allowed to write the file
  // itself, not merely the folder that the rename needs.
  Status CheckWritable(const std::string& name, const struct stat& st, int fd) {
    std::string path = Join(name);
    if ((st.st_mode & 0222) == 0) return Status::Error(path + " is read-only");
    unsigned flags = 0;
    if (GetFlags(fd, &flags)) {
      if (flags & FS_IMMUTABLE_FL) return Fail(path, "is immutable", EPERM);
      if (flags & FS_APPEND_FL) return Fail(path, "is append-only", EPERM);
    }
    if (!Allowed("faccessat")) return Fail(path, "not writable", errno);
    if (::faccessat(fd_.get(), name.c_str(), W_OK, AT_EACCESS) != 0) {
      return Fail(path, "not writable", errno);
    }
    // A temporary file must never be made where it could not be removed.
    if (GetFlags(fd_.get(), &flags)) {
      if (flags & FS_IMMUTABLE_FL) return Fail(path, "its folder is immutable", EPERM);
      if (flags & FS_APPEND_FL) return Fail(path, "its folder is append-only", EPERM);
    }
    if (::faccessat(fd_.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
      return Fail(path, "cannot create temporary file", errno);
    }
    struct statx sx;
    if (::statx(fd, "", AT_EMPTY_PATH, 0, &sx) == 0 && (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
        (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT)) {
      return Fail(path, "has something mounted over it", EBUSY);
    }
    // Only root may give a file away, and only to a group it is in. A new
    // file gets our group, or the folder's where the folder passes it on.
    struct stat folder;
    if (::geteuid() != 0 && ::fstat(fd_.get(), &folder) == 0) {
      gid_t new_gid = (folder.st_mode & S_ISGID) ? folder.st_gid : ::getegid();
      bool member = st.st_gid == new_gid || st.st_gid == ::getegid();
      gid_t groups[256];
      int n = ::getgroups(256, groups);
      for (int i = 0; i < n && !member; ++i) member = groups[i] == st.st_gid;
      if (st.st_uid != ::geteuid()) return Fail(path, "cannot keep the file's owner", EPERM);
      if (!member) return Fail(path, "cannot keep the file's group", EPERM);
    }
    return Status::Ok();
  }

  Fd fd_;
  DIR* dir_ = nullptr;
  std::string path_;
  bool dry_run_;
  // The name FileExists could not look at, and why; reported by its read.
  std::pair<std::string, int> lookup_error_{std::string(), 0};
};

class PosixPlatform final : public Platform {
 public:
  std::string ExecutablePath() override {
    std::vector<char> buffer(4096);
    for (;;) {
      ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
      if (n < 0) return {};
      if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
      buffer.resize(buffer.size() * 2);
    }
  }

  Status OpenFolder(const std::string& path, std::unique_ptr<Folder>* folder) override {
    if (!Allowed("open")) return Fail(path, "cannot list folder", errno);
    int fd = Retry([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return Fail(path, "cannot list folder", errno);
    *folder = std::make_unique<PosixFolder>(fd, path, dry_run_);
    return Status::Ok();
  }

  void SetDryRun(bool dry_run) override { dry_run_ = dry_run; }

  // The files come from a Windows server: its code page, when given (the
  // window has no options), else byte by byte.
  unsigned CodePage() const override {
    const char* given = std::getenv("UTF8LISTING_CODEPAGE");
    return given ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : 0;
  }

  char Separator() const override { return '/'; }

 private:
  std::atomic<bool> dry_run_{false};
};

}  // namespace

Platform& Default() {
  static PosixPlatform platform;
  return platform;
}

}  // namespace platform
