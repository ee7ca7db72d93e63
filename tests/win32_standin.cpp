// A stand-in for the server, run beside a sweep by the Windows tests:
//   win32_standin watch FILE MS     opens FILE by name over and over; counts
//                                 the opens that found no file
//   win32_standin recreate FILE MS  writes a default FILE whenever it is
//                                 missing, as a server that falls back to
//                                 its defaults does
//   win32_standin rewrite FILE MS   rewrites FILE over and over, in place, by
//                                 rename and with ReplaceFileW, and checks
//                                 each time that its last write is still
//                                 there (a lost update otherwise)
// It prints one line of counts and exits after MS milliseconds, or sooner
// when the event named by a fourth argument is set (a test that counts its
// rounds and gives MS only as a cap).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const char kDefault[] = "[OTHERS]\r\nUTF8LISTING=0\r\nDEFAULT=server\r\n";

bool WriteWhole(const std::wstring& path, const std::string& bytes, DWORD disposition) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, disposition, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  bool ok = ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) && n == bytes.size();
  ::CloseHandle(h);
  return ok;
}

bool ReadWhole(const std::wstring& path, std::string* bytes, DWORD* error) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *error = ::GetLastError();
    return false;
  }
  char buffer[4096];
  DWORD n = 0;
  bytes->clear();
  while (::ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) bytes->append(buffer, n);
  ::CloseHandle(h);
  return true;
}

// The counter the server last wrote into `content`, or -1.
long CountIn(const std::string& content) {
  size_t at = content.find("COUNT=");
  return at == std::string::npos ? -1 : std::strtol(content.c_str() + at + 6, nullptr, 10);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4 && argc != 5) return 2;
  std::wstring mode = argv[1], file = argv[2];
  ULONGLONG end = ::GetTickCount64() + static_cast<ULONGLONG>(_wtoi(argv[3]));
  HANDLE stop = argc == 5 ? ::OpenEventW(SYNCHRONIZE, FALSE, argv[4]) : nullptr;
  if (argc == 5 && !stop) return 2;
  long opens = 0, missing = 0, recreated = 0, writes = 0, lost = 0, blocked = 0;
  long lost_by[3] = {0, 0, 0};  // by how the lost write was made
  std::string content;
  DWORD error = 0;
  while (::GetTickCount64() < end && !(stop && ::WaitForSingleObject(stop, 0) == WAIT_OBJECT_0)) {
    if (mode == L"watch") {
      ++opens;
      if (!ReadWhole(file, &content, &error) && error == ERROR_FILE_NOT_FOUND) ++missing;
    } else if (mode == L"recreate") {
      if (::GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES &&
          ::GetLastError() == ERROR_FILE_NOT_FOUND && WriteWhole(file, kDefault, CREATE_NEW)) {
        ++recreated;
      }
    } else if (mode == L"rewrite") {
      if (!ReadWhole(file, &content, &error)) {
        ++blocked;
        continue;
      }
      if (writes > 0 && CountIn(content) != writes) {
        ++lost;
        ++lost_by[(writes - 1) % 3];
      }
      std::string next = "[OTHERS]\r\nUTF8LISTING=0\r\nCOUNT=" + std::to_string(writes + 1) + "\r\n";
      std::wstring temp = file + L".server";
      bool done = false;
      switch (writes % 3) {
        case 0:  // in place
          done = WriteWhole(file, next, TRUNCATE_EXISTING);
          break;
        case 1:  // by rename
          done = WriteWhole(temp, next, CREATE_ALWAYS) &&
                 ::MoveFileExW(temp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING);
          break;
        case 2:  // with its own ReplaceFileW
          done = WriteWhole(temp, next, CREATE_ALWAYS) &&
                 ::ReplaceFileW(file.c_str(), temp.c_str(), nullptr, 0, nullptr, nullptr);
          break;
      }
      if (done) {
        ++writes;
      } else {
        ++blocked;
        ::DeleteFileW(temp.c_str());
        // The write failed: its content is whatever is there now.
        if (ReadWhole(file, &content, &error) && CountIn(content) == writes + 1) ++writes;
      }
      ::Sleep(writes % 4);
    } else {
      return 2;
    }
  }
  std::printf("opens=%ld missing=%ld recreated=%ld writes=%ld lost=%ld (in place %ld, rename %ld, ReplaceFileW %ld) "
              "blocked=%ld\n",
              opens, missing, recreated, writes, lost, lost_by[0], lost_by[1], lost_by[2], blocked);
  return 0;
}
