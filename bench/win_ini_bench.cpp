// Windows: the command-line sweep over N generated user folders against a
// loop of the Windows INI functions doing the same job over the same tree,
// in this one process.
//   win_ini_bench.exe SWEEP_PROGRAM [N]      (default N: 10000)
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_tree.h"

namespace fs = std::filesystem;

namespace {


// The steady clock never steps back or jumps when the system time is set, so a long run cannot be
// skewed by it.
double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The figure covers the whole life of the child process, start and exit included, since the clock
// starts before CreateProcessW and stops once the wait ends. Returns -1 when the program cannot be
// started.
double RunSweep(const std::wstring& program, const fs::path& root) {
  // Both paths are quoted so that a space in either does not split it. The string must be
  // writable, because CreateProcessW may change its command line buffer.
  std::wstring command = L"\"" + program + L"\" \"" + root.wstring() + L"\"";
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  // The sweep's lines go to NUL, so that drawing them in a console is not timed. The child can use
  // the handle only because it is inheritable and CreateProcessW is told to inherit handles.
  HANDLE null = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = si.hStdError = null;
  PROCESS_INFORMATION pi{};
  auto start = std::chrono::steady_clock::now();
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return -1;
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  double s = Seconds(start);
  ::CloseHandle(pi.hProcess);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(null);
  return s;
}

// What the job looks like written with the Windows INI functions.
double RunIniLoop(const fs::path& root) {
  auto start = std::chrono::steady_clock::now();
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileW((root / L"*.*").c_str(), &data);
  do {
    // Skips plain files and the entries "." and "..". In a do-while, continue goes to the
    // condition, so the search still moves on.
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || data.cFileName[0] == L'.') continue;
    std::wstring path = (root / data.cFileName / L"userinfo.txt").wstring();
    // Without this check the write below would create a settings file in a folder that has none.
    if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
    wchar_t value[16];
    ::GetPrivateProfileStringW(L"OTHERS", L"UTF8LISTING", L"0", value, 16, path.c_str());
    // A missing key or section reads as the default "0", so it is written just like a real 0. The
    // call with three nulls then makes Windows flush its cached copy of the file.
    if (std::wstring(value) != L"1") {
      ::WritePrivateProfileStringW(L"OTHERS", L"UTF8LISTING", L"1", path.c_str());
      ::WritePrivateProfileStringW(nullptr, nullptr, nullptr, path.c_str());
    }
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
  return Seconds(start);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: win_ini_bench SWEEP_PROGRAM [N]\n");
    return 2;
  }
  int n = argc > 2 ? _wtoi(argv[2]) : 10000;
  fs::path root = fs::temp_directory_path() / "utf8listing-win-bench" / "Inboxes";
  bench::Generate(root, n);
  double sweep = RunSweep(argv[1], root);
  // The sweep has already set the values to 1, so without a fresh tree the loop would have next to
  // nothing to write.
  bench::Generate(root, n);
  double loop = RunIniLoop(root);
  std::printf("%-8s %-30s %10s %12s\n", "folders", "run", "seconds", "us/folder");
  // The time is spread over all n folders, changed or not: 2.5 seconds over 10000 folders gives
  // 250.0 us.
  std::printf("%-8d %-30s %10.2f %12.1f\n", n, "utf8listing-sweep.exe", sweep, sweep * 1e6 / n);
  std::printf("%-8d %-30s %10.2f %12.1f\n", n, "loop of Windows INI functions", loop, loop * 1e6 / n);
  std::printf("sweep / INI loop: %.2fx\n", sweep / loop);
  fs::remove_all(root.parent_path());
  return 0;
}
