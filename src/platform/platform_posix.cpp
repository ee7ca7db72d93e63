// POSIX side of the platform seam.
//
// POSIX has no hidden, system or volume-label bits. A name starting with '.'
// counts as hidden, which the sweep's mask lets through anyway. Nothing is
// taken as system or volume label: any rule for it (mount points, root-owned
// folders, lost+found) would be a guess, and a folder skipped by a guess gets
// no line at all, so the administrator would never learn of it.

#include <dirent.h>
#include <stdio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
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
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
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

// Extended attributes carry ACLs and security labels; a replacement without
// them would silently widen or narrow who may read the file.
bool CopyXattrs(int from, int to) {
  if (!Allowed("flistxattr")) return false;
  ssize_t size = ::flistxattr(from, nullptr, 0);
  if (size < 0) return errno == ENOTSUP;
  std::vector<char> names(static_cast<size_t>(size));
  size = ::flistxattr(from, names.data(), names.size());
  if (size < 0) return false;
  for (size_t at = 0; at < static_cast<size_t>(size);) {
    const char* name = names.data() + at;
    at += std::strlen(name) + 1;
    ssize_t len = ::fgetxattr(from, name, nullptr, 0);
    if (len < 0) return false;
    std::vector<char> value(static_cast<size_t>(len));
    len = ::fgetxattr(from, name, value.data(), value.size());
    if (len < 0) return false;
    if (!Allowed("fsetxattr")) return false;
    if (::fsetxattr(to, name, value.data(), static_cast<size_t>(len), 0) != 0) return false;
  }
  return true;
}

std::string TempName(const std::string& name) {
  static std::atomic<unsigned> counter{0};
  static const unsigned seed = std::random_device{}();
  return "." + name + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(seed) + "-" +
         std::to_string(counter++);
}

