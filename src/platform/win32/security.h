// The rights a replace needs, and the file's security for the new file.
#pragma once

#include <string>

#include "platform/win32/files.h"

namespace platform::win32 {

// A security descriptor the system allocated, freed with it.
class SecurityDescriptor {
 public:
  SecurityDescriptor() = default;
  SecurityDescriptor(const SecurityDescriptor&) = delete;
  SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;
  ~SecurityDescriptor() {
    if (sd_) sys::LocalFree(sd_);
  }
  PSECURITY_DESCRIPTOR* out() { return &sd_; }
  PSECURITY_DESCRIPTOR get() const { return sd_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
};

// The read-only attribute refuses the write, for an administrator too; so
// does a security descriptor that does not give us the right to write the
// file itself. `sd` receives the descriptor (owner, group, DACL), for the
// new file.
Status CheckWritable(const std::string& path, HANDLE h, const Info& info, SecurityDescriptor* sd);

// Named data streams would be lost by the rename. File systems that have no
// streams answer with an error, which means none.
Status CheckNoStreams(const std::string& path, HANDLE h);

}  // namespace platform::win32
