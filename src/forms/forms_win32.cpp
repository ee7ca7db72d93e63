// The Win32 side of the widget layer: a window class of our own with
// STATIC, BUTTON and EDIT controls. Texts are UTF-16 at this edge, so the
// Chinese texts read correctly whatever the system's code page.

#include "forms/forms_win32.h"

#include <commctrl.h>

#include <algorithm>
#include <string>

namespace forms {
namespace {

constexpr wchar_t kFormClass[] = L"UTF8ListingHelperForm";
constexpr int kIconId = 1;

std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

HWND g_main = nullptr;

// Sizes and the font are given at 96 dpi and scaled to the window's DPI, so
// that a scaled screen shows the same layout, only larger. The per-monitor
// functions came with Windows 10 1607; before it the system's DPI serves.
template <typename Fn>
Fn User32(const char* name) {
  FARPROC proc = ::GetProcAddress(::GetModuleHandleW(L"user32.dll"), name);
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
}

UINT DpiOf(HWND hwnd) {
  static const auto for_window = User32<UINT(WINAPI*)(HWND)>("GetDpiForWindow");
  if (for_window) {
    if (UINT dpi = for_window(hwnd)) return dpi;
  }
  HDC screen = ::GetDC(nullptr);
  int dpi = ::GetDeviceCaps(screen, LOGPIXELSY);
  ::ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

int Scaled(int pixels, UINT dpi) { return ::MulDiv(pixels, static_cast<int>(dpi), 96); }

// The outer size of a window of `hwnd`'s style whose client area is `client`
// at 96 dpi, shown at `dpi`: the frame is the system's at that DPI.
SIZE OuterSize(HWND hwnd, SIZE client, UINT dpi) {
  static const auto for_dpi = User32<BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT)>("AdjustWindowRectExForDpi");
  RECT r{0, 0, Scaled(client.cx, dpi), Scaled(client.cy, dpi)};
  auto style = static_cast<DWORD>(::GetWindowLongPtrW(hwnd, GWL_STYLE));
  auto ex_style = static_cast<DWORD>(::GetWindowLongPtrW(hwnd, GWL_EXSTYLE));
  if (for_dpi) {
    for_dpi(&r, style, FALSE, ex_style, dpi);
  } else {
    ::AdjustWindowRectEx(&r, style, FALSE, ex_style);
  }
  return {r.right - r.left, r.bottom - r.top};
}

LRESULT CALLBACK FormProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_COMMAND: {
      // A click, or Enter or Space on the focused button.
      auto* control = reinterpret_cast<HWND>(lparam);
      WORD code = HIWORD(wparam);
      if (!control && LOWORD(wparam) == IDOK) control = ::GetFocus();
      if (control && (code == BN_CLICKED || lparam == 0)) {
        auto* button = reinterpret_cast<TButton*>(::GetWindowLongPtrW(control, GWLP_USERDATA));
        if (button && button->OnClick) button->OnClick();
        return 0;
      }
      break;
    }
    case WM_ACTIVATE: {
      auto* native = reinterpret_cast<TForm::Native*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
      if (!native) break;
      if (LOWORD(wparam) == WA_INACTIVE) {
        HWND focus = ::GetFocus();
        if (focus && ::IsChild(hwnd, focus)) native->focus = focus;
      } else if (native->focus && ::IsWindow(native->focus)) {
        ::SetFocus(native->focus);
        return 0;
      }
      break;
    }
    case WM_SETFOCUS: {
      auto* native = reinterpret_cast<TForm::Native*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
      if (native && native->focus && ::IsWindow(native->focus)) ::SetFocus(native->focus);
      return 0;
    }
    case WM_GETDPISCALEDSIZE: {
      // Asked before a move to a monitor of another DPI: the size to come,
      // the client area as it is now (the user may have resized it) scaled.
      auto* native = reinterpret_cast<TForm::Native*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
      RECT client;
      if (!native || !::GetClientRect(hwnd, &client) || client.right == 0) break;
      SIZE at96{::MulDiv(client.right, 96, static_cast<int>(native->dpi)),
                ::MulDiv(client.bottom, 96, static_cast<int>(native->dpi))};
      *reinterpret_cast<SIZE*>(lparam) = OuterSize(hwnd, at96, static_cast<UINT>(wparam));
      return TRUE;
    }
    case WM_DPICHANGED: {
      auto* native = reinterpret_cast<TForm::Native*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
      if (!native || !native->rescale) break;
      native->rescale(HIWORD(wparam));
      // The system's rectangle has the size we answered above, and keeps
      // the window on the monitor that sent it there.
      const auto* r = reinterpret_cast<const RECT*>(lparam);
      ::SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_CLOSE: {
      auto* native = reinterpret_cast<TForm::Native*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
      TForm* form = native ? native->form : nullptr;
      if (form && form->OnCloseQuery && !form->OnCloseQuery()) return 0;
      ::DestroyWindow(hwnd);
      return 0;
    }
    case WM_ENDSESSION: {
      auto* native = reinterpret_cast<TForm::Native*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
      TForm* form = native ? native->form : nullptr;
      // The process may be ended as soon as this returns.
      if (wparam && form && form->OnEndSession) form->OnEndSession();
      return 0;
    }
    case WM_DESTROY:
      if (hwnd == g_main) ::PostQuitMessage(0);
      return 0;
  }
  return ::DefWindowProcW(hwnd, message, wparam, lparam);
}

void RegisterFormClass() {
  static bool done = false;
  if (done) return;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = FormProc;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.hIcon = ::LoadIconW(wc.hInstance, MAKEINTRESOURCEW(kIconId));
  wc.hIconSm = wc.hIcon;
  wc.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = kFormClass;
  ::RegisterClassExW(&wc);
  done = true;
}

HWND CreateChild(TForm& owner, const wchar_t* cls, DWORD style, DWORD ex_style = 0) {
  HWND hwnd = ::CreateWindowExW(ex_style, cls, L"", WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, owner.native().hwnd,
                                nullptr, ::GetModuleHandleW(nullptr), nullptr);
  if (owner.native().font) ::SendMessageW(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(owner.native().font), FALSE);
  return hwnd;
}

std::wstring WindowText(HWND hwnd) {
  int n = ::GetWindowTextLengthW(hwnd);
  std::wstring text(static_cast<size_t>(n) + 1, L'\0');
  n = ::GetWindowTextW(hwnd, text.data(), n + 1);
  text.resize(static_cast<size_t>(std::max(n, 0)));
  return text;
}

// Lines are gathered and handed to the control in one piece once the
// program is back in a message loop (the completion box's, at the latest):
// the control re-lays out its whole text on every insert, which made one
// insert per line quadratic over a large run.
class MemoLines final : public TStrings {
 public:
  static constexpr UINT kFlush = WM_APP + 1;

