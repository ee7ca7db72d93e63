// Recovery at the start of each user folder: what a killed run left beside
// the settings file is removed only when it is provably that run's own.

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/folder.h"

namespace platform::posix {

// A leftover of a run that is gone is removed only when it is provably ours:
// it holds exactly the content its name records (our edit, killed before or
// after the swap), or it is the original that name records and our edit of
// it stands at `name`. Anything else at such a name is a version of the
// server's: it stays, with a note.
Status PosixFolder::Recover(const std::string& name, std::vector<std::string>* done, Status* file) {
  int dup = sys::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return Fail(path_, "cannot look for leftovers of an interrupted run", errno);
  DIR* dir = sys::fdopendir(dup);
  if (!dir) {
    int error = errno;
    sys::CloseQuietly(dup);
    return Fail(path_, "cannot look for leftovers of an interrupted run", error);
  }
  std::vector<std::pair<std::string, TempInfo>> stale;
  for (;;) {
    struct dirent* d = sys::readdir(dir);
    if (!d) break;
    TempInfo info;
    if (!ParseTemp(name, d->d_name, &info) || info.pid == static_cast<std::uint64_t>(::getpid())) continue;
    if (sys::kill(static_cast<pid_t>(info.pid), 0) == 0 || errno != ESRCH) continue;
    stale.emplace_back(d->d_name, info);
  }
  int error = errno;
  sys::closedir(dir);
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
      if (Status s = CheckRemovable(leftover); !s.ok()) return s;
      done->push_back(Join(leftover) + (holds_edit ? ": a temporary file left by an interrupted run; a real run removes it"
                                                   : ": the old version an interrupted run had replaced by its edit; "
                                                     "a real run removes it"));
      continue;
    }
    if (!IsInode(leftover, st)) continue;
    if (sys::unlinkat(fd_.get(), leftover.c_str(), 0) != 0) {
      if (errno == ENOENT) continue;
      return Fail(Join(leftover), "cannot remove the temporary file of an interrupted run", errno);
    }
    done->push_back(Join(leftover) + (holds_edit ? ": removed, a temporary file left by an interrupted run"
                                                 : ": removed, the old version an interrupted run had "
                                                   "replaced by its edit"));
  }
  *file = FileExists(name);
  return Status::Ok();
}

// For a dry run: what would keep the real run from removing `leftover`
// fails the dry run too.
Status PosixFolder::CheckRemovable(const std::string& leftover) {
  unsigned flags = 0;
  struct statx sx;
  bool fixed = sys::statx(fd_.get(), leftover.c_str(), AT_SYMLINK_NOFOLLOW, 0, &sx) == 0 &&
               (sx.stx_attributes & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND));
  if (fixed || (GetFlags(fd_.get(), &flags) && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)))) {
    return Fail(Join(leftover), "cannot remove the temporary file of an interrupted run", EPERM);
  }
  if (sys::faccessat(fd_.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
    return Fail(Join(leftover), "cannot remove the temporary file of an interrupted run", errno);
  }
  return Status::Ok();
}

// True when `name` is a plain file with one link holding exactly the content
// `info` records. `st` gets what stands at `name` (mode 0 if nothing).
bool PosixFolder::HoldsContent(const std::string& name, const TempInfo& info, struct stat* st) {
  *st = {};
  if (sys::fstatat(fd_.get(), name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) {
    st->st_mode = 0;
    return false;
  }
  if (!S_ISREG(st->st_mode) || st->st_nlink != 1 || static_cast<std::uint64_t>(st->st_size) != info.size) {
    return false;
  }
  Fd fd(sys::openat(fd_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat opened;
  if (fd.get() < 0 || sys::fstat(fd.get(), &opened) != 0 || !SameFile(opened, *st)) return false;
  std::string bytes;
  bool too_large = false;
  return ReadAll(fd.get(), info.size, &bytes, &too_large) && ContentHash(bytes) == info.hash;
}

}  // namespace platform::posix
