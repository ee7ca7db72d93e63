// The replace: one rename that replaces the name. An edit of bytes of the
// same length within one sector goes into the file itself instead
// (in_place.cpp), unless another process holds the file. At every instant
// the name holds the old content or the new, and a kill leaves at most our
// temporary file and a second name of the original, which the next run
// removes.
// ReplaceFileW was weighed and dropped: it moves the original aside and the
// new file in, two renames with an instant in which the name is missing (a
// server that recreates a missing file then replaces the user's settings
// with its defaults, and a kill there leaves only the backup), and when its
// second step fails it leaves the put-back to us. What ReplaceFileW kept for
// us is done by hand: the temporary file is created with the original's
// owner, group and DACL, and given its attributes and creation time. A file
// with named streams is refused, since a rename would drop them.
//
// Every open of ours shares reading, writing and deleting but the gate,
// which keeps writers out from the check before the rename to the rename. A
// write in place that slips in after it lands in the original, which a
// second name keeps past the rename: we look at it afterwards and put the
// server's version back if it changed.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "platform/in_place_range.h"
#include "platform/win32/folder.h"
#include "platform/win32/leftover_names.h"
#include "platform/win32/security.h"

namespace platform::win32 {
namespace {

// Marks a rename error that waiting will not cure.
constexpr DWORD kFinal = 0x80000000u;

// Marks the gate finding the file changed since the last look.
constexpr DWORD kGateChanged = 0xFFFFFFFEu;

// When this process started, as the system keeps it: with the process id it
// names this run, so that a later run can tell it from another process that
// got the same id.
std::uint64_t RunStart() {
  static const std::uint64_t start = [] {
    FILETIME created = sys::ThisProcessStart();
    return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  }();
  return start;
}

std::wstring NewRunPart() {
  static std::atomic<unsigned> counter{0};
  return RunPart(::GetCurrentProcessId(), RunStart(), counter++);
}

// Whether `info` and `content` are still the file as `was` saw it, but for
// its change time, which a second name moves.
bool Unchanged(const Info& info, std::string_view content, std::string_view expected, const Info& was) {
  return content == expected && info.standard.EndOfFile.QuadPart == was.standard.EndOfFile.QuadPart &&
         info.basic.LastWriteTime.QuadPart == was.basic.LastWriteTime.QuadPart;
}

}  // namespace

Status Win32Folder::ReplaceFile(const std::string& name, ReadState& read, std::string_view old_bytes,
                                std::string_view bytes) {
  std::string path = Join(name);
  std::wstring target = wpath_ + Wide(name);
  const FileStamp& stamp = read.stamp;
  // The handle of the read that `stamp` comes from, if it is at hand;
  // whatever changed since is seen by the last look.
  Handle original;
  Info info;
  if (auto* kept = static_cast<KeptRead*>(read.kept.get()); kept && kept->name == name) {
    original = std::move(kept->handle);
    info = kept->info;
  }
  read.kept.reset();
  if (!original.valid() || StampOf(info) != stamp) {
    if (Status s = OpenRegular(name, GENERIC_READ, kShareAll, &original, &info); !s.ok()) return s;
    if (StampOf(info) != stamp) return Status::Changed(path + " changed while being edited");
  }
  SecurityDescriptor sd;
  if (Status s = CheckWritable(path, original.get(), info, &sd); !s.ok()) return s;
  if (Status s = CheckNoStreams(path, original.get()); !s.ok()) return s;
  original.Reset();
  size_t first = 0, end = 0;
  if (platform::InPlaceRange(old_bytes, bytes, &first, &end)) {
    bool done = false;
    Status s = WriteInPlace(name, info, stamp, old_bytes, bytes, first, end, &done);
    if (done) return s;
  }

  std::wstring run = NewRunPart();
  std::uint64_t id = static_cast<std::uint64_t>(info.internal.IndexNumber.QuadPart);
  std::wstring temp = target + TempSuffix(run, id, bytes);
  std::wstring second = target + SecondNameSuffix(run, id, old_bytes);
  std::string shown_temp = path + Narrow(temp.substr(target.size()));
  SECURITY_ATTRIBUTES security{sizeof security, sd.get(), FALSE};
  // Shares everything: after the rename this is the settings file, which the
  // server must be able to open until we close it, and the flush handle
  // below opens it too.
  Handle out(sys::CreateFileW(temp.c_str(), GENERIC_WRITE | DELETE, kShareAll, &security, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL));
  if (!out.valid()) {
    DWORD error = ::GetLastError();
    if (error == ERROR_INVALID_OWNER) return Fail(path, "cannot give the new file the owner of the old", error);
    return Fail(path, "cannot create temporary file", error);
  }
  Handle flush;
  auto abandon = [&](Status failure) {
    flush.Reset();
    if (!Discard(&out, temp)) {
      return Status(Status::Error(failure.message() + "; the temporary file " + shown_temp + " is left behind"));
    }
    return failure;
  };
  if (Status s = WriteTemp(path, out.get(), info, bytes); !s.ok()) return abandon(s);
  // Opened now, by the temporary name, so that the flush after the swap needs
  // no open that a reader sharing nothing could refuse. It asks only for
  // writing and shares everything: the server can open its file beside it.
  flush = Handle(sys::CreateFileW(temp.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT));
  if (!flush.valid()) return abandon(Fail(path, "cannot open temporary file", ::GetLastError()));
  // What our file is, to know it again after the swap.
  Info mine;
  if (!Query(out.get(), &mine)) return abandon(Fail(path, "cannot read temporary file", ::GetLastError()));
  Info looked;
  bool linked = false;
  if (Status s = SwapIn(name, out.get(), target, stamp, old_bytes, second, &looked, &linked); !s.ok()) {
    return abandon(s);
  }
  // Our file now stands at the name; what it replaced lives on under the
  // second name, if it has one. Where the classic rename left an instant
  // before it, a write in place may have landed there, and our edit at the
  // name is of the version before it: `out` stays open until that is
  // checked, and its delete access keeps out every open that shares no
  // deleting (the INI functions, most servers), so that no such server
  // reads or writes that edit.
  if (linked) {
    if (Status s = AfterSwap(name, second, old_bytes, looked, bytes, mine, &flush, &out); !s.ok()) return s;
  }
  out.Reset();
  // The rename is on disk too before the OK: flushing the renamed file
  // commits the volume's log up to and with the rename.
  if (!sys::FlushFileBuffers(flush.get())) {
    return Fail(path, "the new content is in place, but flushing it after the swap failed", ::GetLastError());
  }
  return Status::Ok();
}

// The content, then every attribute exactly as it was, the archive bit too,
// and the creation time; the write time is now's, as the content is new.
Status Win32Folder::WriteTemp(const std::string& path, HANDLE out, const Info& info, std::string_view bytes) {
  for (std::string_view rest = bytes; !rest.empty();) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(rest.size(), 1 << 20));
    if (!sys::WriteFile(out, rest.data(), chunk, &n)) return Fail(path, "cannot write temporary file", ::GetLastError());
    rest.remove_prefix(n);
  }
  FILE_BASIC_INFO basic{};
  basic.CreationTime = info.basic.CreationTime;
  basic.FileAttributes = info.basic.FileAttributes ? info.basic.FileAttributes : FILE_ATTRIBUTE_NORMAL;
  if (!sys::SetBasicInfo(out, &basic)) return Fail(path, "cannot keep the file's attributes", ::GetLastError());
  if (!sys::FlushFileBuffers(out)) return Fail(path, "cannot flush temporary file", ::GetLastError());
  return Status::Ok();
}

