#include "platform/posix/run_id.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "platform/posix/files.h"

namespace platform::posix {
namespace {

// The first bytes of a small file of /proc; empty when it cannot be read,
// with errno ENOENT when it is not there.
std::string ReadProc(const std::string& path) {
  Fd fd(sys::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return {};
  char buffer[1024];
  ssize_t n = sys::pread(fd.get(), buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Field 22 of /proc/PID/stat, the start time in clock ticks after boot; 0
// when it cannot be read, with errno ENOENT when there is no such process.
std::uint64_t StartTimeOf(std::uint64_t pid) {
  std::string stat = ReadProc("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may hold blanks and parentheses; the fields
  // after its last ')' do not. Field 3 follows it.
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return 0;
  for (int field = 2; field < 22 && at != std::string::npos; ++field) at = stat.find(' ', at + 1);
  if (at == std::string::npos) return 0;
  return std::strtoull(stat.c_str() + at + 1, nullptr, 10);
}

// This boot: a hash of the kernel's boot ID, never 0; 0 when unknown.
std::uint64_t BootId() {
  static const std::uint64_t boot = [] {
    std::string id = ReadProc("/proc/sys/kernel/random/boot_id");
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id.empty() ? 0 : ContentHash(id) | 1;
  }();
  return boot;
}

}  // namespace

RunId Self() {
  static std::mutex mutex;
  static RunId self;
  std::lock_guard<std::mutex> lock(mutex);
  auto pid = static_cast<std::uint64_t>(::getpid());
  if (self.pid != pid || self.start == 0) self = RunId{pid, StartTimeOf(pid), BootId()};
  return self;
}

std::string UniquePart() {
  static std::atomic<unsigned> counter{0};
  RunId self = Self();
  return std::to_string(self.pid) + "-" + std::to_string(self.start) + "-" + std::to_string(self.boot) + "-" +
         std::to_string(counter++);
}

RunState StateOf(const TempInfo& info) {
  RunId self = Self();
  if (info.run.pid == self.pid && (!info.run_known || info.run.start == self.start)) return RunState::kOurs;
  if (info.run_known) {
    std::uint64_t boot = BootId();
    if (boot != 0 && info.run.boot != 0 && info.run.boot != boot) return RunState::kGone;
    errno = 0;
    std::uint64_t start = StartTimeOf(info.run.pid);
    if (start == 0 && errno == ENOENT) return RunState::kGone;
    // The kernel counts start times in clock ticks: another tick is another
    // process. A start the run could not read itself proves nothing.
    if (start != 0 && info.run.start != 0) return start == info.run.start ? RunState::kGoing : RunState::kGone;
  }
  // Without /proc, or an earlier version's name: the process number alone.
  // A process that cannot be asked about counts as running.
  if (sys::kill(static_cast<pid_t>(info.run.pid), 0) != 0 && errno == ESRCH) return RunState::kGone;
  return info.run_known ? RunState::kGoing : RunState::kUnknown;
}

}  // namespace platform::posix
