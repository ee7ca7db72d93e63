// The Win32 side of the widget layer, for code that needs the real windows
// (tests that click and read them).
#pragma once

#include <windows.h>

#include "forms/forms.h"

struct forms::TControl::Native {
  HWND hwnd = nullptr;
  ~Native() {
    if (hwnd && ::IsWindow(hwnd)) ::DestroyWindow(hwnd);
  }
};

struct forms::TForm::Native {
  TForm* form = nullptr;
  HWND hwnd = nullptr;
  HFONT font = nullptr;
  // The control that had the focus when the window was last deactivated,
  // to give it back on return (a plain window, unlike a dialog, does not).
  HWND focus = nullptr;
};
