// The POSIX platform: the base folder's open, and what the process knows.

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/posix/folder.h"

namespace platform {
namespace {

class PosixPlatform final : public Platform {
 public:
  std::string ExecutablePath() override {
    std::vector<char> buffer(4096);
    for (;;) {
      ssize_t n = posix::sys::readlink("/proc/self/exe", buffer.data(), buffer.size());
      if (n < 0) return {};
      if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(n));
      buffer.resize(buffer.size() * 2);
    }
  }

  Status OpenFolder(const std::string& path, Mode mode, std::unique_ptr<Folder>* folder) override {
    int fd = posix::sys::Retry([&] { return posix::sys::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) return posix::Fail(path, "cannot list folder", errno);
    *folder = std::make_unique<posix::PosixFolder>(fd, path, mode == Mode::kDryRun);
    return Status::Ok();
  }

  // The files come from a Windows server: its code page, when given (the
  // window has no options), else byte by byte.
  unsigned CodePage() const override {
    const char* given = std::getenv("UTF8LISTING_CODEPAGE");
    return given ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : 0;
  }

  char Separator() const override { return '/'; }

  Status CreateJournal(const std::string& path, Folder& outside, std::unique_ptr<AppendFile>* file) override {
    return posix::CreateJournal(path, outside, file);
  }
};

}  // namespace

Platform& Default() {
  static PosixPlatform platform;
  return platform;
}

}  // namespace platform