// The last look, by name, after the flush: a server that wrote or replaced
// the file meanwhile is seen here, and the edit is redone. It shares
// everything, as every open of ours but the gate. Then the gate, a second
// name of the file, and the rename.
Status Win32Folder::SwapIn(const std::string& name, HANDLE out, const std::wstring& target, const FileStamp& stamp,
                           std::string_view old_bytes, const std::wstring& second, Info* looked, bool* linked) {
  std::string path = Join(name);
  {
    Handle look;
    if (Status s = OpenRegular(name, GENERIC_READ, kShareAll, &look, looked); !s.ok()) {
      if (s.code() == Status::Code::kNotFound) return Status::Changed(path + ": vanished while being edited");
      return s;
    }
    std::string current;
    bool too_large = false;
    if (!ReadAll(look.get(), looked->standard.EndOfFile.QuadPart, old_bytes.size(), &current, &too_large) &&
        !too_large) {
      return Fail(path, "cannot read", ::GetLastError());
    }
    if (too_large || current != old_bytes || StampOf(*looked) != stamp || looked->standard.DeletePending) {
      return Status::Changed(path + " changed while being edited");
    }
  }
  // Writers are kept out only from here to the rename, by a handle that
  // shares no writing and asks for delete access: it cannot open while
  // another process holds the file open for writing (whose later writes
  // would go to the file swapped out) or without delete sharing (which no
  // rename gets past), and no one can open the file to write while it is
  // held; readers that share deleting can. The classic rename refuses a file
  // anyone holds open, so there it lets go just before the rename; the POSIX
  // rename replaces it held. A write since the look shows in the change
  // time; then the edit is redone.
  FILE_BASIC_INFO expected = looked->basic;
  auto unlinked = [&](Status failure) {
    if (!*linked || DropSecondName(second)) return failure;
    return SecondNameLeft(second, Status::Error(failure.message()));
  };
  for (int attempt = 0;; ++attempt) {
    Handle gate;
    DWORD error = Gate(target, expected, &gate);
    if (error == kGateChanged) {
      gate.Reset();
      return unlinked(Status::Changed(path + " changed while being edited"));
    }
    if (error == ERROR_SUCCESS && !*linked) {
      // A second name of the file, so that a write in place in the instant
      // between the gate and the rename is not lost with it. Made once; it
      // moves the change time, which later gates then expect.
      if (Status s = SecondName(gate.get(), target, second, linked); !s.ok()) return s;
      if (*linked && !sys::GetSecondNameInfo(gate.get(), FileBasicInfo, &expected, sizeof expected)) {
        Status failure = Fail(path, "cannot read", ::GetLastError());
        gate.Reset();
        return unlinked(failure);
      }
    }
    if (error == ERROR_SUCCESS) error = Rename(out, target, &gate);
    gate.Reset();
    if (error == ERROR_SUCCESS) return Status::Ok();
    // Someone else had the file open: wait a little and try again.
    if ((error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED) && attempt + 1 < kSharingAttempts) {
      sys::Sleep(10u << attempt);
      continue;
    }
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED) {
      return unlinked(Fail(path, WhoHasItOpen(target), error));
    }
    return unlinked(Fail(path, "cannot replace file", error & ~kFinal));
  }
}

