// Recovery at the start of each user folder: what a killed run of ours left
// is removed, and a missing settings file is restored only from a second
// name that proves itself the original (its name records the run and the
// file's ID, which is its own). One listing of `name*` finds them and tells
// whether `name` itself is there. What is done is decided first, the same
// way for a dry run, which then only says it.

#include <algorithm>

#include "platform/win32/folder.h"

namespace platform::win32 {
namespace {

std::uint64_t TimeOf(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// True when the run that left a file is gone. With the run's start in the
// name: no process has its id, the one that has it has ended (its object
// outlives it while anyone holds a handle), or started at another time. In
// an earlier version's name only the file's creation time `made` tells: the
// process with that id started after the file was made.
bool RunGone(const LeftoverName& run, const FILETIME& made) {
  Handle process(sys::OpenProcess(run.pid));
  if (!process.valid()) return ::GetLastError() == ERROR_INVALID_PARAMETER;
  if (sys::WaitForProcess(process.get()) == WAIT_OBJECT_0) return true;
  FILETIME created;
  if (!sys::GetProcessTimes(process.get(), &created)) return false;
  if (run.recorded) return TimeOf(created) != run.start;
  return ::CompareFileTime(&created, &made) > 0;
}

// What becomes of a leftover.
enum class Fate { kRemove, kRemoveSecondName, kRemoveReplaced, kKeepBeside, kKeepServers, kCandidate, kUnproven };

}  // namespace

Status Win32Folder::Recover(const std::string& name, std::vector<std::string>* done, Status* file) {
  std::vector<Leftover> stale;
  Seen seen = Seen::kMissing;
  if (Status s = ListLeftovers(Wide(name), &stale, &seen); !s.ok()) return s;
  // Listing order is no order: the same leftovers give the same choices.
  std::sort(stale.begin(), stale.end(), [](const Leftover& a, const Leftover& b) { return a.name < b.name; });
  bool backups = std::any_of(stale.begin(), stale.end(), [](const Leftover& l) { return l.parsed.backup; });
  // A missing file may be a save in progress; a backup is never put back
  // over one: the name must still be missing after the server has had time.
  if (seen == Seen::kMissing) seen = LookAgain(name, backups ? kRestoreWaits : kSaveWaits);
  std::uint64_t settings_id = seen == Seen::kFile && backups ? FileIdOf(name) : 0;

  std::vector<Fate> fates;
  std::vector<const Leftover*> restorable, unproven;
  for (const Leftover& left : stale) {
    Fate fate = Fate::kRemove;
    if (left.parsed.backup) {
      Info info;
      std::uint64_t hash = 0;
      bool ours = left.parsed.recorded && Inspect(left.name, &info, &hash) &&
                  static_cast<std::uint64_t>(info.internal.IndexNumber.QuadPart) == left.parsed.id;
      if (seen != Seen::kMissing) {
        if (!ours) {
          fate = Fate::kKeepBeside;
        } else if (info.standard.NumberOfLinks == 2 && settings_id == left.parsed.id) {
          fate = Fate::kRemoveSecondName;
        } else if (info.standard.NumberOfLinks == 1 && hash == left.parsed.hash) {
          fate = Fate::kRemoveReplaced;
        } else {
          fate = Fate::kKeepServers;
        }
      } else if (ours && info.standard.NumberOfLinks == 1) {
        fate = Fate::kCandidate;
        restorable.push_back(&left);
      } else {
        fate = Fate::kUnproven;
        unproven.push_back(&left);
      }
    }
    fates.push_back(fate);
  }
  // With the settings file missing, one backup that proves itself ours and
  // nothing else is put back; any other set is kept for a person to choose
  // from.
  if (seen == Seen::kMissing && (restorable.size() > 1 || !unproven.empty())) {
    std::string kept;
    for (const Leftover* l : restorable) kept += (kept.empty() ? "" : ", ") + Join(Narrow(l->name));
    for (const Leftover* l : unproven) kept += (kept.empty() ? "" : ", ") + Join(Narrow(l->name));
    std::string why = !unproven.empty() ? "which do not show themselves to be an interrupted run's backup of it"
                                        : "more than one, which leaves the choice to a person";
    return Status::Error(Join(name) + " is missing; kept beside it: " + kept + " (" + why +
                         "): put the right one back by hand");
  }

  for (size_t i = 0; i < stale.size(); ++i) {
    const Leftover& left = stale[i];
    std::string shown = Join(Narrow(left.name));
    std::wstring full = wpath_ + left.name;
    switch (fates[i]) {
      case Fate::kRemove:
      case Fate::kRemoveSecondName:
      case Fate::kRemoveReplaced: {
        const char* what = fates[i] == Fate::kRemove             ? "a temporary file"
                           : fates[i] == Fate::kRemoveSecondName ? "a second name of the settings file"
                                                                 : "the original its edit replaced";
        if (dry_run_) {
          // What would keep the real run from removing it fails the dry run too.
          if (left.attributes & FILE_ATTRIBUTE_READONLY) {
            return Fail(shown, "cannot remove a file left by an interrupted run", ERROR_ACCESS_DENIED);
          }
          Handle probe(sys::CreateFileW(full.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OPEN_REPARSE_POINT));
          if (!probe.valid()) return Fail(shown, "cannot remove a file left by an interrupted run", ::GetLastError());
          done->push_back("Would remove " + shown + ", " + what + " an interrupted run left (dry run: nothing done).");
          break;
        }
        if (!sys::DeleteFileW(full.c_str())) {
          return Fail(shown, "cannot remove a file left by an interrupted run", ::GetLastError());
        }
        done->push_back("Removed " + shown + ", " + what + " an interrupted run left.");
        break;
      }
      case Fate::kCandidate:
        if (dry_run_) {
          dry_restores_[name] = Narrow(left.name);
          done->push_back("Would restore " + Join(name) + " from " + shown +
                          ", the original an interrupted run left (dry run: nothing done).");
          break;
        }
        // Without replacing: if anything took the name meanwhile, it stays.
        if (!sys::MoveFileExW(full.c_str(), (wpath_ + Wide(name)).c_str(), MOVEFILE_WRITE_THROUGH)) {
          return Fail(shown, "cannot restore " + Join(name) + " from this backup; the backup is kept",
                      ::GetLastError());
        }
        seen = Seen::kFile;
        done->push_back("Restored " + Join(name) + " from " + shown + ", the original an interrupted run left.");
        break;
      case Fate::kKeepBeside:
        // The file there may be a default the server wrote in place of the
        // missing original, and this the user's real settings: never ours to
        // throw away.
        done->push_back("Kept " + shown + ", a backup an interrupted run may have left, beside the existing " +
                        Join(name) + ": compare them by hand.");
        break;
      case Fate::kKeepServers:
        done->push_back("Kept " + shown + ", a version of " + Join(name) +
                        " the server saved while an interrupted run replaced it: compare them by hand.");
        break;
      case Fate::kUnproven:
        break;
    }
  }
  if (seen == Seen::kFile || dry_restores_.count(name)) {
    *file = Status::Ok();
  } else {
    *file = Status::NotFound(Join(name) + (seen == Seen::kFolder ? " is a folder" : ": no such file"));
  }
  return Status::Ok();
}

// Through the folder handle we hold: no second open of the folder. The mask
// holds for this handle's whole life, and Recover lists once.
Status Win32Folder::ListLeftovers(const std::wstring& wname, std::vector<Leftover>* stale, Seen* seen) {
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
        *seen = directory ? Seen::kFolder : Seen::kFile;
      }
      LeftoverName parsed;
      FILETIME made{static_cast<DWORD>(entry->CreationTime.LowPart), static_cast<DWORD>(entry->CreationTime.HighPart)};
      if (found.rfind(prefix, 0) == 0 && !directory && ParseLeftover(found.substr(prefix.size()), &parsed) &&
          RunGone(parsed, made)) {
        stale->push_back({std::wstring(found), parsed, static_cast<DWORD>(entry->FileAttributes)});
      }
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
}

// A leftover's identity and links, and the hash of its content.
bool Win32Folder::Inspect(const std::wstring& leftover, Info* info, std::uint64_t* hash) {
  Handle h(sys::CreateFileW((wpath_ + leftover).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT));
  if (!h.valid() || !Query(h.get(), info)) return false;
  std::string content;
  bool too_large = false;
  if (!ReadAll(h.get(), info->standard.EndOfFile.QuadPart, 16u << 20, &content, &too_large)) return false;
  *hash = ContentHash(content);
  return true;
}

// The file ID at `name`, 0 if it cannot be had; a second link is no bar.
std::uint64_t Win32Folder::FileIdOf(const std::string& name) {
  Info info;
  Handle h(sys::CreateFileW((wpath_ + Wide(name)).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT));
  if (!h.valid() || !Query(h.get(), &info)) return 0;
  return static_cast<std::uint64_t>(info.internal.IndexNumber.QuadPart);
}

}  // namespace platform::win32
