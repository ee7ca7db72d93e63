// The Qt window on a scaled screen: by default at 200% (QT_SCALE_FACTOR=2)
// on the offscreen platform; with EXPECT_SCALE set, at the scale the display
// it is started on has (x11_dpi.sh sets one). It must show its 96-dpi layout
// enlarged: every control inside the window, the texts whole, the window and
// the box centred. (The title bar is the window manager's, not Qt's.)
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QTimer>
#include <cstdlib>

#include "Unit1.h"
#include "forms/forms_qt.h"

namespace {

double ExpectedScale() {
  const char* value = std::getenv("EXPECT_SCALE");
  return value ? std::atof(value) : 2.0;
}

// `text` in `widget`'s font fits `widget`'s contents, wrapped if `flags` say so.
void ExpectTextWhole(const QWidget* widget, const QString& text, int flags, QRect room) {
  QRect need = widget->fontMetrics().boundingRect(QRect(QPoint(0, 0), room.size()), flags, text);
  EXPECT_LE(need.width(), room.width()) << "text cut at the side: " << text.toStdString();
  EXPECT_LE(need.height(), room.height()) << "text cut at the bottom: " << text.toStdString();
}

class WindowScaleTest : public testing::Test {
 protected:
  void SetUp() override {
    form_ = std::make_unique<TForm1>();
    form_->Show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window()));
  }
  QWidget& window() { return form_->native().window; }

  std::unique_ptr<TForm1> form_;
};

TEST_F(WindowScaleTest, TheWindowIsThe96DpiLayoutEnlarged) {
  const double scale = ExpectedScale();
  ASSERT_DOUBLE_EQ(window().devicePixelRatio(), scale) << "the screen's scale did not reach the window";
  // Sizes are 96-dpi pixels; on the screen they take `scale` times as many.
  if (QGuiApplication::platformName() == "offscreen") {
    EXPECT_EQ(window().frameGeometry().size(), QSize(363, 350));
  }
  QSize drawn = window().grab().size();
  EXPECT_NEAR(drawn.width(), window().width() * scale, 1);
  EXPECT_NEAR(drawn.height(), window().height() * scale, 1);
  QRect screen = window().screen()->availableGeometry();
  EXPECT_LE((window().frameGeometry().center() - screen.center()).manhattanLength(), 2);

  struct Expected {
    QWidget* widget;
    QRect geometry;
  } controls[] = {{form_->Label1.native().widget, {16, 16, 321, 33}},
                  {form_->Button1.native().widget, {16, 48, 105, 25}},
                  {form_->Memo1.native().widget, {16, 88, 321, 217}}};
  for (auto& c : controls) {
    EXPECT_EQ(c.widget->geometry(), c.geometry) << c.widget->metaObject()->className();
    EXPECT_TRUE(window().rect().contains(c.widget->geometry())) << "outside the window";
    EXPECT_EQ(c.widget->fontInfo().pixelSize(), 13) << "13 pixels at 96 dpi, scaled on the screen";
  }
}

TEST_F(WindowScaleTest, TextsAreWhole) {
  auto* label = static_cast<QLabel*>(form_->Label1.native().widget);
  ExpectTextWhole(label, label->text(), Qt::TextWordWrap, label->contentsRect());
  auto* button = static_cast<QPushButton*>(form_->Button1.native().widget);
  QStyleOptionButton option;
  option.initFrom(button);
  QRect room = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
  ExpectTextWhole(button, button->text(), Qt::TextSingleLine, room);
}

TEST_F(WindowScaleTest, TheBoxIsCentredWithItsTextWhole) {
  bool seen = false;
  int shown_ticks = 0;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // On X the box settles its size and place a moment after it shows.
    if (!box || !box->isVisible() || ++shown_ticks < 20) return;
    seen = true;
    EXPECT_DOUBLE_EQ(box->devicePixelRatio(), ExpectedScale());
    QRect screen = box->screen()->availableGeometry();
    EXPECT_TRUE(screen.contains(box->frameGeometry()));
    // On X without a window manager Qt centres the box in a frame it guesses
    // (10 x 40 pixels) and no one draws; offscreen it knows there is none.
    if (QGuiApplication::platformName() == "offscreen") {
      EXPECT_LE((box->frameGeometry().center() - screen.center()).manhattanLength(), 2);
    }
    auto* text = box->findChild<QLabel*>("qt_msgbox_label");
    EXPECT_NE(text, nullptr);
    if (text) ExpectTextWhole(text, text->text(), Qt::TextWordWrap, text->contentsRect());
    box->button(QMessageBox::Ok)->click();
    poll.stop();
  });
  poll.start(10);
  // Whatever happens, no test hangs on the box.
  QTimer::singleShot(5000, [] {
    if (QWidget* w = QApplication::activeModalWidget()) w->close();
  });
  forms::ShowInformation(*form_, "完成");
  EXPECT_TRUE(seen);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!std::getenv("EXPECT_SCALE")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_SCALE_FACTOR", "2");
  }
  forms::TApplication application;
  application.Initialize();
  return RUN_ALL_TESTS();
}