  explicit MemoLines(HWND edit) : edit_(edit) {
    ::SetWindowSubclass(edit_, Proc, 1, reinterpret_cast<DWORD_PTR>(this));
  }
  ~MemoLines() override { ::RemoveWindowSubclass(edit_, Proc, 1); }

  // The new line goes after whatever the box holds, typed text included.
  void Add(const std::string& line) override {
    if (count_ > 0 || ::GetWindowTextLengthW(edit_) > 0) pending_ += L"\r\n";
    pending_ += Wide(line);
    ++count_;
    if (!posted_) posted_ = ::PostMessageW(edit_, kFlush, 0, 0);
  }

  void Flush() {
    posted_ = false;
    if (count_ == 0) return;
    count_ = 0;
    int length = ::GetWindowTextLengthW(edit_);
    ::SendMessageW(edit_, EM_SETSEL, length, length);
    ::SendMessageW(edit_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(pending_.c_str()));
    pending_.clear();
  }

 private:
  static LRESULT CALLBACK Proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR, DWORD_PTR data) {
    if (message == kFlush) {
      reinterpret_cast<MemoLines*>(data)->Flush();
      return 0;
    }
    return ::DefSubclassProc(hwnd, message, wparam, lparam);
  }

  HWND edit_;
  std::wstring pending_;
  size_t count_ = 0;  // an empty line still counts
  bool posted_ = false;
};

}  // namespace

