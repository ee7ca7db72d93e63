// Our reading and editing against the Windows INI functions themselves, over
// a corpus of tricky files. For each file:
//   read      our value of OTHERS/UTF8LISTING equals GetPrivateProfileStringA's;
//   edit      after our edit Windows reads 1;
//   kept      after our edit every other section and key reads as before;
//   as-win    our edit reads, key for key, like Windows' own
//             WritePrivateProfileStringA of the same value.
// Differences listed in ACCEPTED (file name, check, reason) are reported but
// do not fail the run.
//   ini_conformance.exe CORPUS_DIR
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ini/ini.h"

namespace fs = std::filesystem;

namespace {

constexpr char kMissing[] = "<default>";

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void Put(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::vector<std::string> Split(const std::vector<char>& buffer, DWORD n) {
  std::vector<std::string> items;
  for (DWORD at = 0; at < n && buffer[at];) {
    std::string item(&buffer[at]);
    at += static_cast<DWORD>(item.size()) + 1;
    items.push_back(item);
  }
  return items;
}

std::string Get(const std::string& path, const char* section, const char* key) {
  std::vector<char> buffer(1 << 16);
  DWORD n = ::GetPrivateProfileStringA(section, key, kMissing, buffer.data(), static_cast<DWORD>(buffer.size()),
                                       path.c_str());
  return std::string(buffer.data(), n);
}

// Every section and key as Windows reads them; OTHERS/UTF8LISTING left out.
std::map<std::string, std::string> Dump(const std::string& path) {
  std::map<std::string, std::string> all;
  std::vector<char> buffer(1 << 20);
  DWORD n = ::GetPrivateProfileSectionNamesA(buffer.data(), static_cast<DWORD>(buffer.size()), path.c_str());
  for (const std::string& section : Split(buffer, n)) {
    std::vector<char> keys(1 << 20);
    DWORD k = ::GetPrivateProfileStringA(section.c_str(), nullptr, "", keys.data(), static_cast<DWORD>(keys.size()),
                                         path.c_str());
    for (const std::string& key : Split(keys, k)) {
      if (_stricmp(section.c_str(), "OTHERS") == 0 && _stricmp(key.c_str(), "UTF8LISTING") == 0) continue;
      all["[" + section + "] " + key] = Get(path, section.c_str(), key.c_str());
    }
  }
  return all;
}

std::string Shown(const std::string& value) {
  std::string out;
  for (unsigned char c : value) {
    if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ini_conformance CORPUS_DIR\n");
    return 2;
  }
  fs::path corpus = argv[1];
  std::set<std::string> accepted;
  std::ifstream list(corpus / "ACCEPTED");
  for (std::string line; std::getline(list, line);) {
    std::istringstream words(line);
    std::string file, check;
    if (words >> file >> check && file[0] != '#') accepted.insert(file + " " + check);
  }

  fs::path work = fs::temp_directory_path() / ("ini-conformance-" + std::to_string(::GetCurrentProcessId()));
  fs::create_directories(work);
  std::vector<fs::path> files;
  for (auto& e : fs::directory_iterator(corpus)) {
    if (e.path().extension() == ".ini") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());

  int unexpected = 0, accepted_seen = 0, n = 0;
  std::printf("%-28s %-6s %-6s %-6s %-6s  %s\n", "file", "read", "edit", "kept", "as-win", "ours / Windows");
  for (const fs::path& file : files) {
    const std::string name = file.filename().string();
    const std::string bytes = Slurp(file);
    // Separate names for each variant: the profile functions cache files.
    const std::string original = (work / (std::to_string(n) + "-original.ini")).string();
    const std::string ours = (work / (std::to_string(n) + "-ours.ini")).string();
    const std::string theirs = (work / (std::to_string(n) + "-windows.ini")).string();
    ++n;
    Put(original, bytes);
    Put(ours, ini::SetValue(bytes, "OTHERS", "UTF8LISTING", "1"));
    Put(theirs, bytes);
    ::WritePrivateProfileStringA("OTHERS", "UTF8LISTING", "1", theirs.c_str());
    ::WritePrivateProfileStringA(nullptr, nullptr, nullptr, theirs.c_str());

    std::string our_value = ini::ReadValue(bytes, "OTHERS", "UTF8LISTING").value_or(kMissing);
    std::string their_value = Get(original, "OTHERS", "UTF8LISTING");
    auto before = Dump(original);
    struct Check {
      const char* name;
      bool ok;
    } checks[] = {
        {"read", our_value == their_value},
        {"edit", Get(ours, "OTHERS", "UTF8LISTING") == "1"},
        {"kept", Dump(ours) == before},
        {"as-win", Dump(ours) == Dump(theirs)},
    };
    std::string marks;
    for (auto& c : checks) {
      std::string key = name + " " + c.name;
      const char* mark = c.ok ? "ok" : accepted.count(key) ? "known" : "DIFF";
      if (!c.ok && accepted.count(key)) ++accepted_seen;
      if (!c.ok && !accepted.count(key)) ++unexpected;
      char cell[8];
      std::snprintf(cell, sizeof cell, "%-6s ", mark);
      marks += cell;
    }
    std::printf("%-28s %s %s / %s\n", name.c_str(), marks.c_str(), Shown(our_value).c_str(), Shown(their_value).c_str());
  }
  fs::remove_all(work);
  std::printf("%d files, %d unexpected differences, %d accepted\n", n, unexpected, accepted_seen);
  return unexpected == 0 ? 0 : 1;
}
