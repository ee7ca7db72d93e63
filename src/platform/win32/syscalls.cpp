/*
 * Puts a fault hook in front of the Win32 and native calls used for files, locks, processes and
 * security. A wrapper with a Step first passes it to Ask, which looks up the step's name in kSteps
 * and asks InjectedFault about it. On an injected fault the system call is skipped, the last error
 * is set and the wrapper returns that call's own failure value, so callers run their real error
 * path. Otherwise the arguments go on to the system, some of them fixed here. Cleanup calls and
 * the helpers that describe the current process go straight to the system.
 */
#include "platform/win32/syscalls.h"

#include <sddl.h>

#include <array>
#include <cstdint>
#include <vector>

#include "platform/fault_hook.h"

// Lists a folder through a handle already open, without opening it again.
extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, PVOID apc, PVOID apc_context,
                                               PIO_STATUS_BLOCK io, PVOID buffer, ULONG length,
                                               FILE_INFORMATION_CLASS type, BOOLEAN single, PUNICODE_STRING mask,
                                               BOOLEAN restart);

namespace platform {
namespace win32::sys {
namespace {

using enum Step;

// The one table of steps: every name a test can fail, in Step order.
constexpr std::array<std::string_view, static_cast<size_t>(kCount)> kSteps = {
    "OpenBaseFolder", "CreateFileW", "GetFileInformationByHandleEx", "NtQueryInformationFile",
    "NtQueryInformationFile(FileStreamInformation)", "ReadFile",
    "WriteFile", "SetFileInformationByHandle(FileBasicInfo)", "SetFileInformationByHandle(FileRenameInfoEx)",
    "SetFileInformationByHandle(FileRenameInfo)", "SetFileInformationByHandle(FileDispositionInfo)",
    "FlushFileBuffers", "FindFirstFileW", "FindNextFileW", "GetFileAttributesW",
    "GetFileInformationByHandle(run lock)", "CreateSemaphoreW(run lock)", "WaitForSingleObject(run lock)",
    "OpenProcess", "WaitForSingleObject(process)", "GetProcessTimes", "GetSecurityInfo", "AccessCheck",
    "NtQueryDirectoryFile", "DeleteFileW", "MoveFileExW", "GetCurrentDirectoryW", "GetModuleFileNameW",
    "CreateFileW(last look)", "GetFileInformationByHandleEx(last look)", "CreateHardLinkW",
    "GetFileInformationByHandleEx(second name)", "GetSecurityInfo(run lock)", "OpenSemaphoreW(run lock)",
    "GetFullPathNameW", "CreateFileW(in place)", "WriteFile(in place)", "FlushFileBuffers(in place)",
    "GetFileInformationByHandleEx(after the write)",
    "CreateFileW(journal)", "GetFileInformationByHandle(journal)", "GetFinalPathNameByHandleW",
    "SetFilePointerEx", "SetEndOfFile",
};
// A name left out would leave the last steps without one.
static_assert(!kSteps.back().empty());

}  // namespace

// The enum value is the index, unchecked, so kCount must not be passed. A step added in the middle
// of Step needs its name at the same place in kSteps: the static_assert catches a missing name,
// not two swapped ones.
std::string_view Name(Step step) { return kSteps[static_cast<size_t>(step)]; }

// True means go on with the real call. A nonzero value from the hook serves as a Win32 error code:
// with 5 for "ReadFile", ReadFile returns FALSE and the caller's GetLastError gives 5, access
// denied.
bool Ask(Step step) {
  if (int e = InjectedFault(Name(step))) {
    ::SetLastError(static_cast<DWORD>(e));
    return false;
  }
  return true;
}

HANDLE OpenBaseFolder(const wchar_t* path) {
  if (!Ask(kOpenBaseFolder)) return INVALID_HANDLE_VALUE;
  // Backup semantics are what let CreateFileW open a folder. Without FILE_SHARE_DELETE, the folder
  // cannot be renamed or deleted while this handle is open.
  return ::CreateFileW(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}
HANDLE CreateFileW(const wchar_t* path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security, DWORD disposition,
                   DWORD flags) {
  if (!Ask(kCreateFile)) return INVALID_HANDLE_VALUE;
  return ::CreateFileW(path, access, share, security, disposition, flags, nullptr);
}
BOOL GetFileInformationByHandleEx(HANDLE h, FILE_INFO_BY_HANDLE_CLASS type, void* info, DWORD size) {
  return Ask(kGetInfoEx) && ::GetFileInformationByHandleEx(h, type, info, size);
}
NTSTATUS NtQueryInformationFile(HANDLE h, IO_STATUS_BLOCK* io, void* info, ULONG size, int type) {
  if (!Ask(kNtQueryInformationFile)) return static_cast<NTSTATUS>(0xC0000001L);  // STATUS_UNSUCCESSFUL
  NTSTATUS status = ::NtQueryInformationFile(h, io, info, size, static_cast<FILE_INFORMATION_CLASS>(type));
  // Native calls report through their status alone, so the last error is filled in here for
  // callers that read it. Warnings count as well, since they are negative too: 0x80000005 becomes
  // ERROR_MORE_DATA.
  if (status < 0) ::SetLastError(::RtlNtStatusToDosError(status));
  return status;
}
// FALSE means an injected fault only, with *status left untouched. A failure of the query itself
// still returns TRUE and is found in *status, because CheckNoStreams must tell a full buffer from
// a file system without streams.
BOOL QueryStreams(HANDLE h, IO_STATUS_BLOCK* io, void* buffer, ULONG size, NTSTATUS* status) {
  if (!Ask(kQueryStreams)) return FALSE;
  *status = ::NtQueryInformationFile(h, io, buffer, size, static_cast<FILE_INFORMATION_CLASS>(22 /* FileStreamInformation */));
  return TRUE;
}
BOOL ReadFile(HANDLE h, void* buffer, DWORD size, DWORD* n) {
  return Ask(kReadFile) && ::ReadFile(h, buffer, size, n, nullptr);
}
BOOL WriteFile(HANDLE h, const void* bytes, DWORD size, DWORD* n) {
  return Ask(kWriteFile) && ::WriteFile(h, bytes, size, n, nullptr);
}
BOOL SetBasicInfo(HANDLE h, FILE_BASIC_INFO* basic) {
  return Ask(kSetBasicInfo) && ::SetFileInformationByHandle(h, FileBasicInfo, basic, sizeof *basic);
}
// `size` covers the whole variable-length record, including the new name. This and Rename have
// separate steps, so a test can fail one and let the other through.
BOOL RenameEx(HANDLE h, FILE_RENAME_INFO* rename, DWORD size) {
  return Ask(kRenameEx) &&
         ::SetFileInformationByHandle(h, static_cast<FILE_INFO_BY_HANDLE_CLASS>(22 /* FileRenameInfoEx */), rename, size);
}
BOOL Rename(HANDLE h, FILE_RENAME_INFO* rename, DWORD size) {
  return Ask(kRename) && ::SetFileInformationByHandle(h, FileRenameInfo, rename, size);
}
// Only marks the file: it goes away when its last handle is closed. The handle must have been
// opened with DELETE access.
BOOL Dispose(HANDLE h) {
  FILE_DISPOSITION_INFO dispose{TRUE};
  return Ask(kDispose) && ::SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose);
}
BOOL FlushFileBuffers(HANDLE h) { return Ask(kFlush) && ::FlushFileBuffers(h); }
HANDLE FindFirstFileW(const wchar_t* pattern, WIN32_FIND_DATAW* data) {
  if (!Ask(kFindFirst)) return INVALID_HANDLE_VALUE;
  // The basic level leaves the short 8.3 name out of `data`.
  return ::FindFirstFileExW(pattern, FindExInfoBasic, data, FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
}
BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data) { return Ask(kFindNext) && ::FindNextFileW(find, data); }
DWORD GetFileAttributesW(const wchar_t* path) {
  return Ask(kGetAttributes) ? ::GetFileAttributesW(path) : INVALID_FILE_ATTRIBUTES;
}
// Despite the general name, this reports as the run lock's step; a call for another purpose would
// fail along with it.
BOOL GetFileInformationByHandle(HANDLE h, BY_HANDLE_FILE_INFORMATION* info) {
  return Ask(kLockIdentify) && ::GetFileInformationByHandle(h, info);
}
HANDLE CreateSemaphoreW(const wchar_t* name, SECURITY_ATTRIBUTES* security) {
  // One count, free at the start, so a single holder at a time. If the name already exists, the
  // existing semaphore is opened and its current count stays as it is.
  return Ask(kLockCreate) ? ::CreateSemaphoreW(security, 1, 1, name) : nullptr;
}
HANDLE OpenSemaphoreW(const wchar_t* name) {
  // This handle can be waited on but not released, which takes SEMAPHORE_MODIFY_STATE.
  return Ask(kLockOpen) ? ::OpenSemaphoreW(SYNCHRONIZE, FALSE, name) : nullptr;
}
DWORD GetLockOwner(HANDLE h, PSID* owner, PSECURITY_DESCRIPTOR* sd) {
  // The result is an error code, not a BOOL. Ask has just stored a nonzero one, so an injected
  // fault cannot read as ERROR_SUCCESS.
  if (!Ask(kLockOwner)) return ::GetLastError();
  // `owner` points into the descriptor returned in `sd`, so it is valid only until that is freed
  // with LocalFree.
  return ::GetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, owner, nullptr, nullptr, nullptr, sd);
}
// A zero timeout makes this a try: WAIT_OBJECT_0 takes the count, which ReleaseSemaphore must give
// back, and WAIT_TIMEOUT means it is held.
DWORD WaitForLock(HANDLE lock) { return Ask(kLockWait) ? ::WaitForSingleObject(lock, 0) : WAIT_FAILED; }
HANDLE OpenProcess(DWORD pid) {
  // The query right serves GetProcessTimes, and SYNCHRONIZE serves WaitForProcess.
  return Ask(kOpenProcess) ? ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid) : nullptr;
}
DWORD WaitForProcess(HANDLE process) {
  // Polls without blocking: WAIT_TIMEOUT means the process still runs, WAIT_OBJECT_0 that it has
  // ended.
  return Ask(kProcessWait) ? ::WaitForSingleObject(process, 0) : WAIT_FAILED;
}
BOOL GetProcessTimes(HANDLE process, FILETIME* created) {
  FILETIME exited, kernel, user;
  return Ask(kProcessTimes) && ::GetProcessTimes(process, created, &exited, &kernel, &user);
}
DWORD GetSecurityInfo(HANDLE h, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR* sd) {
  if (!Ask(kGetSecurityInfo)) return ::GetLastError();
  // The system allocates the descriptor, and the caller frees it with LocalFree, as
  // SecurityDescriptor does.
  return ::GetSecurityInfo(h, SE_FILE_OBJECT, what, nullptr, nullptr, nullptr, nullptr, sd);
}
// The return value says whether the check could be made; the verdict is in *may. `token` must be
// an impersonation token, such as DuplicatedProcessToken returns.
BOOL AccessCheck(PSECURITY_DESCRIPTOR sd, HANDLE token, DWORD desired, GENERIC_MAPPING* mapping,
                 PRIVILEGE_SET* privileges, DWORD* privileges_size, DWORD* granted, BOOL* may) {
  return Ask(kAccessCheck) && ::AccessCheck(sd, token, desired, mapping, privileges, privileges_size, granted, may);
}
NTSTATUS NtQueryDirectoryFile(HANDLE folder, IO_STATUS_BLOCK* io, void* buffer, ULONG size, UNICODE_STRING* mask,
                              bool restart) {
  if (!Ask(kNtQueryDirectoryFile)) return static_cast<NTSTATUS>(0xC0000001L);  // STATUS_UNSUCCESSFUL
  // One call fills the buffer with as many entries as fit, and the next continues from there
  // unless `restart` is set. The end of the listing also arrives as a negative status, with
  // ERROR_NO_MORE_FILES as the last error.
  NTSTATUS status = ::NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, io, buffer, size,
                                           static_cast<FILE_INFORMATION_CLASS>(1 /* FileDirectoryInformation */),
                                           FALSE, mask, restart);
  if (status < 0) ::SetLastError(::RtlNtStatusToDosError(status));
  return status;
}
BOOL DeleteFileW(const wchar_t* path) { return Ask(kDeleteFile) && ::DeleteFileW(path); }
BOOL MoveFileExW(const wchar_t* from, const wchar_t* to, DWORD flags) {
  return Ask(kMoveFile) && ::MoveFileExW(from, to, flags);
}
DWORD GetCurrentDirectoryW(DWORD size, wchar_t* buffer) {
  // Zero is failure, but a result larger than `size` means the buffer was too small and gives the
  // length needed.
  return Ask(kGetCurrentDirectory) ? ::GetCurrentDirectoryW(size, buffer) : 0;
}
DWORD GetModuleFileNameW(wchar_t* buffer, DWORD size) {
  // Here a short buffer shows differently: the path is cut and the result equals `size`.
  return Ask(kGetModuleFileName) ? ::GetModuleFileNameW(nullptr, buffer, size) : 0;
}
HANDLE OpenGate(const wchar_t* target) {
  if (!Ask(kGateOpen)) return INVALID_HANDLE_VALUE;
  // Without write sharing, the open fails while someone has the file open for writing, and no one
  // can open it so while the handle lives. Renaming and deleting stay possible. A link is opened
  // itself, not its target.
  return ::CreateFileW(target, GENERIC_READ | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}
BOOL GetGateInfo(HANDLE gate, FILE_BASIC_INFO* basic) {
  return Ask(kGateInfo) && ::GetFileInformationByHandleEx(gate, FileBasicInfo, basic, sizeof *basic);
}
BOOL CreateHardLinkW(const wchar_t* link, const wchar_t* existing) {
  return Ask(kCreateHardLink) && ::CreateHardLinkW(link, existing, nullptr);
}
BOOL GetSecondNameInfo(HANDLE h, FILE_INFO_BY_HANDLE_CLASS type, void* info, DWORD size) {
  return Ask(kSecondNameInfo) && ::GetFileInformationByHandleEx(h, type, info, size);
}
DWORD GetFullPathNameW(const wchar_t* path, DWORD size, wchar_t* buffer) {
  return Ask(kGetFullPathName) ? ::GetFullPathNameW(path, size, buffer, nullptr) : 0;
}
HANDLE OpenInPlace(const wchar_t* target) {
  if (!Ask(kInPlaceOpen)) return INVALID_HANDLE_VALUE;
  // Stricter sharing than OpenGate: while this handle is open, others may only read, not write,
  // rename or delete.
  return ::CreateFileW(target, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}
BOOL WriteAt(HANDLE h, const void* bytes, DWORD size, std::uint64_t offset, DWORD* n) {
  // The offset travels in two halves: 4294967312 gives OffsetHigh 1 and Offset 16. On a handle
  // opened without FILE_FLAG_OVERLAPPED, the write still finishes before returning, and the file
  // pointer's earlier position does not matter.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return Ask(kInPlaceWrite) && ::WriteFile(h, bytes, size, n, &at);
}
BOOL FlushInPlace(HANDLE h) { return Ask(kInPlaceFlush) && ::FlushFileBuffers(h); }
BOOL GetAttributesAfterWrite(HANDLE h, FILE_BASIC_INFO* basic) {
  return Ask(kInPlaceLook) && ::GetFileInformationByHandleEx(h, FileBasicInfo, basic, sizeof *basic);
}
HANDLE CreateJournalFile(const wchar_t* path, SECURITY_ATTRIBUTES* security) {
  if (!Ask(kCreateJournal)) return INVALID_HANDLE_VALUE;
  // CREATE_NEW fails if the name is taken, even by a link, so an existing file is never
  // overwritten. DELETE access lets the same handle be passed to Dispose.
  return ::CreateFileW(path, GENERIC_WRITE | DELETE, FILE_SHARE_READ, security, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}
BOOL GetJournalFolderInfo(HANDLE h, BY_HANDLE_FILE_INFORMATION* info) {
  return Ask(kJournalIdentify) && ::GetFileInformationByHandle(h, info);
}
DWORD GetFinalPathNameByHandleW(HANDLE h, wchar_t* buffer, DWORD size) {
  return Ask(kFinalPath) ? ::GetFinalPathNameByHandleW(h, buffer, size, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS) : 0;
}
BOOL SetFilePointerEx(HANDLE h, LARGE_INTEGER at) {
  return Ask(kSetFilePointer) && ::SetFilePointerEx(h, at, nullptr, FILE_BEGIN);
}
// Cuts or extends the file at the current file pointer, so SetFilePointerEx has to come first.
BOOL SetEndOfFile(HANDLE h) { return Ask(kSetEndOfFile) && ::SetEndOfFile(h); }

// These have no step, so a test's injected fault cannot keep a handle, lock or allocation from
// being released.
void CloseHandle(HANDLE h) { ::CloseHandle(h); }
void FindClose(HANDLE find) { ::FindClose(find); }
void ReleaseSemaphore(HANDLE lock) { ::ReleaseSemaphore(lock, 1, nullptr); }
void LocalFree(void* memory) { ::LocalFree(memory); }
void Sleep(DWORD ms) { ::Sleep(ms); }

// Returns null on failure, which CheckWritable reports as an error. The caller owns the handle;
// CheckToken keeps it for the life of the process.
HANDLE DuplicatedProcessToken() {
  HANDLE process = nullptr, copy = nullptr;
  if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ADJUST_PRIVILEGES, &process)) {
    // The restore privilege, without which an administrator cannot give a
    // new file the owner of the one it replaces.
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    // Enabling comes before duplicating, so the copy carries the privilege too. An account without
    // it still gets a token, as the outcome is not checked.
    if (::LookupPrivilegeValueW(nullptr, SE_RESTORE_NAME, &privileges.Privileges[0].Luid)) {
      ::AdjustTokenPrivileges(process, FALSE, &privileges, 0, nullptr, nullptr);
    }
    // AccessCheck refuses a primary token, and the identification level is enough for it.
    if (!::DuplicateToken(process, SecurityIdentification, &copy)) copy = nullptr;
    ::CloseHandle(process);
  }
  return copy;
}

FILETIME ThisProcessStart() {
  // Starts at zero, which is what the caller gets if the query fails.
  FILETIME created{}, exited, kernel, user;
  ::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user);
  return created;
}

// Returns the SID in its text form, or an empty string if a step fails.
std::wstring CurrentUserSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  // The first query has no buffer and is expected to fail; it only reports the size needed.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  // Rounds up to whole 8-byte units: 44 bytes give 6 elements, or 48 bytes. The extra one keeps
  // the buffer non-empty even for size 0. The SID pointer read below points into this buffer.
  std::vector<std::uint64_t> user(size / sizeof(std::uint64_t) + 1);  // a TOKEN_USER, aligned
  bool got = ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
  ::CloseHandle(token);
  wchar_t* text = nullptr;
  if (!got || !::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text)) return {};
  std::wstring sid = text;
  ::LocalFree(text);
  return sid;
}

}  // namespace win32::sys

// Names come in Step order. The views refer to string literals, so they stay valid after the
// vector is gone.
std::vector<std::string_view> SystemCallSteps() {
  return {win32::sys::kSteps.begin(), win32::sys::kSteps.end()};
}

}  // namespace platform
