// The Win32 side of the widget layer, for code that needs the real windows
// (tests that click and read them).
#pragma once

#include <windows.h>

#include <functional>

#include "forms/forms.h"

struct forms::TControl::Native {
  HWND hwnd = nullptr;
  RECT bounds{};  // as laid out, at 96 dpi
  ~Native() {
    if (hwnd && ::IsWindow(hwnd)) ::DestroyWindow(hwnd);
  }
};

struct forms::TForm::Native {
  TForm* form = nullptr;
  HWND hwnd = nullptr;
  HFONT font = nullptr;
  // The layout is given at 96 dpi and shown at `dpi`, the window's: the
  // font as given, to be scaled anew when the DPI changes.
  TFont font_as_given;
  UINT dpi = 96;
  // Scales the font and every control to `dpi` (a monitor of another DPI).
  std::function<void(UINT dpi)> rescale;
  // The control that had the focus when the window was last deactivated,
  // to give it back on return (a plain window, unlike a dialog, does not).
  HWND focus = nullptr;
};
