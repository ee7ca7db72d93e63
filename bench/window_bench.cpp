// One press of the window's button over a generated tree, from the press to
// the completion box, against the command-line sweep over the same tree; and
// how often the log grew during the run.
// Each run is a child process, so that its peak memory is its own.
//
//   window_bench SWEEP_PROGRAM [N]        (default N: 100000)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_tree.h"

#include "Unit1.h"
#include "forms/forms_qt.h"

namespace fs = std::filesystem;

namespace {


// Gives the form a program path of the benchmark's choosing, with a fixed separator and code page,
// while folders and journals are still opened by the real platform, so the file work measured is
// the real one.
class PlacedPlatform : public platform::Platform {
 public:
  explicit PlacedPlatform(std::string exe) : exe_(std::move(exe)) {}
  std::string ExecutablePath() override { return exe_; }
  platform::Status OpenFolder(const std::string& path, platform::Mode mode,
                              std::unique_ptr<platform::Folder>* f) override {
    return platform::Default().OpenFolder(path, mode, f);
  }
  char Separator() const override { return '/'; }
  unsigned CodePage() const override { return 0; }
  platform::Status CreateJournal(const std::string& path, platform::Folder& outside,
                                 std::unique_ptr<platform::AppendFile>* file) override {
    return platform::Default().CreateJournal(path, outside, file);
  }

 private:
  std::string exe_;
};

// Crosses the pipe from child to parent as raw bytes, so it must stay trivially copyable: a
// std::string or other owning member would arrive as a dangling pointer. The command-line run
// fills in only the seconds and the peak.
struct Figures {
  double seconds = 0;
  long peak_kib = 0;
  long start_kib = 0;
  double first_line_ms = 0, longest_gap_ms = 0;  // of the log's growth
  long updates = 0;
};

// This is a high-water mark that never falls, so a reading before the press and one after it give
// the growth between them.
long PeakKib() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Runs in a child: reports through a pipe.
Figures PressInWindow(const fs::path& root) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Qt chooses its platform plugin when the application starts, so this has to be set first.
    // With it the window needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    forms::TApplication app;
    app.Initialize();
    PlacedPlatform os(root.string() + "/utf8listing-helper");
    TForm1 form(os);
    form.Show();
    // Lets the window finish showing itself, so that this work falls into neither the starting
    // memory nor the timed span.
    QApplication::processEvents();
    Figures f;
    f.start_kib = PeakKib();
    std::chrono::steady_clock::time_point start, boxed;
    QTimer poll;
    // A zero interval fires whenever the event loop is idle, including the nested loop a modal box
    // runs, so the box is noticed soon after it opens. The timer stops before OK is clicked, so
    // that the time is taken once.
    QObject::connect(&poll, &QTimer::timeout, [&] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        boxed = std::chrono::steady_clock::now();
        poll.stop();
        box->button(QMessageBox::Ok)->click();
      }
    });
    poll.start(0);
    std::chrono::steady_clock::time_point last;
    auto* memo = static_cast<QPlainTextEdit*>(form.Memo1.native().widget);
    QObject::connect(memo->document(), &QTextDocument::contentsChanged, [&] {
      auto now = std::chrono::steady_clock::now();
      // Growth of the log after the box has appeared is outside the timed span and is not counted.
      if (boxed != std::chrono::steady_clock::time_point()) return;
      // The first gap is counted from the press, later ones from the previous update. Updates at
      // 40, 55 and 120 ms give a first line after 40 ms, gaps of 40, 15 and 65, and so a longest
      // gap of 65.
      double ms = std::chrono::duration<double, std::milli>(now - (f.updates ? last : start)).count();
      if (f.updates == 0) f.first_line_ms = ms;
      f.longest_gap_ms = std::max(f.longest_gap_ms, ms);
      last = now;
      ++f.updates;
    });
    // Set only once both handlers are connected, as they hold start by reference and the click can
    // trigger them at once.
    start = std::chrono::steady_clock::now();
    QTest::mouseClick(form.Button1.native().widget, Qt::LeftButton);
    // Relies on the click returning only after the box was seen: until then boxed is still the
    // clock's epoch.
    f.seconds = std::chrono::duration<double>(boxed - start).count();
    f.peak_kib = PeakKib();
    ssize_t put = ::write(fds[1], &f, sizeof f);
    // Leaves without running destructors or exit handlers, so tearing down the form and the
    // application costs nothing here.
    _exit(put == sizeof f ? 0 : 1);
  }
  ::close(fds[1]);
  Figures f;
  // The parent has closed its own write end by now, so a child that dies early makes this return 0
  // instead of waiting for ever. The figures then stay zero.
  ssize_t got = ::read(fds[0], &f, sizeof f);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  if (got != sizeof f) std::fprintf(stderr, "window run failed\n");
  return f;
}

Figures CommandLine(const std::string& program, const fs::path& root) {
  // The child inherits whatever is still buffered, and its freopen would flush that to the real
  // output a second time.
  std::fflush(stdout);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    ::execl(program.c_str(), program.c_str(), root.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl failed; 127 is the shell's status for a command that was not found.
    _exit(127);
  }
  // wait4 reports the usage of this one child, where getrusage with RUSAGE_CHILDREN would mix in
  // others already waited for.
  struct rusage u {};
  int status = 0;
  ::wait4(pid, &status, 0, &u);
  Figures f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.peak_kib = u.ru_maxrss;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: window_bench SWEEP_PROGRAM [N]\n");
    return 2;
  }
  int n = argc > 2 ? std::atoi(argv[2]) : 100000;
  fs::path root = fs::temp_directory_path() / "utf8listing-window-bench" / "Inboxes";
  bench::Generate(root, n);
  Figures cli = CommandLine(argv[1], root);
  // The command line has already edited the first tree, so the window gets a new one with the same
  // work in it.
  bench::Generate(root, n);
  Figures window = PressInWindow(root);
  std::printf("%-8s %-22s %10s %12s %12s\n", "folders", "run", "seconds", "us/folder", "peak KiB");
  std::printf("%-8d %-22s %10.2f %12.1f %12ld\n", n, "command line", cli.seconds, cli.seconds * 1e6 / n, cli.peak_kib);
  std::printf("%-8d %-22s %10.2f %12.1f %12ld\n", n, "window, press to box", window.seconds,
              window.seconds * 1e6 / n, window.peak_kib);
  // A peak of 90000 KiB after a start of 60000 prints as a growth of 30000, which leaves out what
  // Qt and the form take up before the press.
  std::printf("window/command line: %.2fx; window memory before the press %ld KiB, growth %ld KiB\n",
              window.seconds / cli.seconds, window.start_kib, window.peak_kib - window.start_kib);
  std::printf("log during the run: %ld updates, first after %.0f ms, longest gap %.0f ms\n", window.updates,
              window.first_line_ms, window.longest_gap_ms);
  fs::remove_all(root.parent_path());
  return 0;
}
