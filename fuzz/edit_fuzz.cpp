// libFuzzer target for the INI edit. Checks properties, not only "no crash":
//  - afterwards the value reads 1, by our reader and by a second,
//    deliberately simple one written here from the rules alone;
//  - every other section and key reads as before (by the simple reader);
//  - input and output differ in one span that holds no line break of the
//    input (the edit touches one line or inserts whole lines), read byte by
//    byte and without a UTF-8 mark, where a break may go after the mark;
//  - the edit is idempotent, and a file that already reads 1 comes back
//    unchanged;
//  - only a UTF-16 big-endian file is refused, or a UTF-8 marked one read
//    in Big5, where the readings with and without the mark pair bytes apart.
// Each input is read byte by byte and in code page 950 (Big5).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "ini/ini.h"
#include "ini/reverse.h"

namespace {

// The simple reader: decode to 16-bit units, split into lines, and record
// the first value of each key in the first section of each name.
using Units = std::u16string;

Units Decode(const std::string& f, unsigned codepage) {
  Units u;
  size_t at = 0;
  bool le = f.size() >= 2 && (unsigned char)f[0] == 0xFF && (unsigned char)f[1] == 0xFE;
  bool be = f.size() >= 2 && (unsigned char)f[0] == 0xFE && (unsigned char)f[1] == 0xFF;
  if (le || be) {
    for (at = 2; at + 1 < f.size(); at += 2) {
      unsigned a = (unsigned char)f[at], b = (unsigned char)f[at + 1];
      u += static_cast<char16_t>(le ? (b << 8 | a) : (a << 8 | b));
    }
    return u;
  }
  if (f.size() >= 3 && f.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    at = 3;
    codepage = 0;  // the rest is UTF-8
  }
  for (; at < f.size(); ++at) {
    unsigned char c = f[at];
    // A Big5 lead byte and the byte after it, a NUL excepted, are one letter.
    if (codepage == 950 && c >= 0x81 && c <= 0xFE) {
      if (at + 1 < f.size() && f[at + 1] != '\0') ++at;
      u += u'\x4E00';
      continue;
    }
    u += static_cast<char16_t>(c);
  }
  return u;
}

bool Blank(char16_t c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == 0x1A; }

Units Trim(Units s) {
  while (!s.empty() && Blank(s.front())) s.erase(s.begin());
  while (!s.empty() && Blank(s.back())) s.pop_back();
  return s;
}

Units Upper(Units s) {
  for (auto& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char16_t>(c - 'a' + 'A');
  }
  return s;
}

// section -> key -> value; a key without '=' maps to "<none>".
using Model = std::map<Units, std::map<Units, Units>>;

Units CutAtNul(Units s) {
  if (auto nul = s.find(u'\0'); nul != Units::npos) s.resize(nul);
  return s;
}

Model Read(const std::string& file, unsigned codepage) {
  Units text = Decode(file, codepage);
  std::vector<Units> lines;
  Units line;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      lines.push_back(line);
      line.clear();
    } else {
      line += text[i];
    }
  }
  lines.push_back(line);

  Model model;
  std::map<Units, bool> seen_section;
  bool counting = false;
  Units section;
  // The whole line counts; the names and values taken from it end at a NUL.
  for (Units l : lines) {
    l = Trim(l);
    if (l.empty() || l[0] == ';') continue;
    if (l[0] == '[') {
      auto close = l.rfind(u']');
      if (close != Units::npos && close > 0) {
        section = Upper(CutAtNul(Trim(l.substr(1, close - 1))));
        counting = !seen_section[section];
        seen_section[section] = true;
        continue;
      }
    }
    if (!counting) continue;
    auto eq = l.find(u'=');
    Units key = Upper(CutAtNul(Trim(l.substr(0, eq))));
    Units value = u"<none>";
    if (eq != Units::npos) {
      value = CutAtNul(Trim(l.substr(eq + 1)));
      if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0]) {
        value = value.substr(1, value.size() - 2);
      }
    }
    model[section].emplace(key, value);  // the first one stays
  }
  return model;
}

#define Require(ok)                                                  \
  do {                                                               \
    if (!(ok)) {                                                     \
      std::fprintf(stderr, "property failed at line %d: %s\n", __LINE__, #ok); \
      std::abort();                                                  \
    }                                                                \
  } while (0)

void Check(const std::string& file, unsigned codepage) {
  const bool be = file.size() >= 2 && (unsigned char)file[0] == 0xFE && (unsigned char)file[1] == 0xFF;
  const bool marked = file.compare(0, 3, "\xEF\xBB\xBF") == 0;
  std::string edited;
  try {
    edited = ini::SetValue(file, "OTHERS", "UTF8LISTING", "1", codepage);
  } catch (const ini::EditRefused&) {
    // Big-endian always; a marked file only where its two readings pair the
    // bytes after the mark differently.
    Require(be || (marked && codepage != 0));
    return;
  }
  Require(!be);

  Require(ini::ReadValue(edited, "OTHERS", "UTF8LISTING", codepage) == "1");
  Model before = Read(file, codepage), after = Read(edited, codepage);
  Require(after[u"OTHERS"][u"UTF8LISTING"] == u"1");

  // Every other section and key as before.
  before[u"OTHERS"].erase(u"UTF8LISTING");
  after[u"OTHERS"].erase(u"UTF8LISTING");
  if (before[u"OTHERS"].empty()) before.erase(u"OTHERS");
  if (after[u"OTHERS"].empty()) after.erase(u"OTHERS");
  Require(before == after);

  Require(ini::SetValue(edited, "OTHERS", "UTF8LISTING", "1", codepage) == edited);
  if (ini::ReadValue(file, "OTHERS", "UTF8LISTING", codepage) == "1") Require(edited == file);

  // The change says what the edit did, and undoing it gives the input back;
  // undoing again finds nothing to do.
  ini::Edited with = ini::SetValueWithChange(file, "OTHERS", "UTF8LISTING", "1", codepage);
  Require(with.file == edited);
  if (with.change.kind != ini::Change::Kind::kNone) {
    std::string applied = file;
    Require(with.change.offset + with.change.removed.size() <= file.size());
    Require(file.compare(with.change.offset, with.change.removed.size(), with.change.removed) == 0);
    applied.replace(with.change.offset, with.change.removed.size(), with.change.inserted);
    Require(applied == edited);
    ini::Reversal undone = ini::Reverse(edited, with.change, "OTHERS", "UTF8LISTING", "1", codepage);
    Require(undone.outcome == ini::Reversal::Outcome::kReversed && undone.file == file);
    Require(ini::Reverse(file, with.change, "OTHERS", "UTF8LISTING", "1", codepage).outcome ==
            ini::Reversal::Outcome::kNothingToUndo);
  }

  // One span of change, within a line of the input.
  bool utf16 = file.size() >= 2 && (unsigned char)file[0] == 0xFF && (unsigned char)file[1] == 0xFE;
  if (utf16 || marked || codepage != 0) return;
  size_t prefix = 0;
  while (prefix < file.size() && prefix < edited.size() && file[prefix] == edited[prefix]) ++prefix;
  size_t suffix = 0;
  while (suffix < file.size() - prefix && suffix < edited.size() - prefix &&
         file[file.size() - 1 - suffix] == edited[edited.size() - 1 - suffix]) {
    ++suffix;
  }
  std::string removed = file.substr(prefix, file.size() - prefix - suffix);
  Require(removed.find_first_of("\r\n") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string file(reinterpret_cast<const char*>(data), size);
  Check(file, 0);
  Check(file, 950);
  return 0;
}
