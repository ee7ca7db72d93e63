// Windows: the command-line sweep over N generated user folders against a
// loop of the Windows INI functions doing the same job over the same tree,
// in this one process; and the system calls our sweep makes per kind of
// user folder, counted through the platform's fault hook (every call that
// can fail asks it; closing a handle is not counted).
//   win32_ini_bench.exe SWEEP_PROGRAM [N]      (default N: 10000)
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench_tree.h"
#include "platform/fault_hook.h"
#include "platform/platform.h"
#include "sweep/sweep.h"

namespace fs = std::filesystem;

namespace {


double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double RunSweep(const std::wstring& program, const fs::path& root) {
  std::wstring command = L"\"" + program + L"\" \"" + root.wstring() + L"\"";
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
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
  // 0: every folder OK or PASS; anything else makes the figure no figure.
  DWORD status = 0;
  ::GetExitCodeProcess(pi.hProcess, &status);
  if (status != 0) std::printf("the sweep exited with status %lu\n", status);
  ::CloseHandle(pi.hProcess);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(null);
  return s;
}

// What the job looks like written with the Windows INI functions; with
// `flush`, each changed file is also flushed, as our OK promises.
double RunIniLoop(const fs::path& root, bool flush) {
  auto start = std::chrono::steady_clock::now();
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileW((root / L"*.*").c_str(), &data);
  do {
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || data.cFileName[0] == L'.') continue;
    std::wstring path = (root / data.cFileName / L"userinfo.txt").wstring();
    if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
    wchar_t value[16];
    ::GetPrivateProfileStringW(L"OTHERS", L"UTF8LISTING", L"0", value, 16, path.c_str());
    if (std::wstring(value) != L"1") {
      ::WritePrivateProfileStringW(L"OTHERS", L"UTF8LISTING", L"1", path.c_str());
      ::WritePrivateProfileStringW(nullptr, nullptr, nullptr, path.c_str());
      if (flush) {
        HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
        ::FlushFileBuffers(h);
        ::CloseHandle(h);
      }
    }
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
  return Seconds(start);
}

// The settings files that hold the value 1, to see that the sweep did the job.
int Edited(const fs::path& root) {
  int edited = 0;
  for (const auto& entry : fs::directory_iterator(root)) {
    std::ifstream in(entry.path() / "userinfo.txt", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    edited += bytes.find("UTF8LISTING=1") != std::string::npos;
  }
  return edited;
}

class NoLines final : public TStrings {
 public:
  void Add(const std::string&) override {}
};

// Calls of one in-process sweep over a tree of `folders` user folders of `kind`.
int CountCalls(const fs::path& root, usertree::Kind kind, int folders) {
  bench::Generate(root, folders, {kind});
  int calls = 0;
  platform::SetFaultHook([&](std::string_view) {
    ++calls;
    return 0;
  });
  NoLines lines;
  SweepUserFolders(platform::Default(), (root / "").string(), lines);
  platform::SetFaultHook({});
  return calls;
}

void PrintCalls(const fs::path& root) {
  struct Kind {
    const char* name;
    usertree::Kind kind;
  } kinds[] = {{"edited (value 0)", usertree::Kind::kZero},
               {"already 1", usertree::Kind::kOne},
               {"no file", usertree::Kind::kNoFile}};
  std::printf("system calls per user folder (closes not counted):");
  for (const Kind& k : kinds) {
    // One folder more than the other tree: the difference is one folder's.
    int per_folder = CountCalls(root, k.kind, 2) - CountCalls(root, k.kind, 1);
    std::printf("  %s %d;", k.name, per_folder);
  }
  std::printf("\n");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: win32_ini_bench SWEEP_PROGRAM [N]\n");
    return 2;
  }
  int n = argc > 2 ? _wtoi(argv[2]) : 10000;
  fs::path root = fs::temp_directory_path() / "utf8listing-win-bench" / "Inboxes";
  std::printf("%-8s %-14s %-30s %10s %12s\n", "folders", "tree", "run", "seconds", "us/folder");
  // The usual mix, and a tree where every edit is of the same length (0 to
  // 1), which goes into the file itself.
  const struct {
    const char* name;
    std::vector<usertree::Kind> kinds;
  } trees[] = {{"mix", usertree::kMix}, {"same length", {usertree::Kind::kZero}}};
  for (const auto& tree : trees) {
    bench::Generate(root, n, tree.kinds);
    double sweep = RunSweep(argv[1], root);
    std::printf("%-8d %-14s %d files hold UTF8LISTING=1 after the sweep\n", n, tree.name, Edited(root));
    bench::Generate(root, n, tree.kinds);
    double loop = RunIniLoop(root, false);
    bench::Generate(root, n, tree.kinds);
    double flushed = RunIniLoop(root, true);
    std::printf("%-8d %-14s %-30s %10.2f %12.1f\n", n, tree.name, "utf8listing-sweep.exe", sweep, sweep * 1e6 / n);
    std::printf("%-8d %-14s %-30s %10.2f %12.1f\n", n, tree.name, "loop of Windows INI functions", loop,
                loop * 1e6 / n);
    std::printf("%-8d %-14s %-30s %10.2f %12.1f\n", n, tree.name, "the same, each change flushed", flushed,
                flushed * 1e6 / n);
    std::printf("%s: sweep / INI loop: %.2fx; against the flushed loop: %.2fx\n", tree.name, sweep / loop,
                sweep / flushed);
  }
  PrintCalls(root);
  fs::remove_all(root.parent_path());
  return 0;
}
