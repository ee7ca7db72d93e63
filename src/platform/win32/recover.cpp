// Recovery at the start of each user folder: our temporary files of a run
// that is gone are removed, and a missing original is restored from the
// backup an earlier version left. One listing of `name*` finds them and
// tells whether `name` itself is there.

#include "platform/win32/folder.h"
#include "platform/win32/leftover_names.h"

namespace platform::win32 {
namespace {

// True when the process that made a file at `made` is gone: no process has
// its id, the one that has it has ended (its object outlives it while anyone
// holds a handle), or it started after the file was made.
bool ProcessGone(DWORD pid, const FILETIME& made) {
  Handle process(sys::OpenProcess(pid));
  if (!process.valid()) return ::GetLastError() == ERROR_INVALID_PARAMETER;
  if (sys::WaitForProcess(process.get()) == WAIT_OBJECT_0) return true;
  FILETIME created;
  if (!sys::GetProcessTimes(process.get(), &created)) return false;
  return ::CompareFileTime(&created, &made) > 0;
}

}  // namespace

Status Win32Folder::Recover(const std::string& name, std::vector<std::string>* done, Status* file) {
  std::vector<Leftover> stale;
  bool exists = false;
  if (Status s = ListLeftovers(Wide(name), &stale, &exists); !s.ok()) return s;
  for (const Leftover& left : stale) {
    if (Status s = Resolve(name, left, &exists, done); !s.ok()) return s;
  }
  *file = exists ? Status::Ok() : Status::NotFound(Join(name) + ": no such file");
  return Status::Ok();
}

// Through the folder handle we hold: no second open of the folder. The mask
// holds for this handle's whole life, and Recover lists once.
Status Win32Folder::ListLeftovers(const std::wstring& wname, std::vector<Leftover>* stale, bool* exists) {
  std::wstring prefix = wname + L".tmp-";
  std::wstring mask = wname + L"*";
  UNICODE_STRING umask{static_cast<USHORT>(mask.size() * sizeof(wchar_t)),
                       static_cast<USHORT>(mask.size() * sizeof(wchar_t)), mask.data()};
  alignas(8) char buffer[16384];
  for (bool first = true;; first = false) {
    IO_STATUS_BLOCK io{};
    NTSTATUS status = sys::NtQueryDirectoryFile(handle_.get(), &io, buffer, sizeof buffer, first ? &umask : nullptr, first);
    constexpr NTSTATUS kNoMoreFiles = static_cast<NTSTATUS>(0x80000006L);
    constexpr NTSTATUS kNoSuchFile = static_cast<NTSTATUS>(0xC000000FL);
    if (status == kNoMoreFiles || status == kNoSuchFile) return Status::Ok();
    if (status < 0) return Fail(path_, "cannot list folder", ::GetLastError());
    for (size_t at = 0;;) {
      auto* entry = reinterpret_cast<FILE_DIRECTORY_INFORMATION*>(buffer + at);
      std::wstring_view found(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      bool directory = entry->FileAttributes & FILE_ATTRIBUTE_DIRECTORY;
      // Names are matched as the file system matches them: `UserInfo.txt` is
      // the settings file too.
      if (::CompareStringOrdinal(found.data(), static_cast<int>(found.size()), wname.data(),
                                 static_cast<int>(wname.size()), TRUE) == CSTR_EQUAL) {
        *exists = !directory;
      }
      std::uint32_t pid;
      bool backup;
      FILETIME made{static_cast<DWORD>(entry->CreationTime.LowPart), static_cast<DWORD>(entry->CreationTime.HighPart)};
      if (found.rfind(prefix, 0) == 0 && !directory && ParseLeftover(found.substr(prefix.size()), &pid, &backup) &&
          ProcessGone(pid, made)) {
        stale->push_back({std::wstring(found), backup, static_cast<DWORD>(entry->FileAttributes)});
      }
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
}

// One leftover: removed, restored from, or kept with a note; a dry run only
// says which, and fails where the real run would.
Status Win32Folder::Resolve(const std::string& name, const Leftover& left, bool* exists,
                            std::vector<std::string>* done) {
  std::string shown = Join(Narrow(left.name));
  std::wstring full = wpath_ + left.name;
  if (dry_run_ && !left.backup) {
    // What would keep the real run from removing it fails the dry run too.
    if (left.attributes & FILE_ATTRIBUTE_READONLY) {
      return Fail(shown, "cannot remove a temporary file left by an interrupted run", ERROR_ACCESS_DENIED);
    }
    Handle probe(sys::CreateFileW(full.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT));
    if (!probe.valid()) {
      return Fail(shown, "cannot remove a temporary file left by an interrupted run", ::GetLastError());
    }
  }
  if (dry_run_) {
    done->push_back("Would " + std::string(left.backup && !*exists ? "restore " + Join(name) + " from " : "remove ") +
                    shown + ", left by an interrupted run (dry run: nothing done).");
    return Status::Ok();
  }
  if (!left.backup) {
    if (!sys::DeleteFileW(full.c_str())) {
      return Fail(shown, "cannot remove a temporary file left by an interrupted run", ::GetLastError());
    }
    done->push_back("Removed " + shown + ", a temporary file left by an interrupted run.");
  } else if (!*exists) {
    // Without replacing: if anything took the name meanwhile, it stays.
    if (!sys::MoveFileExW(full.c_str(), (wpath_ + Wide(name)).c_str(), MOVEFILE_WRITE_THROUGH)) {
      return Fail(shown, "cannot restore " + Join(name) + " from this backup; the backup is kept", ::GetLastError());
    }
    *exists = true;
    done->push_back("Restored " + Join(name) + " from " + shown + ", the backup an interrupted run left.");
  } else {
    // The file there may be a default the server wrote in place of the
    // missing original, and this the user's real settings: never ours to
    // throw away.
    done->push_back("Kept " + shown + ", the backup an interrupted run left, beside the existing " + Join(name) +
                    ": compare them by hand.");
  }
  return Status::Ok();
}

}  // namespace platform::win32
