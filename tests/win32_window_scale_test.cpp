// The Win32 window on a scaled screen: run under Wine in a prefix whose
// screen has EXPECT_DPI dots per inch (96, 144 or 192: 100%, 150%, 200%).
// The program's manifest is linked in, so the test runs as aware as the
// program. At every scale the window must show its 96-dpi layout enlarged:
// every control inside the client area, the caption and the texts whole, the
// font at the screen's scale, the window and the box centred.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "Unit1.h"
#include "forms/forms_win32.h"

namespace {

UINT ExpectedDpi() {
  const char* value = std::getenv("EXPECT_DPI");
  return value ? static_cast<UINT>(std::atoi(value)) : 96;
}

int Scaled(int pixels, UINT dpi) { return ::MulDiv(pixels, static_cast<int>(dpi), 96); }

RECT InClient(HWND child, HWND parent) {
  RECT r;
  ::GetWindowRect(child, &r);
  ::MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

std::string Show(const RECT& r) {
  return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
         std::to_string(r.bottom);
}

std::wstring Text(HWND hwnd) {
  wchar_t buffer[512] = {};
  ::GetWindowTextW(hwnd, buffer, 512);
  return buffer;
}

// The size `text` takes in `font`, wrapped at `width` when `format` says so.
SIZE TextSize(const std::wstring& text, HFONT font, int width, UINT format) {
  HDC dc = ::GetDC(nullptr);
  HGDIOBJ old = ::SelectObject(dc, font);
  RECT r{0, 0, width, 0};
  ::DrawTextW(dc, text.c_str(), -1, &r, format | DT_CALCRECT | DT_NOPREFIX);
  ::SelectObject(dc, old);
  ::ReleaseDC(nullptr, dc);
  return {r.right - r.left, r.bottom - r.top};
}

// What the frame of the window adds to its client area at `dpi`.
SIZE Frame(UINT dpi) {
  RECT r{0, 0, 0, 0};
  ::AdjustWindowRectExForDpi(&r, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
  return {r.right - r.left, r.bottom - r.top};
}

HFONT FontOf(HWND control) { return reinterpret_cast<HFONT>(::SendMessageW(control, WM_GETFONT, 0, 0)); }

// A control's text fits its client area less `margin` on each side.
void ExpectTextWhole(HWND control, UINT format, int margin) {
  RECT client;
  ::GetClientRect(control, &client);
  int width = client.right - 2 * margin;
  SIZE need = TextSize(Text(control), FontOf(control), width, format);
  EXPECT_LE(need.cx, width) << "text cut at the side";
  EXPECT_LE(need.cy, client.bottom - 2 * margin) << "text cut at the bottom";
}

// One window for all the tests: showing one costs Wine seconds. A test that
// changes it puts it back.
class DpiTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    form_ = new TForm1();
    form_->Show();
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
  }
  static void TearDownTestSuite() {
    delete form_;
    form_ = nullptr;
  }
  HWND window() { return form_->native().hwnd; }

  // The controls as designed, at 96 dpi.
  struct Control {
    HWND hwnd;
    RECT designed;
  };
  std::vector<Control> Controls() {
    return {{form_->Label1.native().hwnd, {16, 16, 337, 49}},
            {form_->Button1.native().hwnd, {16, 48, 121, 73}},
            {form_->Memo1.native().hwnd, {16, 88, 337, 305}}};
  }
  // Every control where the design puts it, scaled to `dpi`, in the font
  // scaled to `dpi`.
  void ExpectLayoutAt(UINT dpi) {
    for (const Control& c : Controls()) {
      RECT r = InClient(c.hwnd, window());
      const RECT& d = c.designed;
      EXPECT_NEAR(r.left, Scaled(d.left, dpi), 1) << Show(r);
      EXPECT_NEAR(r.top, Scaled(d.top, dpi), 1) << Show(r);
      EXPECT_NEAR(r.right, Scaled(d.right, dpi), 1) << Show(r);
      EXPECT_NEAR(r.bottom, Scaled(d.bottom, dpi), 1) << Show(r);
      LOGFONTW font{};
      ::GetObjectW(FontOf(c.hwnd), sizeof font, &font);
      EXPECT_EQ(font.lfHeight, Scaled(-13, dpi)) << "the character height is 13 pixels at 96 dpi";
      EXPECT_STREQ(font.lfFaceName, L"細明體");
    }
  }

  const UINT dpi_ = ExpectedDpi();
  static TForm1* form_;
};

TForm1* DpiTest::form_ = nullptr;

TEST_F(DpiTest, TheWindowIsThe96DpiLayoutAtTheScreensScale) {
  ASSERT_EQ(::GetDpiForWindow(window()), dpi_) << "the prefix's screen is not at the expected DPI";
  RECT outer;
  ::GetWindowRect(window(), &outer);
  if (dpi_ == 96) {
    EXPECT_EQ(outer.right - outer.left, 363);
    EXPECT_EQ(outer.bottom - outer.top, 350);
  }
  EXPECT_NEAR((outer.left + outer.right) / 2, ::GetSystemMetrics(SM_CXSCREEN) / 2, 1);
  EXPECT_NEAR((outer.top + outer.bottom) / 2, ::GetSystemMetrics(SM_CYSCREEN) / 2, 1);

  // The client area is the 96-dpi one scaled: what the frame at 96 dpi
  // leaves of 363 x 350.
  RECT client;
  ::GetClientRect(window(), &client);
  EXPECT_NEAR(client.right, Scaled(363 - Frame(96).cx, dpi_), 1);
  EXPECT_NEAR(client.bottom, Scaled(350 - Frame(96).cy, dpi_), 1);

  ExpectLayoutAt(dpi_);
  for (const Control& c : Controls()) {
    RECT r = InClient(c.hwnd, window()), inside;
    ::IntersectRect(&inside, &r, &client);
    EXPECT_TRUE(::EqualRect(&inside, &r)) << "outside the client area: " << Show(r) << " in " << Show(client);
  }
}

TEST_F(DpiTest, CaptionAndTextsAreWhole) {
  ExpectTextWhole(form_->Label1.native().hwnd, DT_WORDBREAK, 0);
  // A push button draws its text inside a border and a focus rectangle.
  ExpectTextWhole(form_->Button1.native().hwnd, DT_SINGLELINE, Scaled(4, dpi_));

  // The title bar holds the icon, the caption and three buttons.
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  ASSERT_TRUE(::SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, dpi_));
  HFONT caption_font = ::CreateFontIndirectW(&metrics.lfCaptionFont);
  SIZE caption = TextSize(Text(window()), caption_font, 0, DT_SINGLELINE);
  ::DeleteObject(caption_font);
  RECT outer;
  ::GetWindowRect(window(), &outer);
  auto metric = [&](int index) { return ::GetSystemMetricsForDpi(index, dpi_); };
  int room = outer.right - outer.left - 2 * (metric(SM_CXSIZEFRAME) + metric(SM_CXPADDEDBORDER)) -
             metric(SM_CXSMICON) - 3 * metric(SM_CXSIZE);
  EXPECT_LT(caption.cx, room) << "the caption would be cut";
  EXPECT_LE(caption.cy, metric(SM_CYCAPTION));
}