TControl::TControl(TForm& owner) : owner_(owner), native_(std::make_unique<Native>()) {
  owner.controls_.push_back(this);
}



// The native control goes with its Native.
TControl::~TControl() { owner_.Forget(this); }

void TControl::SetBounds(int left, int top, int width, int height) {
  native_->bounds = {left, top, left + width, top + height};
  // Edges are scaled, not widths, so that neighbours stay as far apart.
  UINT dpi = owner_.native().dpi;
  const RECT& b = native_->bounds;
  int x = Scaled(b.left, dpi), y = Scaled(b.top, dpi);
  ::MoveWindow(native_->hwnd, x, y, Scaled(b.right, dpi) - x, Scaled(b.bottom, dpi) - y, TRUE);
}

void TControl::SetTabOrder(int order) {
  tab_order_ = order;
  LONG_PTR style = ::GetWindowLongPtrW(native_->hwnd, GWL_STYLE);
  ::SetWindowLongPtrW(native_->hwnd, GWL_STYLE, style | WS_TABSTOP);
}

TLabel::TLabel(TForm& owner) : TControl(owner) { native_->hwnd = CreateChild(owner, L"STATIC", SS_LEFT | SS_NOPREFIX); }

void TLabel::SetCaption(const std::string& text) { ::SetWindowTextW(native_->hwnd, Wide(text).c_str()); }

void TLabel::SetWordWrap(bool wrap) {
  LONG_PTR style = ::GetWindowLongPtrW(native_->hwnd, GWL_STYLE) & ~static_cast<LONG_PTR>(SS_TYPEMASK);
  ::SetWindowLongPtrW(native_->hwnd, GWL_STYLE, style | (wrap ? SS_LEFT : SS_LEFTNOWORDWRAP));
  ::InvalidateRect(native_->hwnd, nullptr, TRUE);
}

