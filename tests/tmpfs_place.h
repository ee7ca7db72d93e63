// A fresh folder on tmpfs, where flushes take no time and a race is the
// kernel's alone, or on the disk (Linux tests).
#pragma once

#include <sys/mount.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "helpers.h"

#ifndef TMPFS_MAGIC
#define TMPFS_MAGIC 0x01021994
#endif

namespace testing_helpers {

// A fresh folder on tmpfs (mounted for the test as root, else /dev/shm) or
// on the disk the temporary folder is on; empty when there is none here.
class Place {
 public:
  explicit Place(bool tmpfs) {
    if (!tmpfs) {
      struct statfs st {};
      if (::statfs(tree_.root().c_str(), &st) == 0 && st.f_type != TMPFS_MAGIC) root_ = tree_.root();
      return;
    }
    if (::geteuid() == 0 && ::mount("tmpfs", tree_.root().c_str(), "tmpfs", 0, "size=64m") == 0) {
      mounted_ = true;
      root_ = tree_.root();
      return;
    }
    struct statfs st {};
    if (::statfs("/dev/shm", &st) == 0 && st.f_type == TMPFS_MAGIC) {
      shm_ = "/dev/shm/utf8listing-tmpfs-" + std::to_string(::getpid());
      fs::create_directory(shm_);
      root_ = shm_;
    }
  }
  ~Place() {
    std::error_code ignored;
    if (mounted_) ::umount2(tree_.root().c_str(), MNT_DETACH);
    if (!shm_.empty()) fs::remove_all(shm_, ignored);
  }
  const fs::path& root() const { return root_; }

 private:
  TempTree tree_;
  fs::path root_, shm_;
  bool mounted_ = false;
};

}  // namespace testing_helpers
