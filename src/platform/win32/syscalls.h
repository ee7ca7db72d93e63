// Every system call of the Windows side, each through a thin wrapper that
// asks the fault hook first (SQLite's aSyscall[] is the model). A call that
// does not come through here cannot be failed by a test, so nothing else in
// src/platform/win32/ calls the system directly. A wrapper whose step the
// hook fails sets the last error to the injected one and returns what the
// call returns on failure; otherwise it is the call itself.
#pragma once

#include <windows.h>
#include <aclapi.h>
#include <winternl.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::win32::sys {

// The steps, in the order of kSteps in syscalls.cpp.
enum class Step {
  kOpenBaseFolder, kCreateFile, kGetInfoEx, kNtQueryInformationFile, kQueryStreams, kReadFile, kWriteFile, kSetBasicInfo,
  kRenameEx, kRename, kDispose, kFlush, kFindFirst, kFindNext, kGetAttributes, kLockIdentify, kLockCreate,
  kLockWait, kOpenProcess, kProcessWait, kProcessTimes, kGetSecurityInfo, kAccessCheck, kNtQueryDirectoryFile,
  kDeleteFile, kMoveFile, kGetCurrentDirectory, kGetModuleFileName, kGateOpen, kGateInfo, kCreateHardLink,
  kSecondNameInfo, kLockOwner, kLockOpen, kGetFullPathName, kInPlaceOpen, kInPlaceWrite, kInPlaceFlush, kInPlaceLook,
  // The journal's file.
  kCreateJournal, kJournalIdentify, kFinalPath, kSetFilePointer, kSetEndOfFile, kCount
};

std::string_view Name(Step step);

// False when the hook fails `step`; the last error then is its error.
bool Ask(Step step);

// The base folder, by a path the administrator chose: links followed.
HANDLE OpenBaseFolder(const wchar_t* path);
HANDLE CreateFileW(const wchar_t* path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security, DWORD disposition,
                   DWORD flags);
BOOL GetFileInformationByHandleEx(HANDLE h, FILE_INFO_BY_HANDLE_CLASS type, void* info, DWORD size);
// A negative NTSTATUS on failure, with the last error set from it.
NTSTATUS NtQueryInformationFile(HANDLE h, IO_STATUS_BLOCK* io, void* info, ULONG size, int type);
// FALSE, with the last error, when the hook fails the step; otherwise TRUE
// with what the query gave in `*status`.
BOOL QueryStreams(HANDLE h, IO_STATUS_BLOCK* io, void* buffer, ULONG size, NTSTATUS* status);
BOOL ReadFile(HANDLE h, void* buffer, DWORD size, DWORD* n);
BOOL WriteFile(HANDLE h, const void* bytes, DWORD size, DWORD* n);
BOOL SetBasicInfo(HANDLE h, FILE_BASIC_INFO* basic);
BOOL RenameEx(HANDLE h, FILE_RENAME_INFO* rename, DWORD size);
BOOL Rename(HANDLE h, FILE_RENAME_INFO* rename, DWORD size);
BOOL Dispose(HANDLE h);
BOOL FlushFileBuffers(HANDLE h);
HANDLE FindFirstFileW(const wchar_t* pattern, WIN32_FIND_DATAW* data);
BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data);
DWORD GetFileAttributesW(const wchar_t* path);
BOOL GetFileInformationByHandle(HANDLE h, BY_HANDLE_FILE_INFORMATION* info);
HANDLE CreateSemaphoreW(const wchar_t* name, SECURITY_ATTRIBUTES* security);
// Whether a semaphore of that name exists and lets us in.
HANDLE OpenSemaphoreW(const wchar_t* name);
// The owner of a kernel object (the run lock), in `*owner`, pointing into
// `*sd`, which the caller frees.
DWORD GetLockOwner(HANDLE h, PSID* owner, PSECURITY_DESCRIPTOR* sd);
DWORD WaitForLock(HANDLE lock);
HANDLE OpenProcess(DWORD pid);
DWORD WaitForProcess(HANDLE process);
BOOL GetProcessTimes(HANDLE process, FILETIME* created);
DWORD GetSecurityInfo(HANDLE h, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR* sd);
BOOL AccessCheck(PSECURITY_DESCRIPTOR sd, HANDLE token, DWORD desired, GENERIC_MAPPING* mapping,
                 PRIVILEGE_SET* privileges, DWORD* privileges_size, DWORD* granted, BOOL* may);
// A negative NTSTATUS on failure, with the last error set from it.
NTSTATUS NtQueryDirectoryFile(HANDLE folder, IO_STATUS_BLOCK* io, void* buffer, ULONG size, UNICODE_STRING* mask,
                              bool restart);
BOOL DeleteFileW(const wchar_t* path);
BOOL MoveFileExW(const wchar_t* from, const wchar_t* to, DWORD flags);
DWORD GetCurrentDirectoryW(DWORD size, wchar_t* buffer);
DWORD GetModuleFileNameW(wchar_t* buffer, DWORD size);
// The gate before the rename: `target` opened sharing no writing, with
// delete access, and its basic information read through it.
HANDLE OpenGate(const wchar_t* target);
BOOL GetGateInfo(HANDLE gate, FILE_BASIC_INFO* basic);
// A second name (a hard link) of the file at `existing`, and a look at the
// file through `h` after it was given.
BOOL CreateHardLinkW(const wchar_t* link, const wchar_t* existing);
BOOL GetSecondNameInfo(HANDLE h, FILE_INFO_BY_HANDLE_CLASS type, void* info, DWORD size);
// The current folder of drive `drive` ("D:"), which the system keeps.
DWORD GetFullPathNameW(const wchar_t* path, DWORD size, wchar_t* buffer);
// The edit written into the file itself: `target` opened for reading and
// writing, sharing only reading (no writer, no rename, no delete beside us);
// `size` bytes written at `offset` through it; the flush of that handle.
HANDLE OpenInPlace(const wchar_t* target);
BOOL WriteAt(HANDLE h, const void* bytes, DWORD size, std::uint64_t offset, DWORD* n);
BOOL FlushInPlace(HANDLE h);
// The look at the file's attributes after the write in place.
BOOL GetAttributesAfterWrite(HANDLE h, FILE_BASIC_INFO* basic);
// The journal's file, made new (never over anything at its name, never
// through a link there) with `security`, for writing and for its own removal.
HANDLE CreateJournalFile(const wchar_t* path, SECURITY_ATTRIBUTES* security);
// The volume and file ID of a folder on the journal's way up.
BOOL GetJournalFolderInfo(HANDLE h, BY_HANDLE_FILE_INFORMATION* info);
// The path the system resolved `h` to, links and all, as a `\\?\` path.
DWORD GetFinalPathNameByHandleW(HANDLE h, wchar_t* buffer, DWORD size);
BOOL SetFilePointerEx(HANDLE h, LARGE_INTEGER at);
BOOL SetEndOfFile(HANDLE h);

// Not steps: releases, whose failure nothing could act on, and the token the
// rights check uses, set up once for the whole process (a failure injected
// there would fail every later run of the process, not one step).
void CloseHandle(HANDLE h);
void FindClose(HANDLE find);
void ReleaseSemaphore(HANDLE lock);
void LocalFree(void* memory);
void Sleep(DWORD ms);
HANDLE DuplicatedProcessToken();
// The running user's SID as text ("S-1-5-21-..."), empty if it cannot be had.
std::wstring CurrentUserSid();
// When this process started, which with its id names a run in our files.
FILETIME ThisProcessStart();

}  // namespace platform::win32::sys
