// The replace: a complete temporary file beside the original, then one
// exchange of the two names, then a look at what came out. An edit of bytes
// of the same length goes into the file itself instead (in_place.cpp).

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <thread>

#include "platform/posix/folder.h"
#include "platform/in_place_range.h"
#include "platform/posix/lease.h"

namespace platform::posix {
namespace {

// The most an open waiting on our file is given of the current version (a
// settings file is far smaller); a larger one: as without the lease.
constexpr std::uint64_t kMostServed = 1 << 20;

// How long after the exchange an open of the old file that was under way
// before it (a server descheduled inside its open) is waited for with the
// name's readers held back; and how long the old file is kept at our name,
// watched, so that one stalled longer still shows and gets its version
// back. An open stalled longer than that writes into a removed file.
constexpr std::chrono::microseconds kStalledOpen{1000};
constexpr std::chrono::microseconds kLateOpen{20000};

}  // namespace

Status PosixFolder::ReplaceFile(const std::string& name, ReadState& read, std::string_view old_bytes,
                                std::string_view bytes) {
  std::string path = Join(name);
  if (dry_run_) return Status::Error(path + ": not written: a dry run");
  if (Status s = EndWatch(); !s.ok()) return s;
  const FileStamp& stamp = read.stamp;
  Fd original;
  struct stat st;
  if (Status s = OpenRegular(name, &original, &st); !s.ok()) return s;
  if (StampOf(st) != stamp) return Status::Changed(path + " changed while being edited");
  size_t first = 0, end = 0;
  if (InPlaceRange(old_bytes, bytes, &first, &end)) {
    bool done = false;
    Status s = WriteInPlace(name, &original, st, stamp, old_bytes, bytes, first, end, &done);
    if (done) return s;
    // No write lease to be had (a reader keeps the file open, a file system
    // without leases): the replace, guarded by its read lease.
    if (Status r = OpenRegular(name, &original, &st); !r.ok()) return r;
  }
  // Held from before the file is read again until after the swap: any open
  // for writing or truncate by the server in between shows.
  Lease lease;
  if (Status s = lease.Take(original.get(), path); !s.ok()) return s;
  if (StampOf(st) != stamp) return Status::Changed(path + " changed while being edited");
  if (Status s = StillAsRead(original.get(), name, stamp, old_bytes, true); !s.ok()) return s;
  if (Status s = CheckWritable(name, st, original.get()); !s.ok()) return s;
  Metadata kept;
  if (!ReadMetadata(original.get(), &kept)) return Fail(path, "cannot read the file's attributes", errno);
  Temp temp;
  if (Status s = MakeTemp(name, st, kept, bytes, &temp); !s.ok()) return s;
  return Swap(name, original, st, stamp, old_bytes, kept, temp, lease);
}

// The temporary file gets its name only once it is complete, so that
// whatever a killed run leaves at our names holds exactly what the name
// records. Where the file system has no unnamed files, it is named at once,
// and a partial one a killed run leaves is kept by later runs.
Status PosixFolder::MakeTemp(const std::string& name, const struct stat& st, const Metadata& kept,
                             std::string_view bytes, Temp* temp) {
  std::string path = Join(name);
  Fd out(sys::Retry([&] { return sys::openat(fd_.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); }));
  bool unnamed = out.get() >= 0;
  if (!unnamed && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) {
    return Fail(path, "cannot create temporary file", errno);
  }
  for (int attempt = 0; attempt < 8 && out.get() < 0; ++attempt) {
    temp->name = TempName(name, UniquePart(), st.st_ino, bytes);
    out = Fd(sys::Retry([&] {
      return sys::openat(fd_.get(), temp->name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }));
    if (out.get() < 0 && errno != EEXIST) return Fail(path, "cannot create temporary file", errno);
  }
  if (out.get() < 0) return Fail(path, "cannot create temporary file", EEXIST);
  struct stat made {};
  sys::fstat(out.get(), &made);

  auto abandon = [&](std::string_view what, int error) {
    out.Reset();
    if (!temp->name.empty()) RemoveIfInode(temp->name, made);
    return Fail(path, what, error);
  };
  if (std::string failed = KeepFlags(out.get(), kept); !failed.empty()) return abandon(failed, errno);
  if (!WriteAll(out.get(), bytes)) return abandon("cannot write temporary file", errno);
  if (std::string failed = KeepOwnerModeAndXattrs(out.get(), kept); !failed.empty()) return abandon(failed, errno);
  if (sys::Retry([&] {
        LeaseSignalsElsewhere flushing;
        return sys::fsync(out.get());
      }) != 0) {
    return abandon("cannot flush temporary file", errno);
  }
  if (sys::fstat(out.get(), &temp->written) != 0) return abandon("cannot write temporary file", errno);
  for (int attempt = 0; unnamed && temp->name.empty() && attempt < 8; ++attempt) {
    std::string candidate = TempName(name, UniquePart(), st.st_ino, bytes);
    std::string self = "/proc/self/fd/" + std::to_string(out.get());
    // Without /proc, the privileged way.
    if (sys::linkat(AT_FDCWD, self.c_str(), fd_.get(), candidate.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
        (errno == ENOENT && sys::linkat(out.get(), "", fd_.get(), candidate.c_str(), AT_EMPTY_PATH) == 0)) {
      temp->name = candidate;
    } else if (errno != EEXIST) {
      return abandon("cannot create temporary file", errno);
    }
  }
  if (temp->name.empty()) return abandon("cannot create temporary file", EEXIST);
  if (sys::fstat(out.get(), &temp->written) != 0) return abandon("cannot write temporary file", errno);
  temp->fd = std::move(out);
  return Status::Ok();
}

Status PosixFolder::Swap(const std::string& name, Fd& original, const struct stat& st, const FileStamp& stamp,
                         std::string_view old_bytes, const Metadata& kept, const Temp& temp, Lease& lease) {
  std::string path = Join(name);
  const struct stat& written = temp.written;
  auto abandon = [&](std::string_view what, int error) {
    RemoveIfInode(temp.name, written);
    return Fail(path, what, error);
  };
  // Last look before the swap: the server may have rewritten the file, in
  // place or by a rename of its own, or changed its mode, owner or
  // attributes (the change time shows those), since we read it.
  Status last = StillAsRead(original.get(), name, stamp, old_bytes, true);
  if (last.ok() && lease.Broken()) last = Status::Changed(path + " was opened for writing while being edited");
  if (!last.ok()) {
    RemoveIfInode(temp.name, written);
    return last;
  }
  if (!IsInode(temp.name, written)) {
    return Status::Error(path + ": our temporary file was replaced by another while being written; the file is kept as it was");
  }
  // Our file under a write lease from here until what it turns out to be
  // is settled: an open of the name that finds it meanwhile waits, and is
  // never let go to read a version older than one the name already showed
  // (the server's, renamed over the name in the instant before the
  // exchange and swapped out by it). Where none can be had (a stranger
  // opened our name, a file system without leases), no such guard.
  HeldWriteLease ours;
  ours.Take(temp.fd.get());
  if (sys::RenameExchange(fd_.get(), temp.name.c_str(), name.c_str()) != 0) {
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return abandon("cannot replace file", errno);
    // A file system that cannot swap: a plain rename, with the last look
    // above as the only guard.
    if (sys::renameat(fd_.get(), temp.name.c_str(), fd_.get(), name.c_str()) != 0) {
      return abandon("cannot replace file", errno);
    }
    ours.Release();
    lease.Release();
    return FlushFolder(path);
  }
  // Swapped, not renamed over. From here on nothing is removed but our own
  // file as we wrote it, and the original as we read it once a newer
  // version stands at the name; any other version is kept.
  return AfterExchange({name, temp.name, written, st, original.get(), stamp, old_bytes, temp.fd.get()}, original,
                       kept, lease, ours);
}

// What came out of the exchange is looked at at once, so that a version the
// server wrote in the instant since the last look is back in place within
// microseconds.
Status PosixFolder::AfterExchange(const Swapped& swapped, Fd& original, const Metadata& kept, Lease& lease,
                                  HeldWriteLease& ours) {
  const auto exchanged = std::chrono::steady_clock::now();
  std::string path = Join(swapped.name);
  const std::string& name = swapped.name;
  const std::string& temp = swapped.temp;
  struct stat swapped_out {};
  sys::fstatat(fd_.get(), temp.c_str(), &swapped_out, AT_SYMLINK_NOFOLLOW);
  if (!IsInode(name, swapped.written)) {
    // Renamed over by the server: an open that found ours before that came
    // before the server's newer version.
    ours.Release();
    struct stat at_name;
    if (LookWhole(name, &at_name) == 0 && S_ISREG(at_name.st_mode) && at_name.st_nlink == 1) {
      // The server renamed a newer file of its own into place just now.
      return Settle(swapped, Status::Changed(path + " was replaced by the server while being edited"));
    }
    // What came in through our temporary name is no file of the server's:
    // swap back.
    if (sys::RenameExchange(fd_.get(), temp.c_str(), name.c_str()) != 0) {
      return Fail(path, "our temporary file was replaced by another, and putting the file back failed; it is at " + temp, errno);
    }
    return Status::Error(path + ": our temporary file was replaced by another while being written; the file is kept as it was");
  }
  Status after = StillAsRead(swapped.original_fd, temp, swapped.stamp, swapped.old_bytes, false);
  Metadata now;
  struct stat original_now;
  if (after.ok() && !ReadMetadata(swapped.original_fd, &now)) {
    after = Fail(path, "cannot read the file's attributes", errno);
  } else if (after.ok() && now != kept) {
    after = Status::Changed(path + " changed while being replaced");
  }
  // A hard link made just before the swap would keep the old content.
  if (after.ok() && sys::fstat(swapped.original_fd, &original_now) == 0 && original_now.st_nlink != 1) {
    after = Status::Error(path + " got another hard link while being replaced");
  }
  if (after.ok() && lease.Broken()) after = Status::Changed(path + " was opened for writing while being replaced");
  if (!after.ok()) {
    lease.Release();
    return PutBack(swapped, swapped_out, after, ours, false);
  }
  // An open for writing that found the old file just before the exchange
  // shows within moments: as a broken lease, or as a writer when the lease
  // is taken again. Until then an open of the name waits on ours, so that
  // no reader sees our edit before the old file is known to be unwritten;
  // a writer's version is put back, and a reader waiting is given it.
  std::this_thread::sleep_until(exchanged + kStalledOpen);
  // From here on an open for writing that reaches the old file waits on
  // its lease until the old file is back at the name, so that the server
  // never reads ours, older than its write, in between. Pinned before the
  // lease is looked at: one let through just before shows as a lease let
  // go, where taking it again would hide it.
  auto pin = std::make_unique<LeasePin>(swapped.original_fd, F_RDLCK);
  if (!pin->ok()) pin.reset();
  if (lease.Broken() || !lease.Retake()) {
    lease.Release();
    return PutBack(swapped, swapped_out, Status::Changed(path + " was opened for writing while being replaced"), ours,
                   false);
  }
  // Ours is the newest: whoever waits on it reads it.
  ours.Release();
  // One that shows only by the time the folder is flushed gets its file
  // back too; one later still, while the old file is watched.
  Status flushed = FlushFolder(path);
  if (lease.Broken() || !lease.Retake()) {
    Status back = PutBack(swapped, swapped_out, Status::Changed(path + " was opened for writing while being replaced"),
                          ours, true);
    pin.reset();
    lease.Release();
    return back;
  }
  watch_.reset(new Watch{name, temp, swapped.written, swapped.original, swapped_out, std::move(original),
                         swapped.stamp, std::string(swapped.old_bytes), std::move(lease), std::move(pin),
                         exchanged + kLateOpen});
  if (!watch_to_caller_) {
    if (Status s = EndWatch(); !s.ok()) return s;
  }
  return flushed;
}

Status PosixFolder::EndWatch() {
  if (!watch_) return Status::Ok();
  std::unique_ptr<Watch> w = std::move(watch_);
  std::this_thread::sleep_until(w->ends);
  if (w->lease.Broken() || !w->lease.Retake()) {
    // Ours is long at the name: nothing waits on it. The writer waiting on
    // the old file is let go once that is back at the name.
    HeldWriteLease none;
    Swapped s{w->name, w->temp, w->written, w->original, w->original_fd.get(), w->stamp, w->old_bytes, -1};
    Status back = PutBack(s, w->swapped_out,
                          Status::Changed(Join(w->name) + " was opened for writing while being replaced"), none, true);
    w->pin.reset();
    w->lease.Release();
    return back;
  }
  // The old content; a failure leaves a copy that a later run removes.
  RemoveIfInode(w->temp, w->swapped_out);
  return Status::Ok();
}

int PosixFolder::LookWhole(const std::string& name, struct stat* st) {
  for (int look = 0;; ++look) {
    int r = sys::LookAt(fd_.get(), name.c_str(), st);
    if (r != 0 || st->st_nlink != 0 || look == 1000) return r;
    std::this_thread::yield();
  }
}

// After a swap that turned out to race with the server: what we swapped out
// (`swapped_out`, at the temporary name) goes back in place, unless the
// server has since put a newer one at the name itself. A rename by the
// server between our look and an exchange shows as a stranger at the
// temporary name: it is the newest, and is swapped back in. Meanwhile the
// one that exchange put at the name is held (HoldAt), so that an open that
// finds it there waits and then reads the newest. `why` is returned when
// all is back. `original_leased`: our descriptor of the original still
// carries its read lease, which a writer waits on.
Status PosixFolder::PutBack(const Swapped& s, const struct stat& swapped_out, Status why, HeldWriteLease& ours,
                            bool original_leased) {
  std::string path = Join(s.name);
  struct stat at_name = s.written, at_temp = swapped_out;
  std::unique_ptr<Held> held;  // what the last exchange put at the name
  for (int round = 0; round < 6; ++round) {
    if (!IsInode(s.name, at_name)) break;  // a newer file of the server's stands at the name
    // The original, which we hold open already, only once our descriptor
    // of it is let go: that would let the writer waiting on it through.
    bool original = SameFile(at_temp, s.original);
    std::unique_ptr<Held> next = original && original_leased ? nullptr
                                 : HoldAt(s.temp, at_temp, original ? s.original_fd : -1);
    if (sys::RenameExchange(fd_.get(), s.temp.c_str(), s.name.c_str()) != 0) {
      return Fail(path, "changed while being replaced; the server's version is kept as " + Join(s.temp), errno);
    }
    std::swap(at_name, at_temp);
    if (held) ServeNewest(*held, next.get(), s.name);
    held = std::move(next);
    struct stat now;
    if (sys::fstatat(fd_.get(), s.temp.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail(path, "changed while being replaced, and what was swapped out is gone", errno);
    }
    if (!SameFile(now, at_temp)) {
      at_temp = now;  // renamed to the name just before the exchange
      continue;
    }
    held.reset();  // the one meant stands at the name
    if (ours.held()) {
      // Ours is off the name: nothing more can find it there. An open that
      // found it while it stood there waits on its lease, or reaches it
      // only later (its look at the name came before the put-back): either
      // reads the bytes now at the name.
      if (ours.Waited() || IsInode(s.temp, s.written)) {
        Status served = ServeWaiter(s, ours);
        return served.ok() ? Settle(s, why) : served;
      }
      ours.Release();
    }
    // Written into through the name: ours holds the server's newest.
    if (SameFile(now, s.written) && WithoutChangeTime(StampOf(now)) != WithoutChangeTime(StampOf(s.written))) {
      continue;
    }
    return Settle(s, why);
  }
  return Settle(s, why);
}

// A version of the server's at `name` (our temporary name), open for
// writing under a held write lease; null where none can be had (another
// open of it, a file we may not write, not a plain file). `replacing`, our
// own descriptor of that file, which would keep the lease from us, is made
// this one.
std::unique_ptr<PosixFolder::Held> PosixFolder::HoldAt(const std::string& name, const struct stat& expected,
                                                       int replacing) {
  if (!S_ISREG(expected.st_mode)) return nullptr;
  auto held = std::make_unique<Held>();
  held->fd = Fd(sys::Retry([&] {
    return sys::openat(fd_.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }));
  struct stat st {};
  if (held->fd.get() < 0 || sys::fstat(held->fd.get(), &st) != 0 || !SameFile(st, expected) ||
      (replacing >= 0 && sys::Dup3(held->fd.get(), replacing) < 0) || !held->lease.Take(held->fd.get())) {
    return nullptr;
  }
  return held;
}

// `held` came off the name again: an open that found it there meanwhile
// reads the bytes now at the name, the newest. They are read through
// `newest` where that holds them: an open of the name would meet its lease.
void PosixFolder::ServeNewest(Held& held, Held* newest, const std::string& name) {
  if (!held.lease.Waited()) return;
  Fd opened;
  if (!newest) {
    opened = Fd(sys::Retry([&] {
      return sys::openat(fd_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }));
  }
  std::string bytes;
  bool too_large = false, closed = false, written = false;
  struct stat after {};
  int from = newest ? newest->fd.get() : opened.get();
  if (from < 0 || !ReadAll(from, kMostServed, &bytes, &too_large)) return;
  Serve(held.fd.get(), held.lease, bytes, &closed, &written, &after);
}

// An open that found our file at the name in the instant before the
// put-back waits on our lease. It is let go only once our file holds the
// bytes now at the name, so that it reads the current version. A writer
// among such opens (one that saves in place) then puts its newer version
// into our file: that goes to the name, and what it replaces is removed
// once a lease shows nobody holds it. Ok when the newest stands at the
// name, with at most a copy of it left at our name (for Settle).
Status PosixFolder::ServeWaiter(const Swapped& s, HeldWriteLease& ours) {
  std::string path = Join(s.name);
  // Held until the waiter is done, so that no open reads the name's file
  // while a newer version may be on its way into ours.
  // (Open for writing too, should an open find it in turn; a file we may
  // not write is still read.)
  Fd current;
  int access = O_RDWR;
  for (int mode : {O_RDWR, O_RDONLY}) {
    access = mode;
    current = Fd(sys::Retry([&] {
      return sys::openat(fd_.get(), s.name.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }));
    if (current.get() >= 0 || errno != EACCES) break;
  }
  struct stat current_st {};
  std::string bytes;
  bool too_large = false;
  if (current.get() < 0 || sys::fstat(current.get(), &current_st) != 0 || !S_ISREG(current_st.st_mode) ||
      !ReadAll(current.get(), kMostServed, &bytes, &too_large)) {
    // Nothing to give it: as without the lease.
    ours.Release();
    return Status::Ok();
  }
  // The original back at the name: our own descriptor of it would keep
  // that lease from us (its read lease is let go by now: ours is held only
  // until then), and the server's next read would find the name unguarded
  // while its newer version is still in ours. It becomes this one.
  if (access == O_RDWR && SameFile(current_st, s.original)) sys::Dup3(current.get(), s.original_fd);
  HeldWriteLease guard;
  guard.Take(current.get());
  bool closed = false, written = false;
  struct stat after {};
  Serve(s.written_fd, ours, bytes, &closed, &written, &after);
  if (!written) {
    // A copy of what stands, unless someone still holds it.
    if (closed) RemoveIfInode(s.temp, after);
    return Status::Ok();
  }
  // A rename by the server since leaves ours to Settle, as an older one.
  if (closed && !IsInode(s.name, current_st)) return Status::Ok();
  // What is at our name, kept under a name no later run removes.
  auto keep = [&] {
    std::string kept = KeptName(s.name, UniquePart());
    return Join(sys::RenameNoReplace(fd_.get(), s.temp.c_str(), kept.c_str()) == 0 ? kept : s.temp);
  };
  const std::string newest = "the server saved it into our file while it was being replaced; its newest version is kept as ";
  if (!closed) return Status::Error(path + ": " + newest + keep() + " (still open by the server)");
  if (sys::RenameExchange(fd_.get(), s.temp.c_str(), s.name.c_str()) != 0) {
    int error = errno;
    return Fail(path, newest + keep(), error);
  }
  // The newest at the name; the one it replaced is the server's older
  // version, removed where its lease shows nobody holds it.
  if (guard.held() && guard.Waited()) {
    // An open found it meanwhile: it gets the newest, as above.
    std::string newer;
    if (!ReadAll(s.written_fd, kMostServed, &newer, &too_large)) return Status::Ok();
    Serve(current.get(), guard, newer, &closed, &written, &after);
    if (written) {
      return Status::Error(path + ": the server saved it twice while it was being replaced; its newest version is in "
                           "place, or else kept as " + keep());
    }
    if (closed) RemoveIfInode(s.temp, current_st);
  } else if (guard.held()) {
    RemoveIfInode(s.temp, current_st);
  }
  return Status::Ok();
}

void PosixFolder::Serve(int fd, HeldWriteLease& lease, const std::string& bytes, bool* closed, bool* written,
                        struct stat* after) {
  struct stat served {};
  bool copied = sys::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()) &&
                sys::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0 && sys::fstat(fd, &served) == 0;
  lease.Release();
  WriteLease done;
  *closed = done.Take(fd) == WriteLease::Result::kHeld;
  std::string now;
  bool too_large = false;
  *written = !copied || sys::fstat(fd, after) != 0 || !ReadAll(fd, kMostServed, &now, &too_large) || now != bytes ||
             WithoutChangeTime(StampOf(*after)) != WithoutChangeTime(StampOf(served));
}

// The newest version stands at the name; what is at the temporary name is
// removed only if it is our own file as written or the original as we read
// it. Anything else is a version of the server's: it is kept, and the run
// fails naming where.
Status PosixFolder::Settle(const Swapped& s, Status why) {
  struct stat now;
  if (sys::fstatat(fd_.get(), s.temp.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return why;
  bool ours = SameFile(now, s.written) && WithoutChangeTime(StampOf(now)) == WithoutChangeTime(StampOf(s.written));
  bool old = SameFile(now, s.original) && StillAsRead(s.original_fd, s.temp, s.stamp, s.old_bytes, false).ok();
  if (ours || old) {
    RemoveIfInode(s.temp, now);
    return why;
  }
  std::string kept = KeptName(s.name, UniquePart());
  std::string at = sys::RenameNoReplace(fd_.get(), s.temp.c_str(), kept.c_str()) == 0 ? kept : s.temp;
  return Status::Error(Join(s.name) + ": the server saved it again while it was being replaced; its newest "
                       "version is in place, an older one is kept as " + Join(at));
}

Status PosixFolder::FlushFolder(const std::string& path) {
  if (sys::Retry([&] {
        LeaseSignalsElsewhere flushing;
        return sys::fsync(fd_.get());
      }) != 0) {
    return Fail(path, "the value was changed, but flushing its folder failed; the change may not survive a power cut",
                errno);
  }
  return Status::Ok();
}

}  // namespace platform::posix
