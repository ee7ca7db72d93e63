// The replace: one rename that replaces the name. At every instant the name
// holds the old content or the new, and a kill leaves at most our temporary
// file, which the next run removes. ReplaceFileW was weighed and dropped: it
// moves the original aside and the new file in, two renames with an instant
// in which the name is missing (a server that recreates a missing file then
// replaces the user's settings with its defaults, and a kill there leaves
// only the backup), and when its second step fails it leaves the put-back to
// us. What ReplaceFileW kept for us is done by hand: the temporary file is
// created with the original's owner, group and DACL, and given its
// attributes and creation time. A file with named streams is refused, since
// a rename would drop them.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "platform/win32/folder.h"
#include "platform/win32/leftover_names.h"
#include "platform/win32/security.h"

namespace platform::win32 {
namespace {

// Marks a rename error that waiting will not cure.
constexpr DWORD kFinal = 0x80000000u;

std::wstring NewTempSuffix() {
  static std::atomic<unsigned> counter{0};
  return TempSuffix(::GetCurrentProcessId(), ::GetTickCount(), counter++);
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

  std::wstring temp = target + NewTempSuffix();
  std::string shown_temp = path + Narrow(temp.substr(target.size()));
  SECURITY_ATTRIBUTES security{sizeof security, sd.get(), FALSE};
  Handle out(sys::CreateFileW(temp.c_str(), GENERIC_WRITE | DELETE, 0, &security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL));
  if (!out.valid()) {
    DWORD error = ::GetLastError();
    if (error == ERROR_INVALID_OWNER) return Fail(path, "cannot give the new file the owner of the old", error);
    return Fail(path, "cannot create temporary file", error);
  }
  auto abandon = [&](Status failure) {
    if (!Discard(&out, temp)) {
      return Status(Status::Error(failure.message() + "; the temporary file " + shown_temp + " is left behind"));
    }
    return failure;
  };
  if (Status s = WriteTemp(path, out.get(), info, bytes); !s.ok()) return abandon(s);
  if (Status s = SwapIn(name, out.get(), target, stamp, old_bytes); !s.ok()) return abandon(s);
  // The rename is on disk too before the OK: flushing the renamed file
  // commits the volume's log up to and with the rename. Not through `out`,
  // which shares nothing and holds delete access: while it is open the
  // server could not even read its file. A handle that shares everything
  // and asks only for what the flush needs stands in no one's way.
  out.Reset();
  Handle flush(sys::CreateFileW(target.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT));
  if (!flush.valid() || !sys::FlushFileBuffers(flush.get())) {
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
// the file meanwhile is seen here. This handle shares no writing: it cannot
// open while another process holds the file open for writing (whose later
// writes would go to the file we swap out), and no one can open the file to
// write while it is held, which is only from here to the rename.
Status Win32Folder::SwapIn(const std::string& name, HANDLE out, const std::wstring& target, const FileStamp& stamp,
                           std::string_view old_bytes) {
  std::string path = Join(name);
  for (int attempt = 0;; ++attempt) {
    Handle look;
    Info now;
    if (Status s = OpenRegular(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, &look, &now); !s.ok()) {
      if (s.code() == Status::Code::kNotFound) return Status::Changed(path + ": vanished while being edited");
      return s;
    }
    std::string current;
    bool too_large = false;
    if (!ReadAll(look.get(), now.standard.EndOfFile.QuadPart, old_bytes.size(), &current, &too_large) && !too_large) {
      return Fail(path, "cannot read", ::GetLastError());
    }
    if (too_large || current != old_bytes || StampOf(now) != stamp || now.standard.DeletePending) {
      return Status::Changed(path + " changed while being edited");
    }
    DWORD error = Rename(out, target, &look);
    if (error == ERROR_SUCCESS) return Status::Ok();
    look.Reset();
    // Someone else had the file open at the rename: wait a little and look
    // again.
    if ((error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED) && attempt + 1 < kSharingAttempts) {
      sys::Sleep(10u << attempt);
      continue;
    }
    return Fail(path, "cannot replace file", error & ~kFinal);
  }
}

// Renames the temporary file `out` over `target`. POSIX semantics replace a
// file that others hold open sharing delete, our last look among them, so
// that look is held through the swap. Where the file system has no such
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

// Deletes the temporary file through its handle. False when it stays.
bool Win32Folder::Discard(Handle* out, const std::wstring& temp) {
  bool gone = sys::Dispose(out->get());
  out->Reset();
  return gone || sys::DeleteFileW(temp.c_str()) || ::GetLastError() == ERROR_FILE_NOT_FOUND;
}

}  // namespace platform::win32
