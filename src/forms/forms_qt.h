// The Qt side of the widget layer, for code that needs the real widgets
// (tests that click and type).
#pragma once

#include <QPlainTextEdit>
#include <QWidget>

#include "forms/forms.h"

struct forms::TControl::Native {
  QWidget* widget = nullptr;  // owned by the form's window
};

struct forms::TForm::Native {
  QWidget window;
};
