// The real window, driven headless on Qt's offscreen platform: real clicks
// and key presses on the real widgets, the box closed from a timer.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <QKeyEvent>
#include <QMouseEvent>

#include "Unit1.h"
#include "forms/forms_qt.h"
#include "helpers.h"

namespace {

using namespace testing_helpers;

struct SeenBox {
  bool shown = false;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QString caption, text;
  QStringList buttons;
  QPoint centre_offset;  // from the screen's centre
};

// Answers the next modal box: notes what it shows and presses its OK button.
// Gives up after half a minute, closing whatever is modal, so no test hangs.
class BoxCloser {
 public:
  BoxCloser() {
    QObject::connect(&poll_, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box) {
        seen.shown = true;
        seen.icon = box->icon();
        seen.caption = box->windowTitle();
        seen.text = box->text();
        for (QAbstractButton* b : box->buttons()) seen.buttons << b->text().remove('&');
        seen.centre_offset = box->frameGeometry().center() - box->screen()->availableGeometry().center();
        QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
        poll_.stop();
      } else if (++ticks_ > 3000) {
        if (QWidget* w = QApplication::activeModalWidget()) w->close();
        poll_.stop();
      }
    });
    poll_.start(10);
  }
  SeenBox seen;

 private:
  QTimer poll_;
  int ticks_ = 0;
};

// The window program lying in a tree of its own; each fixture fills the
// tree, then shows the window.
class FormTest : public testing::Test {
 protected:
  void ShowIn() {
    form_ = std::make_unique<TForm1>(os_);
    form_->Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window()));
  }
  void TearDown() override {
    form_.reset();
    for (QWidget* w : QApplication::topLevelWidgets()) EXPECT_FALSE(w->isVisible()) << "a window leaked";
  }
  QWidget& window() { return form_->native().window; }
  QPushButton* button() { return static_cast<QPushButton*>(form_->Button1.native().widget); }
  QPlainTextEdit* memo() { return static_cast<QPlainTextEdit*>(form_->Memo1.native().widget); }
  QLabel* label() { return static_cast<QLabel*>(form_->Label1.native().widget); }
  QStringList Lines() { return memo()->toPlainText().split('\n'); }

  TempTree tree_;
  HookedPlatform os_{tree_};
  std::unique_ptr<TForm1> form_;
};

class WindowTest : public FormTest {
 protected:
  void SetUp() override {
    tree_.Settings("zero", kZeroSettings);
    tree_.Settings("one", kOneSettings);
    std::filesystem::permissions(tree_.Settings("locked", kZeroSettings), std::filesystem::perms::owner_read);
    ShowIn();
  }
};

