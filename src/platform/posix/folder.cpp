// Listing, looking, reading and the checks a replace makes first.
//
// POSIX has no hidden, system or volume-label bits. A name starting with '.'
// counts as hidden, which the sweep's mask lets through anyway. Nothing is
// taken as system or volume label: any rule for it (mount points, root-owned
// folders, lost+found) would be a guess, and a folder skipped by a guess gets
// no line at all, so the administrator would never learn of it.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <unistd.h>

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/folder.h"
#include "platform/in_place_range.h"
#include "platform/posix/lease.h"

namespace platform::posix {

PosixFolder::~PosixFolder() {
  // Whoever left it to us never came back: its outcome goes unheard, the
  // server's version still goes back in place.
  if (watch_) EndWatch();
  if (dir_) sys::closedir(dir_);
}

std::string PosixFolder::Join(const std::string& name) const {
  return path_.empty() || path_.back() == '/' ? path_ + name : path_ + "/" + name;
}

Status PosixFolder::Next(std::uint32_t mask, FolderEntry* entry) {
  if (!dir_) {
    int dup = sys::DupFd(fd_.get());
    if (dup < 0) return Fail(path_, "cannot list folder", errno);
    dir_ = sys::fdopendir(dup);
    if (!dir_) {
      int error = errno;
      sys::CloseQuietly(dup);
      return Fail(path_, "cannot list folder", error);
    }
  }
  for (;;) {
    struct dirent* d = sys::readdir(dir_);
    if (!d && errno != 0) return Fail(path_, "listing broke off", errno);
    if (!d) return Status::NotFound(path_ + ": no more entries");
    std::uint32_t attributes = 0;
    if (d->d_name[0] == '.' && std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) {
      attributes |= kHidden;
    }
    unsigned char type = d->d_type;
    if (type == DT_UNKNOWN || type == DT_LNK) {
      // A link to a folder is delivered as a folder, as Windows delivers a
      // directory link, and refused when opened.
      struct stat st;
      if (sys::fstatat(fd_.get(), d->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode)) type = DT_DIR;
    }
    if (type == DT_DIR) attributes |= kDirectory;
    if ((attributes & ~mask & (kHidden | kSystem | kVolumeLabel | kDirectory)) != 0) continue;
    entry->name = d->d_name;
    entry->attributes = attributes;
    return Status::Ok();
  }
}

Status PosixFolder::OpenFolder(const std::string& name, std::unique_ptr<Folder>* folder) {
  std::string path = Join(name);
  int fd = sys::Retry([&] { return sys::openat(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) {
    int error = errno;
    if (IsLink(name)) return Status::Error(path + " is a symbolic link, not a folder");
    return Fail(path, "cannot open folder", error);
  }
  *folder = std::make_unique<PosixFolder>(fd, path, dry_run_);
  return Status::Ok();
}

// Only "no such name" means no file: a passing fault is never taken for a
// missing file.
Status PosixFolder::FileExists(const std::string& name) {
  struct stat st;
  if (sys::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return S_ISDIR(st.st_mode) ? Status::NotFound(Join(name) + " is a folder") : Status::Ok();
  }
  if (errno == ENOENT || errno == ENOTDIR) return Status::NotFound(Join(name) + ": no such file");
  return Fail(Join(name), "cannot look for the file", errno);
}

Status PosixFolder::ReadFile(const std::string& name, std::uint64_t max_size, std::string* bytes, ReadState* read) {
  std::string path = Join(name);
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
  if (sys::fstat(fd.get(), &st) != 0) return Fail(path, "cannot read", errno);
  read->stamp = StampOf(st);
  read->kept.reset();
  return Status::Ok();
}

Status PosixFolder::Identity(std::uint64_t* device, std::uint64_t* inode) {
  struct stat st;
  if (sys::fstat(fd_.get(), &st) != 0) return Fail(path_, "cannot identify folder", errno);
  *device = st.st_dev;
  *inode = st.st_ino;
  return Status::Ok();
}

// What the real run needs besides its checks: the lease it takes, taken and
// let go of at once (that changes nothing, and it is refused while another
// process holds the file open for writing), and, unless the edit goes into
// the file itself, the room for a new file of the edit's size. Root may use
// the blocks and inodes a file system keeps back for it.
Status PosixFolder::CheckReplaceable(const std::string& name, std::string_view old_bytes, std::string_view bytes) {
  std::string path = Join(name);
  Fd fd;
  struct stat st;
  if (Status s = OpenRegular(name, &fd, &st); !s.ok()) return s;
  if (Status s = CheckWritable(name, st, fd.get()); !s.ok()) return s;
  {
    Lease lease;
    if (Status s = lease.Take(fd.get(), path); !s.ok()) return s;
  }
  size_t first = 0, end = 0;
  if (InPlaceRange(old_bytes, bytes, &first, &end)) return Status::Ok();
  struct statvfs vfs;
  if (sys::fstatvfs(fd_.get(), &vfs) != 0) return Status::Ok();
  bool root = ::geteuid() == 0;
  if (vfs.f_files != 0 && (root ? vfs.f_ffree : vfs.f_favail) == 0) {
    return Fail(path, "cannot create temporary file", ENOSPC);
  }
  std::uint64_t block = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  std::uint64_t need = block ? (bytes.size() + block - 1) / block : 0;
  if (need > (root ? vfs.f_bfree : vfs.f_bavail)) return Fail(path, "cannot write temporary file", ENOSPC);
  return Status::Ok();
}

bool PosixFolder::IsInode(const std::string& name, const struct stat& st) {
  struct stat now;
  return sys::fstatat(fd_.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(now, st);
}

void PosixFolder::RemoveIfInode(const std::string& name, const struct stat& st) {
  if (IsInode(name, st)) sys::unlinkat(fd_.get(), name.c_str(), 0);
}

bool PosixFolder::IsLink(const std::string& name) {
  struct stat st;
  return sys::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Opens `name` for reading only if it is a regular file with a single link.
// The kind is checked before the open so that a FIFO or device is never
// opened (no hang, no side effect), and again on the open handle.
Status PosixFolder::OpenRegular(const std::string& name, Fd* fd, struct stat* st) {
  std::string path = Join(name);
  if (sys::fstatat(fd_.get(), name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Status::NotFound(path + ": no such file");
    return Fail(path, "cannot read", errno);
  }
  if (Status s = CheckKind(path, *st); !s.ok()) return s;
  *fd = Fd(sys::Retry([&] {
    return sys::openat(fd_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }));
  if (fd->get() < 0) {
    if (errno == ENOENT) return Status::NotFound(path + ": no such file");
    if (errno == ELOOP) return Status::Error(path + " is a symbolic link");
    return Fail(path, "cannot open", errno);
  }
  if (sys::fstat(fd->get(), st) != 0) return Fail(path, "cannot read", errno);
  return CheckKind(path, *st);
}

// Ok when `name` is still the file `fd` was opened on, unchanged since the
// read that gave `stamp` and `old_bytes`. `change_time`: also unchanged in
// mode, owner and attributes (false after our own rename, which bumps the
// change time).
Status PosixFolder::StillAsRead(int fd, const std::string& name, const FileStamp& stamp, std::string_view old_bytes,
                                bool change_time) {
  std::string path = Join(name);
  std::string current;
  bool too_large = false;
  if (!ReadAll(fd, old_bytes.size(), &current, &too_large) && !too_large) return Fail(path, "cannot read", errno);
  struct stat now;
  if (too_large || current != old_bytes || sys::fstatat(fd_.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      (change_time ? StampOf(now) != stamp : WithoutChangeTime(StampOf(now)) != WithoutChangeTime(stamp))) {
    return Status::Changed(Join(name) + " changed while being edited");
  }
  return Status::Ok();
}

Status PosixFolder::CheckKind(const std::string& path, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return Status::Error(path + " is a symbolic link");
  if (!S_ISREG(st.st_mode)) return Status::Error(path + " is not a regular file");
  if (st.st_nlink > 1) return Status::Error(path + " has " + std::to_string(st.st_nlink) + " hard links");
  return Status::Ok();
}

// Everything the replace will need, checked before anything is made, so that
// a dry run refuses what the real run would, with the same reason. No write
// bit at all is this platform's read-only attribute, and it binds root too.
// Otherwise the running user must be allowed to write the file itself, not
// merely the folder that the rename needs.
Status PosixFolder::CheckWritable(const std::string& name, const struct stat& st, int fd) {
  std::string path = Join(name);
  if ((st.st_mode & 0222) == 0) return Status::Error(path + " is read-only");
  unsigned flags = 0;
  if (GetFlags(fd, &flags)) {
    if (flags & FS_IMMUTABLE_FL) return Fail(path, "is immutable", EPERM);
    if (flags & FS_APPEND_FL) return Fail(path, "is append-only", EPERM);
  }
  if (sys::faccessat(fd_.get(), name.c_str(), W_OK, AT_EACCESS) != 0) return Fail(path, "not writable", errno);
  // A temporary file must never be made where it could not be removed.
  if (GetFlags(fd_.get(), &flags)) {
    if (flags & FS_IMMUTABLE_FL) return Fail(path, "its folder is immutable", EPERM);
    if (flags & FS_APPEND_FL) return Fail(path, "its folder is append-only", EPERM);
  }
  if (sys::faccessat(fd_.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
    return Fail(path, "cannot create temporary file", errno);
  }
  struct statx sx;
  if (sys::statx(fd, "", AT_EMPTY_PATH, 0, &sx) == 0 && (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
      (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT)) {
    return Fail(path, "has something mounted over it", EBUSY);
  }
  // Only root may give a file away, and only to a group it is in. A new
  // file gets our group, or the folder's where the folder passes it on.
  struct stat folder;
  if (::geteuid() != 0 && sys::fstat(fd_.get(), &folder) == 0) {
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

}  // namespace platform::posix
