// Makes a sample Inboxes folder whose user folders show every kind of line:
// OK (value 0, key missing, section missing), PASS (already 1, no file) and
// FAIL (a read-only settings file). Whatever the folder held is removed.
//   make-sample INBOXES
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "user_tree.h"

namespace {

usertree::Keys Named(const std::string& name) {
  usertree::Keys keys;
  keys.head = "[MAIN]\r\nNAME=" + name + "\r\n";
  return keys;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make-sample INBOXES\n");
    return 2;
  }
  using usertree::Kind;
  usertree::Keys alice = Named("Alice"), carol = Named("Carol");
  alice.after = "SIGNATURE=1\r\n";
  carol.before = "SIGNATURE=0\r\n";
  const std::vector<usertree::Folder> sample = {
      {"alice", Kind::kZero, alice},
      {"bob", Kind::kOne, Named("Bob")},
      {"carol", Kind::kKeyMissing, carol},
      {"dave", Kind::kNoFile},
      {"erin", Kind::kSectionMissing, Named("Erin")},
      {"frank", Kind::kReadOnly, Named("Frank")},
  };
  try {
    usertree::Remake(argv[1], sample);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make-sample: %s\n", e.what());
    return 1;
  }
  return 0;
}
