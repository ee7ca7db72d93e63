// The main window: an instruction, a start button and the log of results.
#pragma once

#include "forms/forms.h"
#include "platform/platform.h"

class TForm1 : public forms::TForm {
 public:
  // `os` is where the program lies and what the sweep works on.
  explicit TForm1(platform::Platform& os = platform::Default());

  forms::TLabel Label1{*this};
  forms::TButton Button1{*this};
  forms::TMemo Memo1{*this};

  // Sweeps the folder of the executable into Memo1, then confirms.
  void Button1Click();

 private:
  platform::Platform& os_;
};

extern TForm1* Form1;
