// The journal file on Windows: created new, outside the base folder, for its
// creator and the administrators only, and appended to with each append
// flushed before it returns.

#include <algorithm>
#include <cstdint>

#include "platform/win32/folder.h"
#include "platform/win32/long_path.h"
#include "platform/win32/security.h"

namespace platform::win32 {
namespace {

class Win32AppendFile final : public AppendFile {
 public:
  Win32AppendFile(Handle h, std::string path) : h_(std::move(h)), path_(std::move(path)) {}

  Status Append(std::string_view bytes) override {
    if (!broken_.ok()) return broken_;
    for (size_t done = 0; done < bytes.size();) {
      DWORD n = 0;
      DWORD ask = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1 << 24));
      if (!sys::WriteFile(h_.get(), bytes.data() + done, ask, &n)) {
        return CutBack("cannot write the journal", ::GetLastError());
      }
      if (n == 0) return CutBack("cannot write the journal", ERROR_WRITE_FAULT);
      done += n;
    }
    // Flushes the data and the file's size with it.
    if (!sys::FlushFileBuffers(h_.get())) return CutBack("cannot flush the journal", ::GetLastError());
    size_ += bytes.size();
    return Status::Ok();
  }

 private:
  // Nothing of a failed append may stay in front of a later whole line. The
  // file position goes back too: the next append writes where this began.
  Status CutBack(std::string_view what, DWORD error) {
    Status s = Fail(path_, what, error);
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(size_);
    if (!sys::SetFilePointerEx(h_.get(), at) || !sys::SetEndOfFile(h_.get()) || !sys::FlushFileBuffers(h_.get())) {
      broken_ = s;
    }
    return s;
  }

  Handle h_;
  std::string path_;
  std::uint64_t size_ = 0;
  Status broken_;
};

// The path the system resolved the open `h` to, without a trailing
// separator but at a root.
Status FinalPath(const std::string& path, HANDLE h, std::wstring* final) {
  final->assign(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = sys::GetFinalPathNameByHandleW(h, final->data(), static_cast<DWORD>(final->size()));
    if (n == 0) return Fail(path, "cannot create the journal: cannot resolve its path", ::GetLastError());
    bool whole = n < final->size();
    final->resize(n);
    if (whole) break;
  }
  while (final->size() > RootLength(*final) && final->back() == L'\\') final->pop_back();
  return Status::Ok();
}

// Whether the folder at the resolved path `final`, or any folder above it,
// is the one of (`device`, `inode`). Going up the resolved path, no spelling
// (a junction, a link, another drive letter for a share) hides that it lies
// in the base folder.
Status InsideOf(const std::string& path, std::wstring final, std::uint64_t device, std::uint64_t inode, bool* inside) {
  *inside = false;
  const size_t root = RootLength(final);
  for (;;) {
    // Attributes only: enough for its identity, and granted where listing
    // a folder on the way may not be.
    Handle at(sys::CreateFileW(final.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS));
    BY_HANDLE_FILE_INFORMATION info;
    if (!at.valid() || !sys::GetJournalFolderInfo(at.get(), &info)) {
      return Fail(path, "cannot create the journal: cannot look at " + Narrow(final), ::GetLastError());
    }
    if (info.dwVolumeSerialNumber == device && (std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow) == inode) {
      *inside = true;
      return Status::Ok();
    }
    if (final.size() <= root) return Status::Ok();
    size_t up = final.rfind(L'\\');
    final.resize(up < root ? root : up);  // the root keeps its separator
  }
}

}  // namespace

Status CreateJournal(const std::string& path, const std::wstring& wide, Folder& outside,
                     std::unique_ptr<AppendFile>* file) {
  std::uint64_t device = 0, inode = 0;
  if (Status s = outside.Identity(&device, &inode); !s.ok()) return s;
  const size_t cut = wide.rfind(L'\\');
  const std::wstring name = cut == std::wstring::npos ? wide : wide.substr(cut + 1);
  if (cut == std::wstring::npos || cut + 1 < RootLength(wide) || name.empty() || name == L"." || name == L"..") {
    return Status::Error(path + ": names a folder, not a journal file");
  }
  // The folder is followed like a base folder: the administrator chose it.
  Handle dir(sys::OpenBaseFolder(FolderOfLongPath(wide).c_str()));
  if (!dir.valid()) return Fail(path, "cannot create the journal", ::GetLastError());
  std::wstring resolved;
  if (Status s = FinalPath(path, dir.get(), &resolved); !s.ok()) return s;
  bool inside = false;
  if (Status s = InsideOf(path, resolved, device, inode, &inside); !s.ok()) return s;
  if (inside) {
    return Status::Error(path + ": the journal must not lie inside the folder it is of (" + outside.path() + ")");
  }
  // The run lock's descriptor: owned by the running user, who with the
  // administrators alone may open it; nothing inherited.
  LockSecurity security;
  if (!security.ok()) return Status::Error(path + ": cannot create the journal: the running user is not known");
  // CREATE_NEW fails on anything at the name, a link included; the handle
  // is checked too, so that nothing but a new plain file is ever written.
  Handle h(sys::CreateJournalFile(wide.c_str(), security.attributes()));
  if (!h.valid()) return Fail(path, "cannot create the journal", ::GetLastError());
  auto check = [&]() -> Status {
    Info info;
    if (!Query(h.get(), &info)) return Fail(path, "cannot create the journal", ::GetLastError());
    if ((info.basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || info.standard.Directory ||
        info.standard.NumberOfLinks != 1 || info.standard.EndOfFile.QuadPart != 0) {
      return Status::Error(path + ": cannot create the journal: what was made is not a new plain file");
    }
    // A folder on the way swapped for a link since it was checked.
    std::wstring at;
    if (Status s = FinalPath(path, h.get(), &at); !s.ok()) return s;
    if (FolderOfLongPath(at) != resolved) {
      return Status::Error(path + ": cannot create the journal: its folder changed while it was made");
    }
    // The name is on disk before the first change the journal covers.
    if (!sys::FlushFileBuffers(h.get())) return Fail(path, "cannot flush the journal", ::GetLastError());
    return Status::Ok();
  };
  if (Status s = check(); !s.ok()) {
    sys::Dispose(h.get());
    return s;
  }
  *file = std::make_unique<Win32AppendFile>(std::move(h), path);
  return Status::Ok();
}

}  // namespace platform::win32