TEST_F(WindowTest, WindowAndControlsAsDesigned) {
  EXPECT_EQ(window().windowTitle(), QString::fromUtf8("UTFLISTING 設為 1 的工具"));
  EXPECT_EQ(window().frameGeometry().size(), QSize(363, 350));
  QRect screen = window().screen()->availableGeometry();
  EXPECT_LE(std::abs(window().frameGeometry().center().x() - screen.center().x()), 1);
  EXPECT_LE(std::abs(window().frameGeometry().center().y() - screen.center().y()), 1);
  EXPECT_EQ(window().palette().color(QPalette::Window), window().palette().color(QPalette::Button));

  struct Expected {
    QWidget* widget;
    QRect geometry;
  } controls[] = {{label(), {16, 16, 321, 33}}, {button(), {16, 48, 105, 25}}, {memo(), {16, 88, 321, 217}}};
  for (auto& c : controls) {
    EXPECT_EQ(c.widget->geometry(), c.geometry) << c.widget->metaObject()->className();
    EXPECT_EQ(c.widget->font().pixelSize(), 13);
    EXPECT_EQ(c.widget->font().families().value(0), QString::fromUtf8("細明體"));
  }
  EXPECT_EQ(label()->text(), QString::fromUtf8("請把我放在 Inboxes 目錄下執行, 我會幫你把所有使用者設定檔中的 UTF8LISTING 設為 1 喔"));
  EXPECT_TRUE(label()->wordWrap());
  EXPECT_EQ(button()->text(), QString::fromUtf8("開始幫我改"));
  EXPECT_TRUE(button()->hasFocus()) << "the button has the focus when the window opens";
  EXPECT_EQ(button()->nextInFocusChain(), memo());
  EXPECT_EQ(memo()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(memo()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(memo()->lineWrapMode(), QPlainTextEdit::WidgetWidth);
  EXPECT_FALSE(memo()->isReadOnly());
  EXPECT_TRUE(memo()->toPlainText().isEmpty());

  window().resize(600, 500);
  EXPECT_EQ(memo()->geometry(), QRect(16, 88, 321, 217)) << "controls keep their place on resize";
}

TEST_F(WindowTest, ClickSweepsThenShowsTheBox) {
  BoxCloser closer;
  QTest::mouseClick(button(), Qt::LeftButton);
  EXPECT_TRUE(closer.seen.shown);
  EXPECT_EQ(closer.seen.icon, QMessageBox::Information);
  EXPECT_EQ(closer.seen.caption, "Information");
  EXPECT_EQ(closer.seen.text, QString::fromUtf8("完成"));
  EXPECT_EQ(closer.seen.buttons, QStringList{"OK"});
  EXPECT_LE(closer.seen.centre_offset.manhattanLength(), 2) << "the box is centred on the screen";
  QStringList lines = Lines();
  lines.sort();
  // A failure says why, in the window too.
  EXPECT_EQ(lines, (QStringList{"locked  ------  FAIL!  (userinfo.txt is read-only)", "one  ------  PASS!",
                                "zero  ------  OK!"}));
  EXPECT_EQ(Slurp(tree_.root() / "zero/userinfo.txt"), "[OTHERS]\r\nUTF8LISTING=1\r\n");
}

TEST_F(WindowTest, EnterAndSpaceOnTheFocusedButtonSweepToo) {
  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
    BoxCloser closer;
    int before = memo()->blockCount();
    button()->setFocus();
    QTest::keyClick(button(), key);
    EXPECT_TRUE(closer.seen.shown) << key;
    EXPECT_GT(memo()->blockCount(), before) << key;
  }
}

TEST_F(WindowTest, LinesGoAfterTypedTextAndASecondPressAppendsPasses) {
  QTest::keyClicks(memo(), "typed by hand");
  {
    BoxCloser closer;
    QTest::mouseClick(button(), Qt::LeftButton);
  }
  {
    BoxCloser closer;
    QTest::mouseClick(button(), Qt::LeftButton);
  }
  QStringList lines = Lines();
  ASSERT_EQ(lines.size(), 7) << memo()->toPlainText().toStdString();
  EXPECT_EQ(lines[0], "typed by hand");
  QStringList first = lines.mid(1, 3), second = lines.mid(4);
  first.sort();
  second.sort();
  QString locked = "locked  ------  FAIL!  (userinfo.txt is read-only)";
  EXPECT_EQ(first, (QStringList{locked, "one  ------  PASS!", "zero  ------  OK!"}));
  EXPECT_EQ(second, (QStringList{locked, "one  ------  PASS!", "zero  ------  PASS!"}));
}

TEST_F(WindowTest, LongLinesWrapWithoutAHorizontalScrollBar) {
  form_->Memo1.Lines().Add(std::string(200, 'x'));
  QApplication::processEvents();
  EXPECT_GT(memo()->document()->firstBlock().layout()->lineCount(), 1);
  EXPECT_FALSE(memo()->horizontalScrollBar()->isVisible());
}

TEST(WindowEmptyTest, EmptyFolderAddsNothingButStillShowsTheBox) {
  TempTree tree;
  PlacedPlatform os(tree);
  TForm1 form(os);
  form.Show();
  BoxCloser closer;
  QTest::mouseClick(form.Button1.native().widget, Qt::LeftButton);
  EXPECT_TRUE(closer.seen.shown);
  EXPECT_EQ(form.Memo1.Text(), "");
}

// A name with a line or paragraph separator (or NEL) in it still makes one
// line in the window, as a control character does.
TEST(WindowLineBreakTest, SeparatorsInANameDoNotBreakItsLine) {
  TempTree tree;
  for (const char* name : {"ls\u2028x", "ps\u2029x", "nel\u0085x"}) tree.Settings(name, kOneSettings);
  PlacedPlatform os(tree);
  TForm1 form(os);
  form.Show();
  BoxCloser closer;
  QTest::mouseClick(form.Button1.native().widget, Qt::LeftButton);
  auto* memo = static_cast<QPlainTextEdit*>(form.Memo1.native().widget);
  EXPECT_EQ(memo->blockCount(), 3) << memo->toPlainText().toStdString();
  for (QTextBlock b = memo->document()->firstBlock(); b.isValid(); b = b.next()) {
    EXPECT_EQ(b.layout()->lineCount(), 1) << b.text().toStdString();
  }
}

// A long run with a hook on the calling thread at every folder the listing
// gives: the place to look at the window while the run is going on, and to
// post what the user and the system do meanwhile.

class LongRunTest : public FormTest {
 protected:
  static constexpr size_t kFolders = 3000;
  void SetUp() override {
    MakeUserFolders(tree_, kFolders);
    ShowIn();
  }
  // What the log shows, without waiting for the lines still on their way.
  int ShownLines() { return memo()->toPlainText().isEmpty() ? 0 : memo()->blockCount(); }
  int Edited() { return static_cast<int>(CountEdited(tree_, kFolders)); }
};

// The log grows and the window handles its events while the run goes on.
TEST_F(LongRunTest, LinesAppearAndEventsAreHandledBeforeTheRunEnds) {
  int shown_before_end = 0, paints = 0;
  size_t answered_at = 0;
  class PaintCounter final : public QObject {
   public:
    explicit PaintCounter(int& paints) : paints_(paints) {}
    bool eventFilter(QObject*, QEvent* e) override {
      paints_ += e->type() == QEvent::Paint;
      return false;
    }
    int& paints_;
  } counter(paints);
  memo()->viewport()->installEventFilter(&counter);
  os_.on_listed = [&](size_t listed) {
    // A queued call stands in for the system's ping: handled only if the
    // window goes back to its events during the run.
    if (listed == 100) QTimer::singleShot(0, &window(), [&] { answered_at = os_.listed; });
    if (listed == kFolders) shown_before_end = ShownLines();
  };
  BoxCloser closer;
  QTest::mouseClick(button(), Qt::LeftButton);
  memo()->viewport()->removeEventFilter(&counter);
  EXPECT_TRUE(closer.seen.shown);
  EXPECT_GT(answered_at, 0u);
  EXPECT_LT(answered_at, kFolders) << "answered only after the run";
  EXPECT_GT(shown_before_end, 0) << "no line in the log before the run ended";
  EXPECT_GT(paints, 0);
  EXPECT_EQ(Lines().size(), static_cast<int>(kFolders));
}

// Clicks and keys posted during the run are dropped: no second run, no
// typed text, one box.
TEST_F(LongRunTest, InputDuringARunIsDropped) {
  os_.on_listed = [&](size_t listed) {
    if (listed != 200) return;
    QPoint centre = button()->rect().center();
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
      QCoreApplication::postEvent(button(), new QMouseEvent(type, centre, button()->mapToGlobal(centre),
                                                            Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
    }
    for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
      QCoreApplication::postEvent(button(), new QKeyEvent(type, Qt::Key_Space, Qt::NoModifier, " "));
      QCoreApplication::postEvent(memo(), new QKeyEvent(type, Qt::Key_X, Qt::NoModifier, "x"));
    }
  };
  {
    BoxCloser closer;
    QTest::mouseClick(button(), Qt::LeftButton);
    EXPECT_TRUE(closer.seen.shown);
  }
  QTest::qWait(200);
  QStringList lines = Lines();
  EXPECT_EQ(lines.size(), static_cast<int>(kFolders)) << "a second run";
  EXPECT_FALSE(memo()->toPlainText().contains('x')) << "a key typed during the run";
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "a second box";
}

// Closing during the run: the folders in hand are finished, no other is
// begun, no box, the window closes, every file whole.
TEST_F(LongRunTest, CloseDuringARunFinishesTheFoldersInHandAndCloses) {
  os_.on_listed = [&](size_t listed) {
    if (listed == 500) QMetaObject::invokeMethod(&window(), "close", Qt::QueuedConnection);
  };
  BoxCloser closer;
  QTest::mouseClick(button(), Qt::LeftButton);
  EXPECT_FALSE(closer.seen.shown) << "the box after a close";
  EXPECT_FALSE(window().isVisible());
  qsizetype lines = QString::fromStdString(form_->Memo1.Text()).split('\n').size();
  EXPECT_LT(static_cast<size_t>(lines), kFolders);
  EXPECT_LE(os_.listed, 500 + kDefaultJobs + 500) << "folders begun after the close";
  EXPECT_EQ(Edited(), lines) << "a line without its file, or a file without its line";
  EXPECT_THAT(Leftovers(tree_.root()), testing::IsEmpty());
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  qputenv("QT_QPA_PLATFORM", "offscreen");
  forms::TApplication application;
  application.Initialize();
  return RUN_ALL_TESTS();
}
