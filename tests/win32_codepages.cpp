// Prints the console's code pages, so that a test can see that a program run
// in between left them as they were.
#include <windows.h>

#include <cstdio>

int main() {
  char line[80];
  int n = std::snprintf(line, sizeof line, "console code pages: input %u, output %u\n", ::GetConsoleCP(),
                        ::GetConsoleOutputCP());
  // In one write: a console shows it as one piece.
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(n), &written, nullptr);
  return 0;
}
