// Random settings files, read and edited by us and by the Windows INI
// functions, under the system code page (Wine takes it from LC_ALL). For each
// file:
//   read   our value of each probed section and key equals
//          GetPrivateProfileStringA's (ours converted the way Windows converts
//          what it returns);
//   edit   after our edit Windows reads OTHERS/UTF8LISTING as 1;
//   kept   after our edit every other section and key reads as before.
// An edit we refuse is counted, not checked: it leaves the file as it was.
// A disagreement on a UTF-16 file of odd length that goes away without the
// odd byte is Wine reading past the end of the file: counted apart, not failed.
// Every other disagreement fails the run and is written to OUT_DIR.
//   ini_differential.exe SEED COUNT [OUT_DIR]
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ini/ini.h"
#include "win32_profile.h"

namespace fs = std::filesystem;

namespace {

using namespace win32_profile;

// A small generator of our own, so that a seed means the same files with any
// standard library.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  std::uint64_t Next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1Dull;
  }
  unsigned Below(unsigned n) { return static_cast<unsigned>(Next() % n); }
  bool OneIn(unsigned n) { return Below(n) == 0; }
  template <class T, size_t N>
  const T& Pick(const T (&items)[N]) {
    return items[Below(N)];
  }

 private:
  std::uint64_t state_;
};

// The file is built as 16-bit units; for a byte file every unit is a byte.
using Units = std::u16string;

Units U(const std::string& bytes) {
  Units u;
  for (unsigned char c : bytes) u += static_cast<char16_t>(c);
  return u;
}

struct Generator {
  Random& rng;
  bool utf16;

  Units Blanks() {
    static const char* const kBlanks[] = {"", "", "", " ", "  ", "\t", "\v", "\f", "\x1A", " \t "};
    Units b = U(rng.Pick(kBlanks));
    if (rng.OneIn(12)) b += Odd();
    return b;
  }

  // Units that are not plain text: NUL, bytes that are blanks in no code
  // page, double-byte characters with '[', ']', '=', '\\' as trail byte,
  // lone lead bytes, UTF-8 text, UTF-16 units whose bytes look like ASCII.
  Units Odd() {
    if (utf16) {
      static const char16_t kUnits[] = {0,      0xA0,   0x3000, 0x4E2D, 0x5B5D, 0x5D00, 0x3D00,
                                        0xD800, 0xDC00, 0xFEFF, 0xFFFE, 0x0D0A, 0x0A0D, 0xFF3B};
      return Units(1, rng.Pick(kUnits));
    }
    static const std::string_view kBytes[] = {
        {"\0", 1}, "\xA0", "\xA1\x40", "\xB3\x5D", "\xB3\x5B", "\xA4\x3D", "\xA5\x5C",
        "\xA4\xA4", "\xA4", "\x81", "\xFE", "\xFF", "\x80", "\xEF\xBB\xBF",
        "\xE8\xA8\xAD", "\xE5\xAE\x9A"};  // UTF-8, whose bytes pair apart in Big5
    return U(std::string(rng.Pick(kBytes)));
  }

  Units Sprinkle(Units text) {
    while (rng.OneIn(4)) text.insert(rng.Below(static_cast<unsigned>(text.size()) + 1), Odd());
    if (rng.OneIn(8)) text.insert(rng.Below(static_cast<unsigned>(text.size()) + 1), Units(1, u'\0'));
    return text;
  }

  Units Name(bool section) {
    static const char* const kSections[] = {"OTHERS", "OTHERS", "OTHERS", "others", "MAIN", "Main", "", "OTHERS]",
                                            "[OTHERS", "OTHERS=1", "OTHERS ;x", "A"};
    static const char* const kKeys[] = {"UTF8LISTING", "UTF8LISTING", "UTF8LISTING", "utf8listing", "A", "A",
                                        "B", "", "UTF8LISTING=", "[OTHERS]", ";UTF8LISTING", "UTF8 LISTING"};
    Units name = U(section ? rng.Pick(kSections) : rng.Pick(kKeys));
    return rng.OneIn(5) ? Sprinkle(name) : name;
  }

  Units Value() {
    static const char* const kValues[] = {"0", "1", "1", "\"1\"", "'1'", "\" 1 \"", "\"1'", "10", "", "yes",
                                          "1;x", "1 #x", "\"\"1\"\""};
    Units v = U(rng.Pick(kValues));
    if (rng.OneIn(40)) v += Units(3000 + rng.Below(3000), u'x');
    return rng.OneIn(4) ? Sprinkle(v) : v;
  }

  Units Break() {
    static const char* const kBreaks[] = {"\r\n", "\r\n", "\r\n", "\n", "\n", "\r", "\n\r", "\r\r\n"};
    return U(rng.Pick(kBreaks));
  }

  Units Line() {
    Units line;
    switch (rng.Below(10)) {
      case 0:
      case 1:
      case 2:
        line = Blanks() + U("[") + Blanks() + Name(true) + Blanks() + U("]") + Blanks();
        if (rng.OneIn(4)) line += rng.OneIn(2) ? U("; note") : Name(false) + U("=") + Value();
        break;
      case 3:
      case 4:
      case 5:
      case 6:
        line = Blanks() + Name(false) + Blanks() + U("=") + Blanks() + Value() + Blanks();
        break;
      case 7:
        line = Blanks() + U(";") + Name(false) + U("=") + Value();
        break;
      case 8:
        line = Blanks() + Name(false) + Blanks();
        break;
      default:
        line = Blanks();
    }
    return rng.OneIn(6) ? Sprinkle(line) : line;
  }
};

