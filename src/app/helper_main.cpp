// utf8listing-helper: the window program. It reads no arguments, environment
// or settings; it works on the folder it was copied into.

#include "Unit1.h"

#ifdef _WIN32
#include <windows.h>
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
#else
int main() {
#endif
  forms::TApplication application;
  application.Initialize();
  application.SetTitle("UTF8LISTING helper");
  TForm1 form;
  Form1 = &form;
  application.CreateForm(form);
  application.Run();
  return 0;
}
