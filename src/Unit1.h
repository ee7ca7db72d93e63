// The main window: an instruction, a start button and the log of results.
#pragma once

#include <atomic>

#include "forms/forms.h"
#include "platform/platform.h"
#include "sweep/sweep.h"

class TForm1 : public forms::TForm {
 public:
  // `os` is where the program lies and what the sweep works on.
  explicit TForm1(platform::Platform& os = platform::Default());

  forms::TLabel Label1{*this};
  forms::TButton Button1{*this};
  forms::TMemo Memo1{*this};

  // Sweeps the folder of the executable into Memo1, the log growing as the
  // lines come, then confirms. A close or an ending session during the run
  // finishes the folders in hand and closes instead of confirming.
  void Button1Click();

 private:
  platform::Platform& os_;
  bool running_ = false, close_after_run_ = false;
  std::atomic<bool> stop_{false};
  SweepRun* run_ = nullptr;  // while on_progress is on the stack
};

extern TForm1* Form1;