// Opens `target` sharing no writing, and checks that it is still the file as
// `expected` saw it. ERROR_SUCCESS with `gate` open, kGateChanged, a sharing
// violation (someone holds the file, waited out), or a final error.
DWORD Win32Folder::Gate(const std::wstring& target, const FILE_BASIC_INFO& expected, Handle* gate) {
  *gate = Handle(sys::OpenGate(target.c_str()));
  if (!gate->valid()) {
    DWORD error = ::GetLastError();
    return IsMissing(error) ? kGateChanged : error == ERROR_SHARING_VIOLATION ? error : error | kFinal;
  }
  FILE_BASIC_INFO now{};
  if (!sys::GetGateInfo(gate->get(), &now)) {
    DWORD error = ::GetLastError();
    gate->Reset();
    return error | kFinal;
  }
  if (now.ChangeTime.QuadPart != expected.ChangeTime.QuadPart ||
      now.LastWriteTime.QuadPart != expected.LastWriteTime.QuadPart) {
    return kGateChanged;
  }
  return ERROR_SUCCESS;
}

// Gives the file `h` holds (at `target`) the second name `second`, a hard
// link, so that it outlives the rename that replaces it. Where the volume has
// no hard links (FAT, some shares) it goes on without.
Status Win32Folder::SecondName(HANDLE h, const std::wstring& target, const std::wstring& second, bool* linked) {
  *linked = false;
  if (!hard_links_->load()) return Status::Ok();
  std::string path = Join(Narrow(target.substr(wpath_.size())));
  if (!sys::CreateHardLinkW(second.c_str(), target.c_str())) {
    DWORD error = ::GetLastError();
    // Gone since the look: a server's save (ReplaceFileW) is under way.
    if (IsMissing(error)) return Status::Changed(path + " changed while being edited");
    if (error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED) {
      hard_links_->store(false);
      return Status::Ok();
    }
    return Fail(path, "cannot give the file a second name for the replace", error);
  }
  *linked = true;
  // The link went to what stands at the name; the held file must be it.
  FILE_STANDARD_INFO standard{};
  if (!sys::GetSecondNameInfo(h, FileStandardInfo, &standard, sizeof standard)) {
    Status failure = Fail(path, "cannot read", ::GetLastError());
    *linked = false;
    return DropSecondName(second) ? failure : SecondNameLeft(second, failure);
  }
  if (standard.NumberOfLinks != 2) {
    Status changed = Status::Changed(path + " changed while being edited");
    *linked = false;
    return DropSecondName(second) ? changed : SecondNameLeft(second, Status::Error(changed.message()));
  }
  return Status::Ok();
}

