/*
 * Builds the main window in code and, when the button is pressed, runs the sweep on the window's
 * own thread. While running_ is set, a close request is refused but remembered: it raises stop_,
 * which the sweep holds by pointer. Button1Click then closes the form once the sweep has returned.
 */
#include "Unit1.h"

#include "sweep/sweep.h"

TForm1* Form1 = nullptr;

TForm1::TForm1(platform::Platform& os) : os_(os) {
  SetCaption("UTFLISTING 設為 1 的工具");
  SetSize(363, 350);
  SetFont({"細明體", -13});

  Label1.SetBounds(16, 16, 321, 33);
  Label1.SetWordWrap(true);
  Label1.SetCaption("請把我放在 Inboxes 目錄下執行, 我會幫你把所有使用者設定檔中的 UTF8LISTING 設為 1 喔");

  Button1.SetBounds(16, 48, 105, 25);
  Button1.SetCaption("開始幫我改");
  Button1.SetTabOrder(0);
  Button1.OnClick = [this] { Button1Click(); };

  Memo1.SetBounds(16, 88, 321, 217);
  Memo1.SetTabOrder(1);

  OnCloseQuery = [this] {
    if (!running_) return true;
    stop_ = true;
    close_after_run_ = true;
    return false;
  };
  OnEndSession = [this] {
    if (!running_) return;
    stop_ = true;
    close_after_run_ = true;
    if (run_) run_->FinishInHand();
  };
}

void TForm1::Button1Click() {
  // A press that reached us during a run starts no second one.
  if (running_) return;
  running_ = true;
  stop_ = false;
  SweepOptions options;
  options.codepage = os_.CodePage();
  options.stop = &stop_;
  options.on_progress = [this](SweepRun& run) {
    run_ = &run;
    forms::KeepAlive();
    run_ = nullptr;
  };
  SweepUserFolders(os_, BaseFolderOf(os_.ExecutablePath(), os_.Separator()), Memo1.Lines(), options);
  running_ = false;
  if (close_after_run_) {
    // running_ is already false here, so OnCloseQuery lets this close through.
    Close();
    return;
  }
  forms::ShowInformation(*this, "完成");
}
