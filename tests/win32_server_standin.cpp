// Stand-in servers that save the way real ones do, each in its own process,
// run beside sweeps by win32_server_test:
//   win32_server_standin ini FILE MS      WritePrivateProfileStringW in place
//   win32_server_standin move FILE MS     a new file renamed over FILE (MoveFileExW)
//   win32_server_standin replace FILE MS  a new file put in with ReplaceFileW
//   win32_server_standin scan DIR MS      a scanner: opens every DIR\*\userinfo.txt
//                                         for reading without sharing, reads it
// The servers write UTF8LISTING=0 with every other save and take the key out
// with the others, so that each sweep has something to edit, of the same
// length (in place) or to add (the replace), and a counter COUNT, which each
// save first checks is still the one it last wrote (a lost write when it
// does not come back, a stale read when it does). The check reads the file itself, not through the INI
// functions, which keep a copy of their own. Each pauses 0 to 2 ms between
// saves. One line of counts is printed at the end, after MS ms.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool WriteWhole(const std::wstring& path, const std::string& bytes) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  bool ok = ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) && n == bytes.size();
  ::CloseHandle(h);
  return ok;
}

// The counter in FILE as it is on disk, or -1 when there is none (or no
// file).
long CountNow(const std::wstring& file) {
  HANDLE h = INVALID_HANDLE_VALUE;
  // Held for a moment by another process sharing no reading: look again.
  for (int attempt = 0; attempt < 1000 && h == INVALID_HANDLE_VALUE; ++attempt) {
    h = ::CreateFileW(file.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_SHARING_VIOLATION) return -1;
    if (h == INVALID_HANDLE_VALUE) ::Sleep(1);
  }
  if (h == INVALID_HANDLE_VALUE) return -1;
  std::string bytes;
  char buffer[4096];
  DWORD n = 0;
  while (::ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) bytes.append(buffer, n);
  ::CloseHandle(h);
  size_t at = bytes.find("\nCOUNT=");
  return at == std::string::npos ? -1 : std::strtol(bytes.c_str() + at + 7, nullptr, 10);
}

void Scan(const std::wstring& dir, long* reads, long* refused) {
  WIN32_FIND_DATAW data;
  HANDLE find = ::FindFirstFileW((dir + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || data.cFileName[0] == L'.') continue;
    std::wstring file = dir + L"\\" + data.cFileName + L"\\userinfo.txt";
    HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      *refused += ::GetLastError() == ERROR_SHARING_VIOLATION;
      continue;
    }
    char buffer[4096];
    DWORD n = 0;
    ::ReadFile(h, buffer, sizeof buffer, &n, nullptr);
    ::CloseHandle(h);
    ++*reads;
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) return 2;
  std::wstring mode = argv[1], file = argv[2];
  ULONGLONG end = ::GetTickCount64() + static_cast<ULONGLONG>(_wtoi(argv[3]));
  long writes = 0, lost = 0, stale = 0, refused = 0, reads = 0, gone = 0;
  DWORD last_error = 0;
  std::wstring temp = file + L".server";
  while (::GetTickCount64() < end) {
    if (mode == L"scan") {
      Scan(file, &reads, &refused);
      continue;
    }
    long now = CountNow(file);
    if (now == -1) {
      ++gone;  // no file, or no counter: neither should ever be seen
    } else if (writes > 0 && now != writes) {
      // Missing for a moment (stale), or for good (lost): looked at again
      // for up to 200 ms.
      for (int look = 0; look < 40 && now != writes; ++look) {
        ::Sleep(5);
        now = CountNow(file);
      }
      ++(now == writes ? stale : lost);
    }
    std::wstring next = std::to_wstring(writes + 1);
    bool done = false;
    // 0 with every other save, the key taken out with the others.
    bool zero = writes % 2 == 0;
    if (mode == L"ini") {
      done = ::WritePrivateProfileStringW(L"OTHERS", L"UTF8LISTING", zero ? L"0" : nullptr, file.c_str()) &&
             ::WritePrivateProfileStringW(L"OTHERS", L"COUNT", next.c_str(), file.c_str());
    } else {
      std::string bytes = std::string("[OTHERS]\r\n") + (zero ? "UTF8LISTING=0\r\n" : "") + "COUNT=" +
                          std::to_string(writes + 1) + "\r\n";
      done = WriteWhole(temp, bytes) &&
             (mode == L"move" ? ::MoveFileExW(temp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING)
                              : ::ReplaceFileW(file.c_str(), temp.c_str(), nullptr, 0, nullptr, nullptr));
    }
    if (done) {
      ++writes;
    } else {
      // A server that does not retry: this save is lost to it. Whatever the
      // file holds now is its last one.
      last_error = ::GetLastError();
      ++refused;
      ::DeleteFileW(temp.c_str());
      if (CountNow(file) == writes + 1) ++writes;
    }
    ::Sleep(static_cast<DWORD>(writes % 3));
  }
  std::printf("writes=%ld lost=%ld stale=%ld refused=%ld gone=%ld reads=%ld last_error=%lu\n", writes, lost, stale,
              refused, gone, reads, last_error);
  return 0;
}