// Removes a second name again; a process holding the file without delete
// sharing (a scanner) is waited out. False when it stays.
bool Win32Folder::DropSecondName(const std::wstring& second) {
  for (int attempt = 0;; ++attempt) {
    if (sys::DeleteFileW(second.c_str())) {
      // Removed, or only marked so until whoever holds the file lets go,
      // which a reader sharing deleting does within moments.
      for (int wait = 0; sys::GetFileAttributesW(second.c_str()) != INVALID_FILE_ATTRIBUTES; ++wait) {
        if (wait + 1 >= kSharingAttempts) return false;
        sys::Sleep(1u << wait);
      }
      return true;
    }
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return true;
    if (!WaitOutSharing(attempt)) return false;
  }
}

Status Win32Folder::SecondNameLeft(const std::wstring& second, const Status& failure) const {
  return Status::Error(failure.message() + "; the file keeps a second name, " +
                       Join(Narrow(second.substr(wpath_.size()))) +
                       ", while another process holds it; the next run removes it");
}

// Moves a version of the server's out of our names, to
// `<name>.kept-PID-START-N`, which no run removes. The name it ends up
// under, for the message.
std::string Win32Folder::Keep(const std::wstring& leftover, const std::string& name) {
  std::wstring kept = wpath_ + Wide(name) + L".kept-" + NewRunPart();
  if (sys::MoveFileExW(leftover.c_str(), kept.c_str(), 0)) return Join(Narrow(kept.substr(wpath_.size())));
  return Join(Narrow(leftover.substr(wpath_.size())));
}

// Opens a file of ours by full name, sharing everything, and reads it.
bool Win32Folder::OpenOurs(const std::wstring& full, Handle* h, Info* info, std::string* content,
                           std::uint64_t expected) {
  for (int attempt = 0;; ++attempt) {
    *h = Handle(sys::CreateFileW(full.c_str(), GENERIC_READ | DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT));
    if (h->valid()) break;
    if (!WaitOutSharing(attempt)) return false;
  }
  bool too_large = false;
  return Query(h->get(), info) &&
         (ReadAll(h->get(), info->standard.EndOfFile.QuadPart, expected, content, &too_large) || too_large);
}

// After the swap: the original, now under its second name only. As the last
// look saw it, it goes. Changed, the server wrote it in place in the instant
// before the rename: its version goes back in place and the edit is redone
// on it (kChanged).
Status Win32Folder::AfterSwap(const std::string& name, const std::wstring& second, std::string_view old_bytes,
                              const Info& looked, std::string_view bytes, const Info& mine, Handle* flush,
                              Handle* out) {
  std::string path = Join(name);
  Handle old;
  Info info;
  std::string content;
  if (!OpenOurs(second, &old, &info, &content, old_bytes.size())) {
    DWORD error = ::GetLastError();
    old.Reset();
    return Fail(path,
                "the new content is in place, but the file it replaced could not be checked after the swap; it is "
                "kept as " + Keep(second, name),
                error);
  }
  if (Unchanged(info, content, old_bytes, looked)) {
    if (!Discard(&old, second)) {
      return Fail(path, "the new content is in place, but the file it replaced is left after the swap as " +
                            Join(Narrow(second.substr(wpath_.size()))),
                  ::GetLastError());
    }
    return Status::Ok();
  }
  // Our file goes again, and with it the handle that would flush it, which
  // would keep the classic rename from replacing it.
  flush->Reset();
  return PutBack(name, &old, second, bytes, mine, out);
}

