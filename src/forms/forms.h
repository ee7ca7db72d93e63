// A small widget layer: the application object, a window, and the three
// kinds of control and the message box the tool uses. One backend per
// toolkit (forms_qt.cpp, forms_win32.cpp); the build compiles exactly one,
// and the main window is written once against this header.
//
// Sizes are pixels at 96 pixels per inch. On a scaled screen the backend
// scales them and the font by the screen's scale, so the window shows the
// same layout, only larger. Texts are UTF-8.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "strings/tstrings.h"

namespace forms {

class TForm;

struct TFont {
  std::string name;
  // Negative: the character height in pixels, without internal leading.
  int height = -13;
};

// What a control shares: a place on its form, and an optional place in the
// form's tab order (the first one has the focus when the form opens).
class TControl {
 public:
  virtual ~TControl();
  TControl(const TControl&) = delete;
  TControl& operator=(const TControl&) = delete;

  void SetBounds(int left, int top, int width, int height);
  void SetTabOrder(int order);
  int TabOrder() const { return tab_order_; }

  struct Native;  // the backend's widget
  Native& native() const { return *native_; }

 protected:
  explicit TControl(TForm& owner);
  TForm& owner_;
  std::unique_ptr<Native> native_;
  int tab_order_ = -1;
};

// Static text, fixed size.
class TLabel final : public TControl {
 public:
  explicit TLabel(TForm& owner);
  void SetCaption(const std::string& text);
  void SetWordWrap(bool wrap);
};

// A push button: a click, or Enter or Space while it has the focus, runs
// OnClick.
class TButton final : public TControl {
 public:
  explicit TButton(TForm& owner);
  void SetCaption(const std::string& text);
  std::function<void()> OnClick;
};

// A multi-line, editable text box with a vertical scroll bar whose long lines
// wrap. Its lines are a line sink: each Add becomes a new last line, after
// whatever the box holds, typed text included.
class TMemo final : public TControl {
 public:
  explicit TMemo(TForm& owner);
  ~TMemo() override;
  TStrings& Lines() { return *lines_; }
  std::string Text() const;

 private:
  std::unique_ptr<TStrings> lines_;
};

// A top-level window. The first one created is the application's main
// window; closing it ends the message loop.
class TForm {
 public:
  TForm();
  virtual ~TForm();
  TForm(const TForm&) = delete;
  TForm& operator=(const TForm&) = delete;

  void SetCaption(const std::string& text);
  // Outer size, frame included.
  void SetSize(int width, int height);
  // Used by every control on the form.
  void SetFont(const TFont& font);
  // Shows the form centred on the screen, in the system's button-face
  // colour, with the focus on the first control of the tab order.
  void Show();
  // Asks the form to close, as its close box does.
  void Close();

  // Asked when the user or the system closes the form; false keeps it open.
  std::function<bool()> OnCloseQuery;
  // The session is ending (log-off, shut-down): the program may be ended
  // as soon as this returns.
  std::function<void()> OnEndSession;

  struct Native;
  Native& native() const { return *native_; }

 private:
  friend class TControl;
  // The controls that take part in the tab order, in that order.
  std::vector<TControl*> TabOrdered() const;
  void Forget(const TControl* control);

  std::unique_ptr<Native> native_;
  std::vector<TControl*> controls_;
};

class TApplication {
 public:
  TApplication();
  ~TApplication();
  void Initialize();
  // The program's own name, shown by the task bar rather than the window.
  void SetTitle(const std::string& title);
  // Makes `form` the main window, unless one already is.
  void CreateForm(TForm& form);
  // Shows the main window and dispatches events until it is closed.
  int Run();

 private:
  TForm* main_form_ = nullptr;
};

// The modal information box: information icon, caption "Information",
// `text`, one OK button, centred on the screen, owned by `owner`, which
// takes no input while the box is up. Returns when dismissed.
void ShowInformation(TForm& owner, const std::string& text);

// For a long job on the thread of the windows: shows what changed, repaints
// and answers the system and close requests, and drops the clicks and keys
// that arrived meanwhile, so that none of them acts once the job is over.
void KeepAlive();

}  // namespace forms
