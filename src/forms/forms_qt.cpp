#include "forms/forms_qt.h"

#include <QApplication>
#include <QFont>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QSessionManager>
#include <QTimer>
#include <algorithm>
#include <memory>

#include "forms/icon.xpm"

namespace forms {
namespace {

QString Q(const std::string& utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

// Lines are gathered and handed to the box in one piece once the program is
// back in an event loop (the completion box's, at the latest): one append
// per line costs a layout pass each, which dominated a large run.
class MemoLines final : public TStrings {
 public:
  explicit MemoLines(QPlainTextEdit* edit) : edit_(edit) {}
  void Add(const std::string& line) override {
    if (count_ == 0) {
      QTimer::singleShot(0, edit_, [this] { Flush(); });
    } else {
      pending_ += '\n';
    }
    pending_ += Q(line);
    ++count_;
  }
  void Flush() {
    if (count_ == 0) return;
    // Each line becomes a new last line, after whatever the box holds.
    edit_->appendPlainText(pending_);
    pending_.clear();
    count_ = 0;
  }

 private:
  QPlainTextEdit* edit_;
  QString pending_;
  size_t count_ = 0;  // an empty line still counts
};

// Asks the form before its window closes.
class CloseFilter final : public QObject {
 public:
  CloseFilter(TForm& form, QObject* parent) : QObject(parent), form_(form) {}
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::Close || !form_.OnCloseQuery || form_.OnCloseQuery()) return false;
    event->ignore();
    return true;
  }

 private:
  TForm& form_;
};

// Eats what the user does while a job runs.
class InputDropper final : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* event) override {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseButtonDblClick:
      case QEvent::Wheel:
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
      case QEvent::ShortcutOverride:
      case QEvent::Shortcut:
      case QEvent::ContextMenu:
      case QEvent::TouchBegin:
      case QEvent::TouchUpdate:
      case QEvent::TouchEnd:
      case QEvent::TabletPress:
      case QEvent::TabletRelease:
      case QEvent::InputMethod:
        return true;
      default:
        return false;
    }
  }
};

void CentreOnScreen(QWidget& window, QSize outer) {
  QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  QRect area = screen->availableGeometry();
  window.move(area.x() + (area.width() - outer.width()) / 2, area.y() + (area.height() - outer.height()) / 2);
}

}  // namespace

TControl::TControl(TForm& owner) : owner_(owner), native_(std::make_unique<Native>()) {
  owner.controls_.push_back(this);
}



// The native control goes with its Native.
TControl::~TControl() { owner_.Forget(this); }

void TControl::SetBounds(int left, int top, int width, int height) {
  native_->widget->setGeometry(left, top, width, height);
}

void TControl::SetTabOrder(int order) {
  tab_order_ = order;
  native_->widget->setFocusPolicy(Qt::StrongFocus);
}

TLabel::TLabel(TForm& owner) : TControl(owner) {
  auto* label = new QLabel(&owner.native().window);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label->setFocusPolicy(Qt::NoFocus);
  native_->widget = label;
}

void TLabel::SetCaption(const std::string& text) { static_cast<QLabel*>(native_->widget)->setText(Q(text)); }

void TLabel::SetWordWrap(bool wrap) { static_cast<QLabel*>(native_->widget)->setWordWrap(wrap); }

TButton::TButton(TForm& owner) : TControl(owner) {
  auto* button = new QPushButton(&owner.native().window);
  // Enter on the focused button clicks it, as on Windows; Space does anyway.
  button->setAutoDefault(true);
  button->setFocusPolicy(Qt::NoFocus);
  QObject::connect(button, &QPushButton::clicked, [this] {
    if (OnClick) OnClick();
  });
  native_->widget = button;
}

void TButton::SetCaption(const std::string& text) {
  static_cast<QPushButton*>(native_->widget)->setText(Q(text));
}

TMemo::TMemo(TForm& owner) : TControl(owner) {
  auto* edit = new QPlainTextEdit(&owner.native().window);
  edit->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  edit->setFocusPolicy(Qt::NoFocus);
  native_->widget = edit;
  lines_ = std::make_unique<MemoLines>(edit);
}

TMemo::~TMemo() = default;