// Puts the server's version, held by `old` under the name `second`, back at
// `name`, where our edit stands, unless the server saved again since.
Status Win32Folder::PutBack(const std::string& name, Handle* old, const std::wstring& second, std::string_view bytes,
                            const Info& mine, Handle* out) {
  std::string path = Join(name);
  std::wstring target = wpath_ + Wide(name);
  auto keep = [&](const std::string& why) {
    old->Reset();
    return Status::Error(path + ": " + why + "; the server's version is kept beside it as " + Keep(second, name) +
                         ": compare them by hand");
  };
  std::wstring ours;
  bool linked = false;
  for (int attempt = 0;; ++attempt) {
    Handle look;
    Info now;
    if (Status s = OpenRegular(name, GENERIC_READ, kShareAll, &look, &now); !s.ok()) {
      return keep("the server wrote to it during the replace, and then: " + s.message());
    }
    std::string current;
    bool too_large = false;
    if (!ReadAll(look.get(), now.standard.EndOfFile.QuadPart, bytes.size(), &current, &too_large) && !too_large) {
      return keep("the server wrote to it during the replace, and it cannot be read again");
    }
    if (too_large || !Unchanged(now, current, bytes, mine) ||
        now.internal.IndexNumber.QuadPart != mine.internal.IndexNumber.QuadPart) {
      return keep("the server saved it twice during the replace: its newest version stands");
    }
    ours = target + SecondNameSuffix(NewRunPart(), static_cast<std::uint64_t>(now.internal.IndexNumber.QuadPart),
                                     bytes);
    if (Status s = SecondName(look.get(), target, ours, &linked); !s.ok()) {
      return keep("the server wrote to it during the replace, and then: " + s.message());
    }
    look.Reset();
    // Our file, held until now, must be closed for the rename to replace it.
    out->Reset();
    Handle none;
    DWORD error = Rename(old->get(), target, &none);
    if (error == ERROR_SUCCESS) break;
    if (linked && !DropSecondName(ours)) {
      return keep("the server wrote to it during the replace, and " + Join(Narrow(ours.substr(wpath_.size()))) +
                  ", a second name of our edit, cannot be removed");
    }
    linked = false;
    if ((error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED) && attempt + 1 < kSharingAttempts) {
      sys::Sleep(10u << attempt);
      continue;
    }
    return keep("the server wrote to it during the replace, and its version cannot go back: " +
                Reason(error & ~kFinal));
  }
  old->Reset();
  if (linked) {
    // Our edit, now under its second name only: a write in place into it in
    // that instant is the server's newest.
    Handle edit;
    Info info;
    std::string content;
    if (!OpenOurs(ours, &edit, &info, &content, bytes.size()) || !Unchanged(info, content, bytes, mine)) {
      edit.Reset();
      return Status::Error(path + ": the server saved it twice during the replace; the older version stands, "
                                  "the newest is kept beside it as " + Keep(ours, name) + ": put it back by hand");
    }
    Discard(&edit, ours);
  }
  return Status::Changed(path + " changed while being edited");
}

// Renames the temporary file `out` over `target`. POSIX semantics replace a
// file that others hold open sharing delete, the gate among them, so the
// gate is held through the swap. Where the file system has no such
// rename (FAT, older Windows, some shares, Wine) the classic one refuses any
// open target: the look is closed just before it, and a rename that
// succeeds then proves no one had the file open at that instant.
DWORD Win32Folder::Rename(HANDLE out, const std::wstring& target, Handle* look) {
  // FILE_RENAME_INFO begins with the flags (the old ReplaceIfExists byte is
  // the first flag), then the root folder, then the name.
  std::vector<char> buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::memcpy(rename->FileName, target.c_str(), (target.size() + 1) * sizeof(wchar_t));
  auto set_flags = [&](DWORD flags) { std::memcpy(buffer.data(), &flags, sizeof flags); };
  if (posix_rename_->load()) {
    set_flags(FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS);
    if (sys::RenameEx(out, rename, static_cast<DWORD>(buffer.size()))) return ERROR_SUCCESS;
    DWORD error = ::GetLastError();
    if (error != ERROR_INVALID_PARAMETER && error != ERROR_NOT_SUPPORTED && error != ERROR_INVALID_FUNCTION) {
      return error == ERROR_SHARING_VIOLATION ? error : error | kFinal;
    }
    posix_rename_->store(false);
  }
  look->Reset();
  set_flags(FILE_RENAME_FLAG_REPLACE_IF_EXISTS);
  // Access denied here is what an open target gives.
  if (!sys::Rename(out, rename, static_cast<DWORD>(buffer.size()))) return ::GetLastError();
  return ERROR_SUCCESS;
}

// Deletes a file of ours through its handle, else by name. False when it
// stays.
bool Win32Folder::Discard(Handle* out, const std::wstring& temp) {
  bool gone = sys::Dispose(out->get());
  out->Reset();
  return gone || sys::DeleteFileW(temp.c_str()) || ::GetLastError() == ERROR_FILE_NOT_FOUND;
}

}  // namespace platform::win32
