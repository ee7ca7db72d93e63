// The real Win32 window, under a display (Xvfb when run under Wine): its
// settings, a click, Enter and Space, and the box closed from a thread.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include "Unit1.h"
#include "forms/forms_win32.h"
#include "helpers.h"

namespace {

using namespace testing_helpers;

std::wstring Text(HWND hwnd) {
  wchar_t buffer[512] = {};
  ::GetWindowTextW(hwnd, buffer, 512);
  return buffer;
}

// Waits on its own thread for the "Information" box, notes its text and
// dismisses it; gives up after a minute so that no test can hang.
class BoxCloser {
 public:
  BoxCloser()
      : thread_([this] {
          for (int i = 0; i < 6000 && !stop_; ++i) {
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

// A long run with a hook on the window's thread at every folder the listing
// gives: the place to look at the window during the run, and to start what
// the user and the system do meanwhile.

class Win32LongRunTest : public testing::Test {
 protected:
  // Files are slow to make under Wine: the long run where it matters, a
  // shorter one elsewhere.
  void Make(size_t folders) {
    folders_ = folders;
    MakeUserFolders(tree_, folders_);
    form_ = std::make_unique<TForm1>(os_);
    form_->Show();
  }
  HWND window() { return form_->native().hwnd; }
  HWND button() { return form_->Button1.native().hwnd; }
  HWND memo() { return form_->Memo1.native().hwnd; }
  size_t Edited() { return CountEdited(tree_, folders_); }

  size_t folders_ = 0;
  TempTree tree_;
  HookedPlatform os_{tree_};
  std::unique_ptr<TForm1> form_;
};

// The system's WM_NULL, sent from another thread all through the run, is
// answered within a second every time, and the log grows meanwhile.
TEST_F(Win32LongRunTest, AnswersTheSystemAndShowsLinesDuringTheRun) {
  Make(3000);
  std::atomic<bool> pinging{true};
  std::atomic<int> answered{0}, unanswered{0};
  std::thread pinger;
  int shown_before_end = 0;
  os_.on_listed = [&](size_t listed) {
    if (listed == 50) {
      pinger = std::thread([&, hwnd = window()] {
        while (pinging) {
          DWORD_PTR result = 0;
          if (::SendMessageTimeoutW(hwnd, WM_NULL, 0, 0, SMTO_NORMAL, 1000, &result)) {
            ++answered;
          } else {
            ++unanswered;
          }
          ::Sleep(20);
        }
      });
    }
    if (listed == folders_) {
      pinging = false;
      shown_before_end = ::GetWindowTextLengthW(memo());
    }
  };
  auto closer = std::make_unique<BoxCloser>();
  ::SendMessageW(button(), BM_CLICK, 0, 0);
  pinging = false;
  if (pinger.joinable()) pinger.join();
  EXPECT_TRUE(closer->seen);
  std::printf("figure: %d pings answered during the run, %d not within a second\n", answered.load(),
              unanswered.load());
  EXPECT_GT(answered, 0);
  EXPECT_EQ(unanswered, 0) << "the window did not answer WM_NULL within a second";
  EXPECT_GT(shown_before_end, 0) << "no line in the log before the run ended";
  EXPECT_EQ(Edited(), folders_);
}

// Clicks and keys posted during the run are dropped: no second run, no
// typed text, one box.
TEST_F(Win32LongRunTest, InputDuringARunIsDropped) {
  Make(600);
  os_.on_listed = [&](size_t listed) {
    if (listed != 200) return;
    ::PostMessageW(button(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
    ::PostMessageW(button(), WM_LBUTTONUP, 0, MAKELPARAM(5, 5));
    ::PostMessageW(button(), WM_KEYDOWN, VK_SPACE, 0);
    ::PostMessageW(button(), WM_KEYUP, VK_SPACE, 0);
    ::PostMessageW(memo(), WM_CHAR, 'x', 0);
  };
  {
    auto closer = std::make_unique<BoxCloser>();
    ::SendMessageW(button(), BM_CLICK, 0, 0);
    EXPECT_TRUE(closer->seen);
  }
  // Anything still queued would act now.
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  std::string text = form_->Memo1.Text();
  size_t lines = 1;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, folders_) << "a second run";
  EXPECT_EQ(text.find('x'), std::string::npos) << "a key typed during the run";
  EXPECT_EQ(::FindWindowW(L"#32770", L"Information"), nullptr) << "a second box";
}

// WM_CLOSE during the run: the folders in hand are finished, no other is
// begun, no box, the window goes, every file whole.
TEST_F(Win32LongRunTest, CloseDuringARunFinishesTheFoldersInHandAndCloses) {
  Make(600);
  os_.on_listed = [&](size_t listed) {
    if (listed == 200) ::PostMessageW(window(), WM_CLOSE, 0, 0);
  };
  auto closer = std::make_unique<BoxCloser>();
  ::SendMessageW(button(), BM_CLICK, 0, 0);
  EXPECT_FALSE(closer->seen) << "the box after a close";
  closer.reset();
  EXPECT_FALSE(::IsWindow(window()));
  size_t edited = Edited();
  EXPECT_GE(edited, 1u);
  EXPECT_LT(edited, folders_);
  EXPECT_LE(os_.listed, 200 + kDefaultJobs + 200) << "folders begun after the close";
  EXPECT_THAT(Leftovers(tree_.root()), testing::IsEmpty());
}

// The session ends during the run: once WM_ENDSESSION returns, every folder
// begun is done and no other is begun.
TEST_F(Win32LongRunTest, EndOfSessionFinishesTheFoldersInHandBeforeItReturns) {
  Make(600);
  std::thread session;
  std::atomic<size_t> edited_at_return{0};
  os_.on_listed = [&](size_t listed) {
    if (listed != 200) return;
    session = std::thread([&, hwnd = window()] {
      DWORD_PTR result = 0;
      ::SendMessageTimeoutW(hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 5000, &result);
      ::SendMessageTimeoutW(hwnd, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 20000, &result);
      edited_at_return = Edited();
    });
  };
  auto closer = std::make_unique<BoxCloser>();
  ::SendMessageW(button(), BM_CLICK, 0, 0);
  if (session.joinable()) session.join();
  EXPECT_FALSE(closer->seen) << "the box after the session ended";
  closer.reset();
  EXPECT_FALSE(::IsWindow(window()));
  EXPECT_GE(edited_at_return.load(), 1u);
  EXPECT_EQ(Edited(), edited_at_return.load()) << "a folder handled after the session ended";
  EXPECT_THAT(Leftovers(tree_.root()), testing::IsEmpty());
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  forms::TApplication application;
  application.Initialize();
  return RUN_ALL_TESTS();
}
