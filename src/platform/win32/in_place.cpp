// The edit written into the file itself, for bytes of the same length within
// one sector (InPlaceRange): the file is opened sharing only reading, so
// that from that open to its close no other process writes it, renames it,
// replaces it or deletes it, and readers see it old or new. Under that
// handle it is checked to be still the file as read, written, flushed and
// closed. The server's file keeps its identity, security, attributes,
// streams and creation time, untouched; none of its versions is taken from
// its name, so none can be lost. A server that tries to write or rename the
// file in that window is refused (a sharing violation), as by its own
// writes of the INI functions.
//
// No oplock is asked for: the sharing mode already keeps every writer out,
// where a lease is needed on Linux; an oplock would add only a warning of
// readers, who cannot see a write of one sector half done, and would need
// an overlapped handle and a wait for its break.

#include "platform/in_place_range.h"
#include "platform/win32/folder.h"
#include "platform/win32/security.h"

namespace platform::win32 {

Status Win32Folder::WriteInPlace(const std::string& name, const Info& read_info, const FileStamp& stamp,
                                 std::string_view old_bytes, std::string_view bytes, size_t first, size_t end,
                                 bool* done) {
  std::string path = Join(name);
  std::wstring target = wpath_ + Wide(name);
  *done = true;
  Handle h(sys::OpenInPlace(target.c_str()));
  if (!h.valid()) {
    DWORD error = ::GetLastError();
    if (IsMissing(error)) return Status::Changed(path + ": vanished while being edited");
    // Another process has the file open to write it, or shares no writing
    // (a scanner), or a link or attribute keeps writers out: the replace
    // waits out the first, and says what the others are.
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED) {
      *done = false;
      return Status::Ok();
    }
    return Fail(path, "cannot open for writing", error);
  }
  Info info;
  if (!Query(h.get(), &info)) return Fail(path, "cannot read", ::GetLastError());
  if ((info.basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || info.standard.Directory ||
      info.standard.NumberOfLinks != 1 || StampOf(info) != stamp || info.standard.DeletePending ||
      info.basic.FileAttributes != read_info.basic.FileAttributes) {
    return Status::Changed(path + " changed while being edited");
  }
  std::string current;
  bool too_large = false;
  if (!ReadAll(h.get(), info.standard.EndOfFile.QuadPart, old_bytes.size(), &current, &too_large) && !too_large) {
    return Fail(path, "cannot read", ::GetLastError());
  }
  if (too_large || current != old_bytes) return Status::Changed(path + " changed while being edited");
  for (size_t at = first; at < end;) {
    DWORD n = 0;
    bool wrote = sys::WriteAt(h.get(), bytes.data() + at, static_cast<DWORD>(end - at), at, &n);
    if (!wrote || n == 0) {
      DWORD error = wrote ? ERROR_WRITE_FAULT : ::GetLastError();
      // Within one sector: whatever part went in is put back as it was.
      DWORD back = 0;
      if (at > first) (void)!sys::WriteAt(h.get(), old_bytes.data() + first, static_cast<DWORD>(at - first), first, &back);
      return Fail(path, "cannot write", error);
    }
    at += n;
  }
  if (!sys::FlushInPlace(h.get())) {
    return Fail(path, "the value was changed, but flushing it failed; the change may not survive a power cut",
                ::GetLastError());
  }
  // Attributes come through no write access, so the sharing mode does not
  // keep them out: a file made read-only in the instant before our write
  // gets its old bytes back, and the edit is redone, or refused, on what the
  // file is now. A failed look counts as a change: the file is read again.
  FILE_BASIC_INFO after{};
  if (!sys::GetAttributesAfterWrite(h.get(), &after)) {
    return Status::Changed(path + " could not be looked at after the edit");
  }
  if (after.FileAttributes != info.basic.FileAttributes) {
    DWORD n = 0;
    if (!sys::WriteAt(h.get(), old_bytes.data() + first, static_cast<DWORD>(end - first), first, &n) ||
        n != end - first || !sys::FlushInPlace(h.get())) {
      return Fail(path, "changed while being edited, and putting the value back failed", ::GetLastError());
    }
    return Status::Changed(path + " changed while being edited");
  }
  return Status::Ok();
}

}  // namespace platform::win32
