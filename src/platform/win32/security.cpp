#include "platform/win32/security.h"

namespace platform::win32 {
namespace {

// What the rights check needs, set up once: a token to check against, with
// the restore privilege, without which an administrator cannot give a new
// file the owner of the one it replaces (the server's files often belong to
// the service account). Only read afterwards, by any thread.
HANDLE CheckToken() {
  static HANDLE token = sys::DuplicatedProcessToken();
  return token;
}

}  // namespace

Status CheckWritable(const std::string& path, HANDLE h, const Info& info, SecurityDescriptor* sd) {
  if (info.basic.FileAttributes & FILE_ATTRIBUTE_READONLY) return Status::Error(path + " is read-only");
  DWORD error = sys::GetSecurityInfo(
      h, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, sd->out());
  if (error != ERROR_SUCCESS) return Fail(path, "cannot read its security", error);
  HANDLE token = CheckToken();
  if (!token) return Status::Error(path + ": cannot check the right to write it");
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  PRIVILEGE_SET privileges;
  DWORD privileges_size = sizeof privileges, granted = 0;
  BOOL may = FALSE;
  if (!sys::AccessCheck(sd->get(), token, FILE_GENERIC_WRITE, &mapping, &privileges, &privileges_size, &granted,
                        &may)) {
    return Fail(path, "cannot check the right to write it", ::GetLastError());
  }
  if (!may) return Status::Error(path + ": the running user may not write it");
  return Status::Ok();
}

Status CheckNoStreams(const std::string& path, HANDLE h) {
  alignas(8) char buffer[4096];
  IO_STATUS_BLOCK io{};
  NTSTATUS status = 0;
  if (!sys::QueryStreams(h, &io, buffer, sizeof buffer, &status)) {
    return Fail(path, "cannot list its streams", ::GetLastError());
  }
  if (status == static_cast<NTSTATUS>(0x80000005L) /* buffer overflow: more than one stream */) {
    return Status::Error(path + " has named streams, which a replace would drop");
  }
  if (status < 0 || io.Information == 0) return Status::Ok();
  for (size_t at = 0;;) {
    auto* stream = reinterpret_cast<FILE_STREAM_INFORMATION*>(buffer + at);
    std::wstring_view stream_name(stream->StreamName, stream->StreamNameLength / sizeof(wchar_t));
    if (stream_name != L"::$DATA") return Status::Error(path + " has named streams, which a replace would drop");
    if (stream->NextEntryOffset == 0) return Status::Ok();
    at += stream->NextEntryOffset;
  }
}

}  // namespace platform::win32