TEST_F(DpiTest, TheBoxIsCentredWithItsTextWhole) {
  std::atomic<bool> seen{false};
  RECT box_rect{};
  std::thread closer([&] {
    for (int i = 0; i < 1000; ++i) {
      HWND box = ::FindWindowW(L"#32770", L"Information");
      // Measured once shown: the box is placed while it is still hidden.
      if (box && ::IsWindowVisible(box)) {
        ::GetWindowRect(box, &box_rect);
        ExpectTextWhole(::GetDlgItem(box, 0xFFFF), DT_WORDBREAK, 0);
        seen = true;
        ::PostMessageW(box, WM_COMMAND, IDOK, 0);
        return;
      }
      ::Sleep(10);
    }
  });
  forms::ShowInformation(*form_, "完成");
  closer.join();
  ASSERT_TRUE(seen);
  EXPECT_NEAR((box_rect.left + box_rect.right) / 2, ::GetSystemMetrics(SM_CXSCREEN) / 2, 2);
  EXPECT_NEAR((box_rect.top + box_rect.bottom) / 2, ::GetSystemMetrics(SM_CYSCREEN) / 2, 2);
}

// Wine keeps one DPI for the session, so the messages Windows sends on a
// move to a monitor of another DPI are sent here by hand, there and back.
TEST_F(DpiTest, AMoveToAMonitorOfAnotherDpiRescalesAndComesBackExactly) {
  UINT other = dpi_ == 96 ? 192 : 96;
  RECT before;
  ::GetWindowRect(window(), &before);
  std::vector<RECT> controls_before;
  for (const Control& c : Controls()) controls_before.push_back(InClient(c.hwnd, window()));
  // The user made it 40 x 30 pixels (at 96 dpi) larger: that stays.
  ::SetWindowPos(window(), nullptr, 0, 0, before.right - before.left + Scaled(40, dpi_),
                 before.bottom - before.top + Scaled(30, dpi_), SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);

  SIZE size{};
  ASSERT_TRUE(::SendMessageW(window(), WM_GETDPISCALEDSIZE, other, reinterpret_cast<LPARAM>(&size)));
  if (other == 96) {
    EXPECT_EQ(size.cx, 363 + 40);
    EXPECT_EQ(size.cy, 350 + 30);
  } else {
    // The client area doubles, inside the frame at 192 dpi.
    EXPECT_EQ(size.cx, 2 * (363 + 40 - Frame(96).cx) + Frame(192).cx);
    EXPECT_EQ(size.cy, 2 * (350 + 30 - Frame(96).cy) + Frame(192).cy);
  }
  RECT suggested{before.left, before.top, before.left + size.cx, before.top + size.cy};
  ::SendMessageW(window(), WM_DPICHANGED, MAKEWPARAM(other, other), reinterpret_cast<LPARAM>(&suggested));
  RECT moved;
  ::GetWindowRect(window(), &moved);
  EXPECT_TRUE(::EqualRect(&moved, &suggested)) << Show(moved);
  ExpectLayoutAt(other);

  RECT back = before;
  ::SendMessageW(window(), WM_DPICHANGED, MAKEWPARAM(dpi_, dpi_), reinterpret_cast<LPARAM>(&back));
  ExpectLayoutAt(dpi_);
  std::vector<Control> controls = Controls();
  for (size_t i = 0; i < controls.size(); ++i) {
    RECT r = InClient(controls[i].hwnd, window());
    EXPECT_TRUE(::EqualRect(&r, &controls_before[i])) << "no drift: " << Show(r);
  }
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  forms::TApplication application;
  application.Initialize();
  return RUN_ALL_TESTS();
}
