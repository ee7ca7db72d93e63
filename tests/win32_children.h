// Programs of ours run in their own processes by the Windows tests: started
// with their standard output and error on a pipe, run to their end.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace win32_test_children {

namespace fs = std::filesystem;

// Under Wine the build's Unix paths are on drive Z:.
inline std::wstring WinePath(const char* unix_path) {
  std::wstring path = L"Z:" + fs::path(unix_path).wstring();
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  return path;
}

struct Child {
  HANDLE process = nullptr;
  HANDLE output = nullptr;
};

inline Child Start(std::wstring command) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  ::CreatePipe(&read, &write, &inherit, 0);
  ::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = si.hStdError = write;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    ADD_FAILURE() << "cannot start " << fs::path(command).string() << ": " << ::GetLastError();
  }
  ::CloseHandle(write);
  ::CloseHandle(pi.hThread);
  return {pi.hProcess, read};
}

// Its standard output and error, and in `status` its exit status.
inline std::string Finish(Child run, DWORD* status = nullptr) {
  std::string out;
  char buffer[4096];
  DWORD n;
  while (::ReadFile(run.output, buffer, sizeof buffer, &n, nullptr) && n > 0) out.append(buffer, n);
  ::WaitForSingleObject(run.process, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(run.process, &code);
  if (status) *status = code;
  ::CloseHandle(run.process);
  ::CloseHandle(run.output);
  return out;
}

}  // namespace win32_test_children
