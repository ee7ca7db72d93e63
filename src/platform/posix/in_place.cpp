// The edit written into the file itself, under a write lease: nobody else
// has the file open from the lease's grant to the flush, and an open by the
// server in that time waits the few microseconds of our write, then finds
// the file whole. No version of the server's is taken from its name, so
// none can be lost, nor shown after a newer one.

#include <fcntl.h>

#include <cerrno>

#include "platform/posix/folder.h"
#include "platform/posix/lease.h"

namespace platform::posix {

Status PosixFolder::WriteInPlace(const std::string& name, Fd* original, const struct stat& st,
                                 const FileStamp& stamp, std::string_view old_bytes, std::string_view bytes,
                                 size_t first, size_t end, bool* done) {
  std::string path = Join(name);
  *done = true;
  if (Status s = CheckWritable(name, st, original->get()); !s.ok()) return s;
  Fd fd(sys::Retry([&] {
    return sys::openat(fd_.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }));
  if (fd.get() < 0) {
    if (errno == ENOENT) return Status::Changed(path + " was replaced while being edited");
    if (errno == ELOOP) return Status::Error(path + " is a symbolic link");
    return Fail(path, "cannot open for writing", errno);
  }
  struct stat before;
  if (sys::fstat(fd.get(), &before) != 0) return Fail(path, "cannot read", errno);
  if (!SameFile(before, st)) return Status::Changed(path + " was replaced while being edited");
  // Our own reading descriptor would keep the lease from us.
  original->Reset();
  WriteLease lease;
  if (lease.Take(fd.get()) != WriteLease::Result::kHeld) {
    *done = false;
    return Status::Ok();
  }
  if (Status s = StillAsRead(fd.get(), name, stamp, old_bytes, true); !s.ok()) return s;
  if (!sys::Ask(sys::Step::kGetLease)) return Status::Changed(path + " was opened by another process while being edited");
  if (!sys::Ask(sys::Step::kPwrite)) return Fail(path, "cannot write", errno);
  // A chmod or chown comes through no open, so no lease shows it: the last
  // look at the mode and owner comes after every step that can wait, right
  // before the write. A file made read-only before it is not written; the
  // edit is redone, or refused, on what the file is now. One made read-only
  // after it was made so after the write.
  struct stat now;
  if (sys::fstat(fd.get(), &now) != 0) return Status::Changed(path + " could not be looked at before the edit");
  if (now.st_mode != before.st_mode || now.st_uid != before.st_uid || now.st_gid != before.st_gid) {
    return Status::Changed(path + " changed while being edited");
  }
  {
    // From the last look at the lease to the end of the write, an open by
    // the server waits (microseconds), so that it never meets the write
    // halfway. Stopped here for longer than the kernel's lease-break time
    // (SIGSTOP, a debugger), the sweep would lose that guard.
    LeasePin pin(fd.get(), F_WRLCK);
    if (!pin.ok()) {
      *done = false;
      return Status::Ok();
    }
    if (sys::PinnedGetLease(fd.get()) != F_WRLCK) {
      return Status::Changed(path + " was opened by another process while being edited");
    }
    for (size_t at = first; at < end;) {
      ssize_t n = sys::PinnedPwrite(fd.get(), bytes.data() + at, end - at, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int error = errno;
        // Within one sector: whatever part went in is put back as it was.
        if (at > first) (void)!sys::PinnedPwrite(fd.get(), old_bytes.data() + first, at - first, static_cast<off_t>(first));
        return Fail(path, "cannot write", error);
      }
      at += static_cast<size_t>(n);
    }
  }
  if (sys::Retry([&] {
        LeaseSignalsElsewhere flushing;
        return sys::fdatasync(fd.get());
      }) != 0) {
    return Fail(path, "the value was changed, but flushing it failed; the change may not survive a power cut", errno);
  }
  struct stat after;
  // A failed look counts as a change: the file is read again.
  if (sys::fstat(fd.get(), &after) != 0) return Status::Changed(path + " could not be looked at after the edit");
  // A rename by the server while we wrote left our edit in the file it
  // replaced; its own new file stands, and the edit is redone on it.
  if (after.st_nlink != 1 || !IsInode(name, after)) {
    return Status::Changed(path + " was replaced by the server while being edited");
  }
  // An open since our write may be a writer about to put its own content
  // over ours: the file is read again, and where our edit stands that is
  // all.
  if (lease.Broken()) return Status::Changed(path + " was opened by another process while being edited");
  return Status::Ok();
}

}  // namespace platform::posix
