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

#include "Unit1.h"
#include "forms/forms_qt.h"
#include "helpers.h"

namespace {

using namespace testing_helpers;

// The executable lies in the tree's base folder.
class PlacedPlatform : public PlatformWrapper {
 public:
  PlacedPlatform(const TempTree& tree) : PlatformWrapper(platform::Default()), exe_(tree.base() + "utf8listing-helper") {}
  std::string ExecutablePath() override { return exe_; }

 private:
  std::string exe_;
};

struct SeenBox {
  bool shown = false;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QString caption, text;
  QStringList buttons;
  QPoint centre_offset;  // from the screen's centre
};

// Answers the next modal box: notes what it shows and presses its OK button.
// Gives up after a few seconds, closing whatever is modal, so no test hangs.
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
      } else if (++ticks_ > 500) {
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

class WindowTest : public testing::Test {
 protected:
  void SetUp() override {
    tree_.Settings("zero", "[OTHERS]\r\nUTF8LISTING=0\r\n");
    tree_.Settings("one", "[OTHERS]\r\nUTF8LISTING=1\r\n");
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
  PlacedPlatform os_{tree_};
  std::unique_ptr<TForm1> form_;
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
  EXPECT_EQ(lines, (QStringList{"one  ------  PASS!", "zero  ------  OK!"}));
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
  ASSERT_EQ(lines.size(), 5) << memo()->toPlainText().toStdString();
  EXPECT_EQ(lines[0], "typed by hand");
  QStringList first = lines.mid(1, 2), second = lines.mid(3);
  first.sort();
  second.sort();
  EXPECT_EQ(first, (QStringList{"one  ------  PASS!", "zero  ------  OK!"}));
  EXPECT_EQ(second, (QStringList{"one  ------  PASS!", "zero  ------  PASS!"}));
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

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  qputenv("QT_QPA_PLATFORM", "offscreen");
  forms::TApplication application;
  application.Initialize();
  return RUN_ALL_TESTS();
}
