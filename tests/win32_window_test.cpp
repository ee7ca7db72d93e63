// The real Win32 window, under a display (Xvfb when run under Wine): its
// settings, a click, Enter and Space, and the box closed from a thread.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Unit1.h"
#include "forms/forms_win32.h"
#include "helpers.h"

namespace {

using namespace testing_helpers;

class PlacedPlatform : public PlatformWrapper {
 public:
  explicit PlacedPlatform(const TempTree& tree)
      : PlatformWrapper(platform::Default()), exe_(tree.base() + "utf8listing-helper.exe") {}
  std::string ExecutablePath() override { return exe_; }

 private:
  std::string exe_;
};

std::wstring Text(HWND hwnd) {
  wchar_t buffer[512] = {};
  ::GetWindowTextW(hwnd, buffer, 512);
  return buffer;
}

// Waits on its own thread for the "Information" box, notes its text and
// dismisses it; gives up after ten seconds so that no test can hang.
class BoxCloser {
 public:
  BoxCloser()
      : thread_([this] {
          for (int i = 0; i < 1000 && !stop_; ++i) {
            if (HWND box = ::FindWindowW(L"#32770", L"Information")) {
              wchar_t text[64] = {};
              ::GetDlgItemTextW(box, 0xFFFF, text, 64);
              RECT r;
              ::GetWindowRect(box, &r);
              centre_dx = (r.left + r.right) / 2 - ::GetSystemMetrics(SM_CXSCREEN) / 2;
              centre_dy = (r.top + r.bottom) / 2 - ::GetSystemMetrics(SM_CYSCREEN) / 2;
              seen_text = text;
              seen = true;
              ::PostMessageW(box, WM_COMMAND, IDOK, 0);
              return;
            }
            ::Sleep(10);
          }
        }) {}
  ~BoxCloser() {
    stop_ = true;
    thread_.join();
  }
  std::atomic<bool> seen{false};
  std::wstring seen_text;
  int centre_dx = 0, centre_dy = 0;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class Win32WindowTest : public testing::Test {
 protected:
  void SetUp() override {
    tree_.Settings("zero", "[OTHERS]\r\nUTF8LISTING=0\r\n");
    tree_.Settings("one", "[OTHERS]\r\nUTF8LISTING=1\r\n");
    form_ = std::make_unique<TForm1>(os_);
    form_->Show();
  }
  HWND window() { return form_->native().hwnd; }
  HWND button() { return form_->Button1.native().hwnd; }
  HWND memo() { return form_->Memo1.native().hwnd; }
  HWND label() { return form_->Label1.native().hwnd; }

  // Presses the button with `press` and returns what the box said.
  std::wstring PressAndCloseBox(auto press) {
    auto closer = std::make_unique<BoxCloser>();
    press();
    std::wstring text = closer->seen_text;
    EXPECT_TRUE(closer->seen);
    EXPECT_LE(std::abs(closer->centre_dx) + std::abs(closer->centre_dy), 2) << "the box is centred on the screen";
    return text;
  }

  TempTree tree_;
  PlacedPlatform os_{tree_};
  std::unique_ptr<TForm1> form_;
};

TEST_F(Win32WindowTest, WindowAndControlsAsDesigned) {
  EXPECT_EQ(Text(window()), L"UTFLISTING 設為 1 的工具");
  RECT outer;
  ::GetWindowRect(window(), &outer);
  EXPECT_EQ(outer.right - outer.left, 363);
  EXPECT_EQ(outer.bottom - outer.top, 350);
  EXPECT_NEAR((outer.left + outer.right) / 2, ::GetSystemMetrics(SM_CXSCREEN) / 2, 1);
  EXPECT_NEAR((outer.top + outer.bottom) / 2, ::GetSystemMetrics(SM_CYSCREEN) / 2, 1);
  EXPECT_EQ(::GetClassLongPtrW(window(), GCLP_HBRBACKGROUND), COLOR_BTNFACE + 1);

  struct Expected {
    HWND hwnd;
    const wchar_t* cls;
    RECT bounds;
  } controls[] = {{label(), L"Static", {16, 16, 337, 49}},
                  {button(), L"Button", {16, 48, 121, 73}},
                  {memo(), L"Edit", {16, 88, 337, 305}}};
  for (auto& c : controls) {
    wchar_t cls[32] = {};
    ::GetClassNameW(c.hwnd, cls, 32);
    EXPECT_EQ(_wcsicmp(cls, c.cls), 0) << c.cls;
    RECT r;
    ::GetWindowRect(c.hwnd, &r);
    ::MapWindowPoints(nullptr, window(), reinterpret_cast<POINT*>(&r), 2);
    EXPECT_TRUE(::EqualRect(&r, &c.bounds)) << c.cls << ": " << r.left << "," << r.top << "," << r.right << ","
                                            << r.bottom;
    LOGFONTW font{};
    ::GetObjectW(reinterpret_cast<HFONT>(::SendMessageW(c.hwnd, WM_GETFONT, 0, 0)), sizeof font, &font);
    EXPECT_STREQ(font.lfFaceName, L"細明體");
    EXPECT_EQ(font.lfHeight, -13);
  }
  EXPECT_EQ(Text(label()), L"請把我放在 Inboxes 目錄下執行, 我會幫你把所有使用者設定檔中的 UTF8LISTING 設為 1 喔");
  EXPECT_EQ(Text(button()), L"開始幫我改");
  LONG_PTR style = ::GetWindowLongPtrW(memo(), GWL_STYLE);
  EXPECT_TRUE(style & ES_MULTILINE);
  EXPECT_TRUE(style & WS_VSCROLL);
  EXPECT_FALSE(style & WS_HSCROLL);
  EXPECT_FALSE(style & ES_AUTOHSCROLL) << "long lines wrap";
  EXPECT_FALSE(style & ES_READONLY);
  EXPECT_EQ(::GetWindowTextLengthW(memo()), 0);
  EXPECT_TRUE(::GetWindowLongPtrW(button(), GWL_STYLE) & WS_TABSTOP);
  EXPECT_TRUE(style & WS_TABSTOP);
  EXPECT_EQ(::GetNextDlgTabItem(window(), button(), FALSE), memo()) << "tab order: button, then memo";
  EXPECT_EQ(::GetFocus(), button());
}

TEST_F(Win32WindowTest, MemoHoldsFarMoreThanTheDefaultLimit) {
  const std::string line(100, 'x');
  for (int i = 0; i < 2000; ++i) form_->Memo1.Lines().Add(line);
  EXPECT_EQ(form_->Memo1.Text().size(), 2000 * line.size() + 1999 * 2);
}

TEST_F(Win32WindowTest, ClickSweepsThenShowsTheBox) {
  std::wstring said = PressAndCloseBox([&] { ::SendMessageW(button(), BM_CLICK, 0, 0); });
  EXPECT_EQ(said, L"完成");
  std::string text = form_->Memo1.Text();
  EXPECT_NE(text.find("zero  ------  OK!"), std::string::npos) << text;
  EXPECT_NE(text.find("one  ------  PASS!"), std::string::npos) << text;
  EXPECT_EQ(text.find("FAIL!"), std::string::npos) << text;
  EXPECT_EQ(Slurp(tree_.root() / "zero" / "userinfo.txt"), "[OTHERS]\r\nUTF8LISTING=1\r\n");
}

// Enter goes through the dialog manager, as in the program's message loop.
// (Real key presses, Space among them, are sent by the end-to-end test.)
TEST_F(Win32WindowTest, EnterOnTheFocusedButtonSweepsToo) {
  ::SetFocus(button());
  std::wstring said = PressAndCloseBox([&] {
    MSG msg{button(), WM_KEYDOWN, VK_RETURN, 0, 0, {}};
    ::IsDialogMessageW(window(), &msg);
  });
  EXPECT_EQ(said, L"完成");
  EXPECT_NE(form_->Memo1.Text().find("zero  ------  OK!"), std::string::npos);
}

TEST_F(Win32WindowTest, LinesGoAfterTypedText) {
  ::SetWindowTextW(memo(), L"typed by hand");
  PressAndCloseBox([&] { ::SendMessageW(button(), BM_CLICK, 0, 0); });
  std::string text = form_->Memo1.Text();
  EXPECT_EQ(text.rfind("typed by hand\r\n", 0), 0u) << text;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  forms::TApplication application;
  application.Initialize();
  return RUN_ALL_TESTS();
}