TButton::TButton(TForm& owner) : TControl(owner) {
  native_->hwnd = CreateChild(owner, L"BUTTON", BS_PUSHBUTTON);
  ::SetWindowLongPtrW(native_->hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

void TButton::SetCaption(const std::string& text) { ::SetWindowTextW(native_->hwnd, Wide(text).c_str()); }

TMemo::TMemo(TForm& owner) : TControl(owner) {
  // No ES_AUTOHSCROLL: long lines wrap.
  native_->hwnd = CreateChild(owner, L"EDIT", ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN | WS_VSCROLL,
                              WS_EX_CLIENTEDGE);
  // Without this the control stops at about 32K characters and silently
  // drops the lines of a large run.
  ::SendMessageW(native_->hwnd, EM_SETLIMITTEXT, 0, 0);
  lines_ = std::make_unique<MemoLines>(native_->hwnd);
}

TMemo::~TMemo() = default;

std::string TMemo::Text() const {
  static_cast<MemoLines*>(lines_.get())->Flush();
  return Narrow(WindowText(native_->hwnd));
}

TForm::TForm() : native_(std::make_unique<Native>()) {
  RegisterFormClass();
  native_->hwnd = ::CreateWindowExW(0, kFormClass, L"", WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, CW_USEDEFAULT,
                                    CW_USEDEFAULT, 363, 350, nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
  native_->form = this;
  ::SetWindowLongPtrW(native_->hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(native_.get()));
  native_->dpi = DpiOf(native_->hwnd);
  native_->rescale = [this](UINT dpi) {
    native_->dpi = dpi;
    if (!native_->font_as_given.name.empty()) SetFont(native_->font_as_given);
    for (TControl* c : controls_) {
      const RECT& b = c->native().bounds;
      c->SetBounds(b.left, b.top, b.right - b.left, b.bottom - b.top);
    }
  };
}

TForm::~TForm() {
  if (native_->hwnd && ::IsWindow(native_->hwnd)) ::DestroyWindow(native_->hwnd);
  if (native_->font) ::DeleteObject(native_->font);
}

void TForm::Close() { ::SendMessageW(native_->hwnd, WM_CLOSE, 0, 0); }

void TForm::SetCaption(const std::string& text) { ::SetWindowTextW(native_->hwnd, Wide(text).c_str()); }

void TForm::SetSize(int width, int height) {
  // The size is given at 96 dpi, frame included: what is kept is the client
  // area inside that frame, which the window's DPI scales.
  SIZE frame = OuterSize(native_->hwnd, {0, 0}, 96);
  SIZE outer = OuterSize(native_->hwnd, {width - frame.cx, height - frame.cy}, native_->dpi);
  ::SetWindowPos(native_->hwnd, nullptr, 0, 0, outer.cx, outer.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void TForm::SetFont(const TFont& font) {
  native_->font_as_given = font;
  HFONT created = ::CreateFontW(Scaled(font.height, native_->dpi), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                                DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                                DEFAULT_PITCH | FF_DONTCARE, Wide(font.name).c_str());
  for (TControl* c : controls_) ::SendMessageW(c->native().hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(created), TRUE);
  // Only now is the old font no longer selected by any control.
  if (native_->font) ::DeleteObject(native_->font);
  native_->font = created;
}

void TForm::Show() {
  std::vector<TControl*> order = TabOrdered();
  // The dialog manager tabs in z-order.
  HWND after = HWND_TOP;
  for (TControl* c : order) {
    ::SetWindowPos(c->native().hwnd, after, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    after = c->native().hwnd;
  }
  RECT rect;
  ::GetWindowRect(native_->hwnd, &rect);
  int width = rect.right - rect.left, height = rect.bottom - rect.top;
  int x = (::GetSystemMetrics(SM_CXSCREEN) - width) / 2, y = (::GetSystemMetrics(SM_CYSCREEN) - height) / 2;
  ::SetWindowPos(native_->hwnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  ::ShowWindow(native_->hwnd, SW_SHOWNORMAL);
  ::UpdateWindow(native_->hwnd);
  if (!order.empty()) {
    HWND first = order.front()->native().hwnd;
    native_->focus = first;
    ::SetFocus(first);
    if (::SendMessageW(first, WM_GETDLGCODE, 0, 0) & DLGC_UNDEFPUSHBUTTON) {
      ::SendMessageW(first, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
    }
  }
}

TApplication::TApplication() = default;
TApplication::~TApplication() = default;

void TApplication::Initialize() {
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_STANDARD_CLASSES};
  ::InitCommonControlsEx(&icc);
}

void TApplication::SetTitle(const std::string&) {
  // Windows gives the task-bar button the main window's caption; a hidden
  // application window only to carry another text is not worth its quirks.
}

void TApplication::CreateForm(TForm& form) {
  if (main_form_) return;
  main_form_ = &form;
  g_main = form.native().hwnd;
}

int TApplication::Run() {
  if (main_form_) main_form_->Show();
  MSG msg;
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    // Tab between the controls, Enter and Space on the focused button.
    if (g_main && ::IsDialogMessageW(g_main, &msg)) continue;
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  return 0;
}

void ShowInformation(TForm& owner, const std::string& text) {
  // Owned by the form, which takes no input while the box is up and gets
  // the activation (and with it the focus) back when it closes; not by
  // whatever window happens to be active. The box centres itself on the
  // screen.
  ::MessageBoxW(owner.native().hwnd, Wide(text).c_str(), L"Information", MB_OK | MB_ICONINFORMATION | MB_APPLMODAL);
}

namespace {

// The user's clicks and keys; a press on a close box still closes.
bool IsInput(const MSG& msg) {
  if (msg.message >= WM_KEYFIRST && msg.message <= WM_KEYLAST) return true;
  if (msg.message >= WM_MOUSEFIRST && msg.message <= WM_MOUSELAST) return true;
  if (msg.message >= WM_NCMOUSEMOVE && msg.message <= WM_NCXBUTTONDBLCLK) return msg.wParam != HTCLOSE;
  return false;
}

}  // namespace

void KeepAlive() {
  // Messages sent by other threads and processes (WM_NULL, the session's
  // end) are handled inside PeekMessage; posted ones here.
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      // For the message loop that runs once the job is over.
      ::PostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    if (IsInput(msg)) continue;
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

}  // namespace forms
