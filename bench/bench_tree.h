// The benchmarks' tree: N user folders with a realistic mix, the same for
// every benchmark so that their figures compare.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "user_tree.h"

namespace bench {

// About thirty keys in CRLF lines, as the served product writes them.
inline usertree::Keys ServedKeys(size_t i) {
  usertree::Keys keys;
  keys.head = "[MAIN]\r\n";
  for (size_t k = 0; k < 12; ++k) keys.head += "KEY" + std::to_string(k) + "=value " + std::to_string(i * k) + "\r\n";
  keys.head += "[PREFS]\r\n";
  for (int k = 0; k < 10; ++k) keys.head += "PREF" + std::to_string(k) + "=" + std::to_string(k * 7) + "\r\n";
  for (int k = 0; k < 6; ++k) keys.before += "OPT" + std::to_string(k) + "=1\r\n";
  keys.after = "LAST=end\r\n";
  return keys;
}

// `n` folders of `kinds` in turn, in place of whatever `root` held.
inline void Generate(const std::filesystem::path& root, int n,
                     const std::vector<usertree::Kind>& kinds = usertree::kMix) {
  usertree::Remake(root, usertree::Tree(static_cast<size_t>(n), kinds, ServedKeys));
#ifndef _WIN32
  // Start each run with the disk quiet, not still writing the tree back.
  ::sync();
#endif
}

}  // namespace bench
