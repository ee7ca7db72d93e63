#include "platform/posix/metadata.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "platform/posix/syscalls.h"

namespace platform::posix {
namespace {

// Every extended attribute of `fd`, sorted by name. ACLs and security labels
// are extended attributes: a replacement with more or fewer of them would
// silently widen or narrow who may read or write the file.
bool ReadXattrs(int fd, Xattrs* out) {
  out->clear();
  std::vector<char> names;
  ssize_t size;
  do {
    size = sys::flistxattr(fd, nullptr, 0);
    if (size < 0) return errno == ENOTSUP;
    names.resize(static_cast<size_t>(size));
    size = sys::flistxattr(fd, names.data(), names.size());
  } while (size < 0 && errno == ERANGE);
  if (size < 0) return false;
  for (size_t at = 0; at < static_cast<size_t>(size);) {
    std::string name = names.data() + at;
    at += name.size() + 1;
    std::string value;
    ssize_t len;
    do {
      len = sys::fgetxattr(fd, name.c_str(), nullptr, 0);
      if (len < 0) break;
      value.resize(static_cast<size_t>(len));
      len = sys::fgetxattr(fd, name.c_str(), value.data(), value.size());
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
    if (sys::fremovexattr(to, name.c_str()) != 0 && errno != ENODATA) return false;
  }
  for (auto& [name, value] : want) {
    if (sys::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0) return false;
  }
  return true;
}

}  // namespace

bool GetFlags(int fd, unsigned* flags) {
  int value = 0;
  if (sys::GetFlags(fd, &value) != 0) return false;
  *flags = static_cast<unsigned>(value);
  return true;
}

bool ReadMetadata(int fd, Metadata* m) {
  struct stat st;
  if (sys::fstat(fd, &st) != 0) return false;
  m->mode = st.st_mode & 07777;
  m->uid = st.st_uid;
  m->gid = st.st_gid;
  unsigned flags = 0;
  m->has_flags = GetFlags(fd, &flags);
  m->flags = flags & kKeptFlags;
  return ReadXattrs(fd, &m->xattrs);
}

std::string KeepFlags(int out, const Metadata& kept) {
  unsigned flags = 0;
  if (kept.has_flags && GetFlags(out, &flags) && (flags & kKeptFlags) != kept.flags) {
    int value = static_cast<int>((flags & ~kKeptFlags) | kept.flags);
    if (sys::SetFlags(out, &value) != 0) return "cannot keep the file's flags";
  }
  return {};
}

std::string KeepOwnerModeAndXattrs(int out, const Metadata& kept) {
  struct stat mine;
  if (sys::fstat(out, &mine) != 0) return "cannot write temporary file";
  if (mine.st_uid != kept.uid || mine.st_gid != kept.gid) {
    if (sys::fchown(out, kept.uid, kept.gid) != 0) {
      return mine.st_uid != kept.uid ? "cannot keep the file's owner" : "cannot keep the file's group";
    }
  }
  // After fchown, which clears set-id bits. The original's ACL, if any,
  // agrees with its mode, so the order of the two does not matter.
  if (sys::fchmod(out, kept.mode) != 0) return "cannot keep the file's permissions";
  if (!SetXattrs(out, kept.xattrs)) return "cannot keep the file's extended attributes";
  return {};
}

}  // namespace platform::posix