class PosixFolder final : public Folder {
 public:
  PosixFolder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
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
      if (IsLink(name)) return Status::Error(path + ": is a symbolic link, not a folder");
      return Fail(path, "cannot open folder", error);
    }
    *folder = std::make_unique<PosixFolder>(fd, path);
    return Status::Ok();
  }

  bool FileExists(const std::string& name) override {
    struct stat st;
    return ::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode);
  }

  Status ReadFile(const std::string& name, std::uint64_t max_size, std::string* bytes,
                  FileStamp* stamp) override {
    std::string path = Join(name);
    Fd fd;
    struct stat st;
    if (Status s = OpenRegular(name, &fd, &st); !s.ok()) return s;
    if (static_cast<std::uint64_t>(st.st_size) > max_size) {
      return Status::Error(path + ": larger than " + std::to_string(max_size) + " bytes");
    }
    bool too_large = false;
    if (!ReadAll(fd.get(), max_size, bytes, &too_large)) {
      if (too_large) return Status::Error(path + ": larger than " + std::to_string(max_size) + " bytes");
      return Fail(path, "cannot read", errno);
    }
    // The stamp is taken after the read so that a write racing with it shows
    // up as a change when the file is replaced.
    if (::fstat(fd.get(), &st) != 0) return Fail(path, "cannot read", errno);
    *stamp = StampOf(st);
    return Status::Ok();
  }

  Status LockRun() override { return Status::Ok(); }
  Status Recover(const std::string&, std::vector<std::string>*) override { return Status::Ok(); }

  Status CheckReplaceable(const std::string& name) override {
    Fd fd;
    struct stat st;
    if (Status s = OpenRegular(name, &fd, &st); !s.ok()) return s;
    return CheckWritable(name, st);
  }

  Status ReplaceFile(const std::string& name, const FileStamp& stamp, std::string_view old_bytes,
                     std::string_view bytes) override {
    std::string path = Join(name);
    Fd original;
    struct stat st;
    if (Status s = OpenRegular(name, &original, &st); !s.ok()) return s;
    if (StampOf(st) != stamp) return Status::Changed(path + ": changed while being edited");
    if (Status s = CheckWritable(name, st); !s.ok()) return s;

    std::string temp;
    Fd out;
    for (int attempt = 0; attempt < 8 && out.get() < 0; ++attempt) {
      temp = TempName(name);
      if (!Allowed("openat")) return Fail(path, "cannot create temporary file", errno);
      out = Fd(Retry([&] {
        return ::openat(fd_.get(), temp.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      }));
      if (out.get() < 0 && errno != EEXIST) return Fail(path, "cannot create temporary file", errno);
    }
    if (out.get() < 0) return Fail(path, "cannot create temporary file", EEXIST);

    auto abandon = [&](std::string_view what, int error) {
      out.Reset();
      ::unlinkat(fd_.get(), temp.c_str(), 0);
      return Fail(path, what, error);
    };
    if (!WriteAll(out.get(), bytes)) return abandon("cannot write temporary file", errno);
    struct stat mine;
    if (::fstat(out.get(), &mine) != 0) return abandon("cannot write temporary file", errno);
    if (mine.st_uid != st.st_uid || mine.st_gid != st.st_gid) {
      if (!Allowed("fchown") || ::fchown(out.get(), st.st_uid, st.st_gid) != 0) {
        return abandon("cannot keep the file's owner", errno);
      }
    }
    // After fchown, which clears set-id bits; before the ACL, which would
    // otherwise be cut back by the mode's group bits.
    if (!Allowed("fchmod") || ::fchmod(out.get(), st.st_mode & 07777) != 0) {
      return abandon("cannot keep the file's permissions", errno);
    }
    if (!CopyXattrs(original.get(), out.get())) {
      return abandon("cannot keep the file's extended attributes", errno);
    }
    if (!Allowed("fsync") || Retry([&] { return ::fsync(out.get()); }) != 0) {
      return abandon("cannot flush temporary file", errno);
    }
    struct stat written;
    if (::fstat(out.get(), &written) != 0) return abandon("cannot write temporary file", errno);
    if (!Allowed("close")) return abandon("cannot close temporary file", errno);
    if (::close(out.Release()) != 0) return abandon("cannot close temporary file", errno);

    // Last look before the swap: the server may have rewritten the file,
    // in place or by a rename of its own, since we read it.
    if (Status s = StillAsRead(original.get(), name, stamp, old_bytes); !s.ok()) {
      ::unlinkat(fd_.get(), temp.c_str(), 0);
      return s;
    }
    // Swapped, not renamed over: what was swapped out is looked at once more,
    // and if the server wrote it in the instant since the last look, it is
    // put back, so that its update is not lost.
    if (!Allowed("renameat2")) return abandon("cannot replace file", errno);
    if (::renameat2(fd_.get(), temp.c_str(), fd_.get(), name.c_str(), RENAME_EXCHANGE) == 0) {
      if (Status s = StillAsRead(original.get(), temp, stamp, old_bytes); !s.ok()) {
        if (::renameat2(fd_.get(), temp.c_str(), fd_.get(), name.c_str(), RENAME_EXCHANGE) != 0) {
          return Fail(path, "changed while being replaced; the server's version is kept as " + temp, errno);
        }
        // In the moment ours stood in its place the server may have written
        // through the name into ours: then that is its newest version, and
        // it goes back in place to be read afresh.
        struct stat now;
        if (::fstatat(fd_.get(), temp.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && StampOf(now) != StampOf(written) &&
            ::renameat2(fd_.get(), temp.c_str(), fd_.get(), name.c_str(), RENAME_EXCHANGE) != 0) {
          return Fail(path, "changed while being replaced; the server's version is kept as " + temp, errno);
        }
        ::unlinkat(fd_.get(), temp.c_str(), 0);
        return s;
      }
      // The old content; a failure leaves a harmless copy beside the file.
      ::unlinkat(fd_.get(), temp.c_str(), 0);
    } else if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) {
      // A file system that cannot swap: a plain rename, with the last look
      // above as the only guard.
      if (!Allowed("renameat") || ::renameat(fd_.get(), temp.c_str(), fd_.get(), name.c_str()) != 0) {
        return abandon("cannot replace file", errno);
      }
    } else {
      return abandon("cannot replace file", errno);
    }
    if (!Allowed("fsync") || Retry([&] { return ::fsync(fd_.get()); }) != 0) {
      return Fail(path, "replaced, but flushing its folder failed; the change may not survive a power cut", errno);
    }
    return Status::Ok();
  }

 private:
  std::string Join(const std::string& name) const {
    return path_.empty() || path_.back() == '/' ? path_ + name : path_ + "/" + name;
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
      if (errno == ELOOP) return Status::Error(path + ": is a symbolic link");
      return Fail(path, "cannot open", errno);
    }
    if (::fstat(fd->get(), st) != 0) return Fail(path, "cannot read", errno);
    return CheckKind(path, *st);
  }

  // Ok when `name` is still the file `fd` was opened on, unchanged since the
  // read that gave `stamp` and `old_bytes`.
  Status StillAsRead(int fd, const std::string& name, const FileStamp& stamp, std::string_view old_bytes) {
    std::string path = Join(name);
    std::string current;
    bool too_large = false;
    if (!ReadAll(fd, old_bytes.size(), &current, &too_large) && !too_large) return Fail(path, "cannot read", errno);
    struct stat now;
    if (too_large || current != old_bytes || ::fstatat(fd_.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        StampOf(now) != stamp) {
      return Status::Changed(Join(name) + ": changed while being edited");
    }
    return Status::Ok();
  }

  static Status CheckKind(const std::string& path, const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return Status::Error(path + ": is a symbolic link");
    if (!S_ISREG(st.st_mode)) return Status::Error(path + ": is not a regular file");
    if (st.st_nlink > 1) {
      return Status::Error(path + ": has " + std::to_string(st.st_nlink) + " hard links");
    }
    return Status::Ok();
  }

  // No write bit at all is this platform's read-only attribute, and it binds
  // root too. Otherwise the running user must be allowed to write the file
  // itself, not merely the folder that the rename needs.
  Status CheckWritable(const std::string& name, const struct stat& st) {
    std::string path = Join(name);
    if ((st.st_mode & 0222) == 0) return Status::Error(path + ": is read-only");
    if (!Allowed("faccessat")) return Fail(path, "not writable", errno);
    if (::faccessat(fd_.get(), name.c_str(), W_OK, AT_EACCESS) != 0) {
      return Fail(path, "not writable", errno);
    }
    return Status::Ok();
  }

  Fd fd_;
  DIR* dir_ = nullptr;
  std::string path_;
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
    *folder = std::make_unique<PosixFolder>(fd, path);
    return Status::Ok();
  }

  // The files come from a Windows server: its code page, when given (the
  // window has no options), else byte by byte.
  unsigned CodePage() const override {
    const char* given = std::getenv("UTF8LISTING_CODEPAGE");
    return given ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : 0;
  }

  char Separator() const override { return '/'; }
};

}  // namespace

Platform& Default() {
  static PosixPlatform platform;
  return platform;
}

}  // namespace platform
