// The Qt side of the widget layer, for code that needs the real widgets
// (tests that click and type).
#pragma once

#include <QPlainTextEdit>
#include <QWidget>

#include "forms/forms.h"

struct forms::TControl::Native {
  QWidget* widget = nullptr;  // a child of the form's window
  ~Native() { delete widget; }
};

struct forms::TForm::Native {
  QWidget window;
};
