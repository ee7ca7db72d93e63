// The journal file: created new, outside the base folder, and appended to
// with each append flushed before it returns.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "platform/posix/files.h"
#include "platform/posix/syscalls.h"

namespace platform {
namespace posix {
namespace {

class PosixAppendFile final : public AppendFile {
 public:
  PosixAppendFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  Status Append(std::string_view bytes) override {
    if (!broken_.ok()) return broken_;
    for (size_t done = 0; done < bytes.size();) {
      ssize_t n = sys::write(fd_.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return CutBack("cannot write the journal", n < 0 ? errno : EIO);
      done += static_cast<size_t>(n);
    }
    // The file's size is data the flush must carry: fdatasync does.
    if (sys::Retry([&] { return sys::fdatasync(fd_.get()); }) != 0) return CutBack("cannot flush the journal", errno);
    size_ += bytes.size();
    return Status::Ok();
  }

 private:
  // Nothing of a failed append may stay in front of a later whole line.
  Status CutBack(std::string_view what, int error) {
    Status s = Fail(path_, what, error);
    if (sys::ftruncate(fd_.get(), static_cast<off_t>(size_)) != 0 || sys::fdatasync(fd_.get()) != 0) broken_ = s;
    return s;
  }

  Fd fd_;
  std::string path_;
  std::uint64_t size_ = 0;
  Status broken_;
};

}  // namespace

// The folder `path` names a file in, as the system resolves it.
std::string FolderOf(const std::string& path) {
  size_t cut = path.find_last_of('/');
  if (cut == std::string::npos) return ".";
  return cut == 0 ? "/" : path.substr(0, cut);
}

Status CreateJournal(const std::string& path, Folder& outside, std::unique_ptr<AppendFile>* file) {
  std::uint64_t device = 0, inode = 0;
  if (Status s = outside.Identity(&device, &inode); !s.ok()) return s;
  const std::string folder = FolderOf(path);
  Fd dir(sys::Retry([&] { return sys::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (dir.get() < 0) return Fail(path, "cannot create the journal", errno);
  // Up from the journal's folder to the root, by identity, so that no path
  // (a link, "..", a bind mount) hides that it lies in the base folder.
  {
    Fd at(sys::DupFd(dir.get()));
    if (at.get() < 0) return Fail(path, "cannot create the journal", errno);
    for (;;) {
      struct stat st, up;
      if (sys::fstat(at.get(), &st) != 0) return Fail(path, "cannot create the journal", errno);
      if (st.st_dev == device && st.st_ino == inode) {
        return Status::Error(path + ": the journal must not lie inside the folder it is of (" + outside.path() + ")");
      }
      Fd parent(sys::Retry([&] { return sys::openat(at.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
      if (parent.get() < 0 || sys::fstat(parent.get(), &up) != 0) return Fail(path, "cannot create the journal", errno);
      if (up.st_dev == st.st_dev && up.st_ino == st.st_ino) break;  // the root
      at = std::move(parent);
    }
  }
  const std::string name = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  if (name.empty() || name == "." || name == "..") return Status::Error(path + ": names a folder, not a journal file");
  // O_EXCL with O_CREAT fails on anything at the name, a link included.
  int fd = sys::Retry([&] {
    return sys::openat(dir.get(), name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  });
  if (fd < 0) return Fail(path, "cannot create the journal", errno);
  auto journal = std::make_unique<PosixAppendFile>(fd, path);
  // The name is on disk before the first change the journal covers.
  if (sys::Retry([&] { return sys::fsync(dir.get()); }) != 0) {
    int error = errno;
    sys::unlinkat(dir.get(), name.c_str(), 0);
    return Fail(path, "cannot flush the journal's folder", error);
  }
  *file = std::move(journal);
  return Status::Ok();
}

}  // namespace posix
}  // namespace platform
