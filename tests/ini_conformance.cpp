// Our reading and editing against the Windows INI functions themselves, over
// a corpus of tricky files. For each file:
//   read      our value of OTHERS/UTF8LISTING equals GetPrivateProfileStringA's;
//   edit      after our edit Windows reads 1;
//   kept      after our edit every other section and key reads as before;
//   as-win    our edit reads, key for key, like Windows' own
//             WritePrivateProfileStringA of the same value.
// Our values are put the way Windows hands them back (win32_profile.h).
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
#include "win32_profile.h"

namespace fs = std::filesystem;

namespace {

using namespace win32_profile;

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
    const unsigned codepage = ::GetACP();
    // A refused edit leaves the file as it was (listed in ACCEPTED).
    try {
      Put(ours, ini::SetValue(bytes, "OTHERS", "UTF8LISTING", "1", codepage));
    } catch (const ini::EditRefused&) {
      Put(ours, bytes);
    }
    Put(theirs, bytes);
    ::WritePrivateProfileStringA("OTHERS", "UTF8LISTING", "1", theirs.c_str());
    ::WritePrivateProfileStringA(nullptr, nullptr, nullptr, theirs.c_str());

    std::string our_value = Ours(bytes, "OTHERS", "UTF8LISTING", codepage);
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
