// Drives the real window program from outside, as a user would: finds the
// window by its caption, presses the button, reads and dismisses the
// completion box, reads the log. Writes what it saw, UTF-8, to OUT.
//   win32_driver.exe OUT [press|none|close]
// "none" leaves the pressing to someone else (real keys from the test);
// "close" closes the window as its close box would.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string Narrow(const std::wstring& wide) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

HWND WaitFor(const wchar_t* cls, const wchar_t* caption, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (HWND w = ::FindWindowW(cls, caption)) return w;
    ::Sleep(50);
  }
  return nullptr;
}

std::wstring TextOf(HWND hwnd) {
  // WM_GETTEXT crosses process boundaries; GetWindowText would not.
  LRESULT n = ::SendMessageW(hwnd, WM_GETTEXTLENGTH, 0, 0);
  std::wstring text(static_cast<size_t>(n) + 1, L'\0');
  n = ::SendMessageW(hwnd, WM_GETTEXT, n + 1, reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<size_t>(n));
  return text;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  std::wstring mode = argc < 3 ? L"press" : argv[2];
  FILE* out = _wfopen(argv[1], L"wb");
  if (!out) return 2;
  HWND window = WaitFor(nullptr, L"UTFLISTING 設為 1 的工具", 60);
  if (!window) {
    std::fputs("no window\n", out);
    return 1;
  }
  if (mode == L"close") {
    ::PostMessageW(window, WM_CLOSE, 0, 0);
    std::fputs("closed\n", out);
    std::fclose(out);
    return 0;
  }
  HWND button = ::FindWindowExW(window, nullptr, L"Button", nullptr);
  HWND memo = ::FindWindowExW(window, nullptr, L"Edit", nullptr);
  std::fprintf(out, "button: %s\n", Narrow(TextOf(button)).c_str());
  if (mode == L"press") ::PostMessageW(button, BM_CLICK, 0, 0);
  HWND box = WaitFor(L"#32770", L"Information", 120);
  if (!box) {
    std::fputs("no box\n", out);
    return 1;
  }
  HWND text = ::GetDlgItem(box, 0xFFFF);
  std::fprintf(out, "box: %s\n", Narrow(TextOf(text)).c_str());
  ::PostMessageW(box, WM_COMMAND, IDOK, 0);
  for (int i = 0; i < 200 && ::IsWindow(box); ++i) ::Sleep(50);
  std::fprintf(out, "box closed: %s\n", ::IsWindow(box) ? "no" : "yes");
  std::fprintf(out, "memo:\n%s\n", Narrow(TextOf(memo)).c_str());
  std::fclose(out);
  return 0;
}