std::string TMemo::Text() const {
  static_cast<MemoLines*>(lines_.get())->Flush();
  return static_cast<QPlainTextEdit*>(native_->widget)->toPlainText().toStdString();
}

TForm::TForm() : native_(std::make_unique<Native>()) {
  QWidget& w = native_->window;
  w.installEventFilter(new CloseFilter(*this, &w));
  QPalette palette = w.palette();
  palette.setColor(QPalette::Window, palette.color(QPalette::Button));
  w.setPalette(palette);
  w.setAutoFillBackground(true);
  w.setWindowIcon(QIcon(QPixmap(kIconXpm)));
}

TForm::~TForm() = default;

void TForm::Close() { native_->window.close(); }

void TForm::SetCaption(const std::string& text) { native_->window.setWindowTitle(Q(text)); }

void TForm::SetSize(int width, int height) {
  // The frame is the window manager's and known only once shown; until then
  // the whole size goes to the client area.
  QWidget& w = native_->window;
  QSize frame = w.isVisible() ? w.frameGeometry().size() - w.size() : QSize(0, 0);
  w.resize(width - frame.width(), height - frame.height());
  w.setProperty("outerSize", QSize(width, height));
}

void TForm::SetFont(const TFont& font) {
  QFont f;
  // Where the named font is missing, a Ming-style face of the same
  // character set stands in rather than whatever the system prefers.
  f.setFamilies({Q(font.name), "PMingLiU", "MingLiU", "AR PL UMing TW", "AR PL UMing CN"});
  f.setPixelSize(font.height < 0 ? -font.height : font.height);
  f.setStyleStrategy(QFont::PreferDefault);
  native_->window.setFont(f);
}

void TForm::Show() {
  QWidget& w = native_->window;
  std::vector<TControl*> order = TabOrdered();
  for (size_t i = 1; i < order.size(); ++i) {
    QWidget::setTabOrder(order[i - 1]->native().widget, order[i]->native().widget);
  }
  QSize outer = w.property("outerSize").toSize();
  if (!outer.isValid()) outer = w.size();
  CentreOnScreen(w, outer);
  w.show();
  // Now that the frame is known, give the window its outer size exactly.
  SetSize(outer.width(), outer.height());
  CentreOnScreen(w, outer);
  if (!order.empty()) order.front()->native().widget->setFocus(Qt::ActiveWindowFocusReason);
}

namespace {
// Qt keeps the references: they must outlive the application object.
int g_argc = 1;
char g_name[] = "utf8listing-helper";
char* g_argv[] = {g_name, nullptr};
QApplication* g_app = nullptr;
}  // namespace

TApplication::TApplication() = default;

// The application object goes before the statics Qt tears down at exit.
TApplication::~TApplication() {
  delete g_app;
  g_app = nullptr;
}

void TApplication::Initialize() {
  if (QApplication::instance()) return;
  // Sizes are 96-dpi pixels: Qt scales them and the font by the screen's
  // scale (the desktop's, Xft.dpi or QT_SCALE_FACTOR), 150% too, not
  // rounded down to 100%.
  QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
  g_app = new QApplication(g_argc, g_argv);
  QApplication::setWindowIcon(QIcon(QPixmap(kIconXpm)));
}

void TApplication::SetTitle(const std::string& title) {
  // The application name, not the display name: Qt would append a display
  // name to every window caption.
  QApplication::setApplicationName(Q(title));
}

void TApplication::CreateForm(TForm& form) {
  if (main_form_) return;
  main_form_ = &form;
  QObject::connect(g_app, &QGuiApplication::commitDataRequest, [&form](QSessionManager&) {
    if (form.OnEndSession) form.OnEndSession();
  });
}

int TApplication::Run() {
  if (main_form_) main_form_->Show();
  QApplication::exec();
  return 0;
}

void ShowInformation(TForm&, const std::string& text) {
  QMessageBox box(QMessageBox::Information, "Information", Q(text), QMessageBox::Ok);
  box.setWindowModality(Qt::ApplicationModal);
  // Parentless, so Qt centres it on the screen rather than on a window;
  // application-modal, so the owner takes no input meanwhile.
  box.exec();
}

void KeepAlive() {
  InputDropper dropper;
  QCoreApplication::instance()->installEventFilter(&dropper);
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  QCoreApplication::instance()->removeEventFilter(&dropper);
}

}  // namespace forms
