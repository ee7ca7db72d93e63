// Exact metadata: everything of a file that its replacement must carry
// (mode, owner, extended attributes, ACLs among them, and the inode flags a
// new file can hold), read from the original and given to the new file.
#pragma once

#include <linux/fs.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace platform::posix {

using Xattrs = std::vector<std::pair<std::string, std::string>>;

// Inode flags (chattr) a fresh file can carry and that say how the file is
// kept, not who may change it: no dump, no atime, synchronous writes, no
// copy-on-write, compression, secure deletion, undeletable.
constexpr unsigned kKeptFlags = FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL | FS_NOCOW_FL | FS_COMPR_FL |
                                FS_NOCOMP_FL | FS_SECRM_FL | FS_UNRM_FL;

// False when the file system keeps no such flags.
bool GetFlags(int fd, unsigned* flags);

struct Metadata {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  Xattrs xattrs;
  bool has_flags = false;
  unsigned flags = 0;
  bool operator==(const Metadata&) const = default;
};

// False, with errno, when `fd`'s metadata cannot be read.
bool ReadMetadata(int fd, Metadata* m);

// Gives the new, still empty file `out` the kept inode flags, which must be
// set before the first write (no-copy-on-write can only be set on an empty
// file). Empty on success, else what failed, with errno.
std::string KeepFlags(int out, const Metadata& kept);

// Gives the written file `out` the owner, mode and exactly the extended
// attributes of `kept`. Empty on success, else what failed, with errno.
std::string KeepOwnerModeAndXattrs(int out, const Metadata& kept);

}  // namespace platform::posix