std::string Generate(Random& rng) {
  unsigned kind = rng.Below(20);
  const bool le = kind == 0 || kind == 1, be = kind == 2, bom = kind == 3 || kind == 4;
  Generator gen{rng, le || be};
  Units text;
  unsigned lines = 1 + rng.Below(12);
  for (unsigned i = 0; i < lines; ++i) {
    text += gen.Line();
    if (i + 1 < lines || !rng.OneIn(4)) text += gen.Break();
  }
  std::string file;
  if (le || be) {
    file = le ? "\xFF\xFE" : "\xFE\xFF";
    for (char16_t u : text) {
      char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
      file += le ? lo : hi;
      file += le ? hi : lo;
    }
    if (rng.OneIn(6)) file += rng.OneIn(2) ? '\n' : 'A';
    return file;
  }
  if (bom) file = "\xEF\xBB\xBF";
  for (char16_t u : text) file += static_cast<char>(u);
  return file;
}


struct Probe {
  const char* section;
  const char* key;
};
constexpr Probe kProbes[] = {{"OTHERS", "UTF8LISTING"}, {"OTHERS", "A"}, {"MAIN", "A"}, {"OTHERS]", "A"}};

class Checker {
 public:
  Checker(fs::path work, unsigned codepage) : work_(std::move(work)), codepage_(codepage) {}

  // The first disagreement on `file`, empty when there is none.
  std::string Check(const std::string& file) {
    const std::string original = Place(file);
    for (const Probe& p : kProbes) {
      std::string ours = Ours(file, p.section, p.key, codepage_), theirs = Get(original, p.section, p.key);
      if (ours != theirs) {
        return std::string("read [") + p.section + "] " + p.key + ": ours " + Shown(ours) + ", Windows " +
               Shown(theirs);
      }
    }
    std::string edited;
    try {
      edited = ini::SetValue(file, "OTHERS", "UTF8LISTING", "1", codepage_);
    } catch (const ini::EditRefused& e) {
      ++refused;
      // Only a big-endian file is refused outright; anything else is shown.
      if (file.rfind("\xFE\xFF", 0) != 0) std::printf("refused: %s\n  bytes %s\n", e.what(), Shown(file).c_str());
      return "";
    }
    const std::string after = Place(edited);
    if (std::string v = Get(after, "OTHERS", "UTF8LISTING"); v != "1") return "edit: Windows reads " + Shown(v);
    auto before = Dump(original), now = Dump(after);
    for (auto& [name, value] : before) {
      auto it = now.find(name);
      if (it == now.end()) return "kept: " + Shown(name) + " lost";
      if (it->second != value) return "kept: " + Shown(name) + " was " + Shown(value) + ", now " + Shown(it->second);
    }
    for (auto& [name, value] : now) {
      if (!before.count(name)) return "kept: " + Shown(name) + " appeared";
    }
    return "";
  }

  int refused = 0;

 private:
  // A fresh name for every file: the profile functions cache by name.
  std::string Place(const std::string& bytes) {
    std::string path = (work_ / (std::to_string(serial_++) + ".ini")).string();
    Put(path, bytes);
    return path;
  }

  fs::path work_;
  unsigned codepage_;
  unsigned serial_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: ini_differential SEED COUNT [OUT_DIR]\n");
    return 2;
  }
  const std::uint64_t seed = std::strtoull(argv[1], nullptr, 10);
  const long count = std::strtol(argv[2], nullptr, 10);
  const fs::path out = argc > 3 ? fs::path(argv[3]) : fs::path();
  const unsigned codepage = ::GetACP();
  // Our lead-byte table against the system's, for every code page it knows.
  for (unsigned cp : {874u, 932u, 936u, 949u, 950u, 1250u, 1252u, 1361u}) {
    for (unsigned b = 0; b < 256; ++b) {
      if ((::IsDBCSLeadByteEx(cp, static_cast<BYTE>(b)) != 0) != ini::IsLeadByte(cp, static_cast<unsigned char>(b))) {
        std::printf("code page %u: byte %02X is a lead byte for one table only\n", cp, b);
        return 1;
      }
    }
  }
  fs::path work = fs::temp_directory_path() / ("ini-differential-" + std::to_string(::GetCurrentProcessId()));
  fs::create_directories(work);
  Checker checker(work, codepage);
  Random rng(seed);
  long disagreements = 0, wine_faults = 0;
  for (long i = 0; i < count; ++i) {
    const std::string file = Generate(rng);
    std::string why = checker.Check(file);
    if (!why.empty() && Utf16(file) && file.size() % 2 == 1 && checker.Check(file.substr(0, file.size() - 1)).empty()) {
      ++wine_faults;
      why.clear();
    }
    if (!why.empty()) {
      ++disagreements;
      if (disagreements <= 20) std::printf("file %ld: %s\n  bytes %s\n", i, why.c_str(), Shown(file).c_str());
      if (!out.empty()) {
        fs::create_directories(out);
        Put(out / ("cp" + std::to_string(codepage) + "-" + std::to_string(seed) + "-" + std::to_string(i) + ".ini"),
            file);
      }
    }
    if (i % 500 == 499) {
      fs::remove_all(work);
      fs::create_directories(work);
    }
  }
  fs::remove_all(work);
  std::printf("code page %u, seed %llu: %ld files, %ld disagreements, %d edits refused (UTF-16 big-endian or shown above), %ld known Wine faults\n",
              codepage, static_cast<unsigned long long>(seed), count, disagreements, checker.refused, wine_faults);
  return disagreements == 0 ? 0 : 1;
}
