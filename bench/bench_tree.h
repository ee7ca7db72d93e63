// The benchmarks' tree: N user folders with a realistic mix, the same for
// every benchmark so that their figures compare.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace bench {

// About thirty keys in CRLF lines, as the served product writes them.
inline std::string SettingsFile(int kind, int i) {
  std::string s = "[MAIN]\r\n";
  for (int k = 0; k < 12; ++k) s += "KEY" + std::to_string(k) + "=value " + std::to_string(i * k) + "\r\n";
  s += "[PREFS]\r\n";
  for (int k = 0; k < 10; ++k) s += "PREF" + std::to_string(k) + "=" + std::to_string(k * 7) + "\r\n";
  if (kind == 3) return s;  // section missing
  s += "[OTHERS]\r\n";
  for (int k = 0; k < 6; ++k) s += "OPT" + std::to_string(k) + "=1\r\n";
  if (kind == 0) s += "UTF8LISTING=0\r\n";
  if (kind == 1) s += "UTF8LISTING=1\r\n";
  // kind 2: key missing
  s += "LAST=end\r\n";
  return s;
}

// Mix: value 0, already 1, key missing, section missing, no file.
inline void Generate(const std::filesystem::path& root, int n) {
  namespace fs = std::filesystem;
  fs::remove_all(root);
  fs::create_directories(root);
  for (int i = 0; i < n; ++i) {
    fs::path folder = root / ("user" + std::to_string(i));
    fs::create_directory(folder);
    int kind = i % 5;
    if (kind == 4) continue;
    std::ofstream(folder / "userinfo.txt", std::ios::binary) << SettingsFile(kind, i);
  }
#ifndef _WIN32
  // Start each run with the disk quiet, not still writing the tree back.
  ::sync();
#endif
}

}  // namespace bench
