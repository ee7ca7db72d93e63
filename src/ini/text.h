// The text as the engine parses it: lines, names, values and where a key
// stands, over bytes or UTF-16 units. Shared by the edit (ini.cpp) and its
// reversal (change.cpp); nothing outside src/ini includes it.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ini/ini.h"

namespace ini::text {

inline bool IsDoubleByte(unsigned codepage) { return IsLeadByte(codepage, 0x81) || IsLeadByte(codepage, 0x84); }

// What each byte of a double-byte character reads as: no blank, no break,
// no punctuation, nothing a name can match.
inline constexpr unsigned kOther = 0x100;

template <class C>
unsigned Unit(C c) {
  return static_cast<std::make_unsigned_t<C>>(c);
}

// The text as the parser sees it: bytes of an ordinary file or 16-bit units
// of a UTF-16 one, with the bytes of each double-byte character marked.
template <class C>
struct Text {
  std::basic_string_view<C> s;
  std::vector<bool> in_pair;  // empty unless read in a double-byte code page
  bool lone_lead_at_end = false;

  size_t size() const { return s.size(); }
  unsigned operator[](size_t i) const {
    if (!in_pair.empty() && in_pair[i]) return kOther;
    return Unit(s[i]);
  }
};

// A lead byte takes the byte after it whatever that byte is but a NUL: a CR or
// LF after a lead byte is no line break.
inline Text<char> Bytes(std::string_view s, unsigned codepage) {
  Text<char> text{s, {}, false};
  if (!IsDoubleByte(codepage)) return text;
  text.in_pair.assign(s.size(), false);
  for (size_t i = 0; i < s.size(); ++i) {
    if (!IsLeadByte(codepage, static_cast<unsigned char>(s[i]))) continue;
    text.in_pair[i] = true;
    if (i + 1 < s.size() && s[i + 1] != 0) {
      text.in_pair[++i] = true;
    } else if (i + 1 == s.size()) {
      text.lone_lead_at_end = true;
    }
  }
  return text;
}

enum class Encoding { kBytes, kUtf8Bom, kUtf16Le, kUtf16Be };

inline Encoding Detect(std::string_view file) {
  auto starts = [&](std::string_view mark) { return file.substr(0, mark.size()) == mark; };
  if (starts("\xFF\xFE")) return Encoding::kUtf16Le;
  if (starts("\xFE\xFF")) return Encoding::kUtf16Be;
  if (starts("\xEF\xBB\xBF")) return Encoding::kUtf8Bom;
  return Encoding::kBytes;
}

// Units after the two-byte mark; an odd last byte is not a unit and is kept
// aside so that it survives an edit.
inline std::u16string DecodeUtf16(std::string_view file, bool big_endian) {
  std::u16string units((file.size() - 2) / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    auto b0 = static_cast<unsigned char>(file[2 + 2 * i]);
    auto b1 = static_cast<unsigned char>(file[3 + 2 * i]);
    units[i] = static_cast<char16_t>(big_endian ? (b0 << 8 | b1) : (b1 << 8 | b0));
  }
  return units;
}

inline void EncodeUtf16(std::u16string_view units, bool big_endian, std::string& out) {
  for (char16_t u : units) {
    char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += big_endian ? hi : lo;
    out += big_endian ? lo : hi;
  }
}

// The private-profile functions trim these and nothing else.
inline bool IsBlank(unsigned u) { return u == ' ' || u == '\t' || u == '\v' || u == '\f' || u == 0x1A; }

inline bool IsBreak(unsigned u) { return u == '\r' || u == '\n'; }

struct Span {
  size_t begin = 0, end = 0;
  size_t size() const { return end - begin; }
};

template <class T>
Span Trim(const T& text, Span s) {
  while (s.begin < s.end && IsBlank(text[s.begin])) ++s.begin;
  while (s.end > s.begin && IsBlank(text[s.end - 1])) --s.end;
  return s;
}

// The names and values the functions extract are C strings: each ends at its
// first NUL, though the line goes on past it.
template <class T>
Span CutAtNul(const T& text, Span s) {
  for (size_t i = s.begin; i < s.end; ++i) {
    if (text[i] == 0) return Span{s.begin, i};
  }
  return s;
}

template <class T>
bool NameEquals(const T& text, Span s, std::string_view name) {
  if (s.size() != name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned a = text[s.begin + i], b = static_cast<unsigned char>(name[i]);
    if (a >= 'a' && a <= 'z') a -= 'a' - 'A';
    if (b >= 'a' && b <= 'z') b -= 'a' - 'A';
    if (a != b) return false;
  }
  return true;
}

enum class Kind { kBlank, kComment, kHeader, kEntry };

struct Line {
  size_t begin = 0;
  size_t next = 0;  // start of the next line, after the break
  bool has_break = false;
  Kind kind = Kind::kBlank;
  Span content;       // the line without its break and outer blanks
  Span name;          // section name of a header, key of an entry, cut at a NUL
  size_t equals = 0;  // position of '=' in an entry, when it has one
  bool has_equals = false;
};

template <class T>
Line ParseLine(const T& text, size_t begin) {
  Line line;
  line.begin = begin;
  size_t stop = begin;
  while (stop < text.size() && !IsBreak(text[stop])) ++stop;
  line.next = stop;
  line.has_break = stop < text.size();
  if (line.has_break) {
    bool crlf = text[line.next] == '\r' && line.next + 1 < text.size() && text[line.next + 1] == '\n';
    line.next += crlf ? 2 : 1;
  }
  Span content = line.content = Trim(text, Span{begin, stop});
  if (content.size() == 0) return line;
  unsigned first = text[content.begin];
  if (first == ';') {
    line.kind = Kind::kComment;
    return line;
  }
  if (first == '[') {
    size_t close = content.end;
    while (close > content.begin + 1 && text[close - 1] != ']') --close;
    if (close > content.begin + 1) {
      line.kind = Kind::kHeader;
      line.name = CutAtNul(text, Trim(text, Span{content.begin + 1, close - 1}));
      return line;
    }
    // No ']': the reader takes it as an entry without a value.
  }
  line.kind = Kind::kEntry;
  size_t eq = content.begin;
  while (eq < content.end && text[eq] != '=') ++eq;
  line.has_equals = eq < content.end;
  line.equals = eq;
  line.name = CutAtNul(text, Trim(text, Span{content.begin, eq}));
  return line;
}

template <class T>
Span ValueOf(const T& text, const Line& entry) {
  Span v = CutAtNul(text, Trim(text, Span{entry.equals + 1, entry.content.end}));
  if (v.size() >= 2) {
    unsigned q = text[v.begin];
    if ((q == '"' || q == '\'') && text[v.end - 1] == q) v = Span{v.begin + 1, v.end - 1};
  }
  return v;
}

// Where the key stands, or would go. Only the first section of the name
// counts, and in it only the first entry of the key's name.
struct Place {
  bool section_found = false;
  bool entry_found = false;
  Line header;  // of the section, when found
  Line entry;
  Line last_filled;  // the section's last non-blank line, its header at least
};

template <class T>
Place Locate(const T& text, std::string_view section, std::string_view key) {
  Place place;
  bool inside = false;
  for (size_t pos = 0; pos < text.size();) {
    Line line = ParseLine(text, pos);
    pos = line.next;
    if (line.kind == Kind::kHeader) {
      if (inside) break;
      if (NameEquals(text, line.name, section)) {
        place.section_found = inside = true;
        place.header = place.last_filled = line;
      }
      continue;
    }
    if (!inside) continue;
    if (line.kind != Kind::kBlank) place.last_filled = line;
    if (line.kind == Kind::kEntry && NameEquals(text, line.name, key)) {
      place.entry_found = true;
      place.entry = line;
      break;
    }
  }
  return place;
}

template <class T>
std::optional<Span> Find(const T& text, std::string_view section, std::string_view key) {
  Place place = Locate(text, section, key);
  if (!place.entry_found || !place.entry.has_equals) return std::nullopt;
  return ValueOf(text, place.entry);
}

inline std::string ToUtf8(std::u16string_view units) {
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

template <class C>
std::basic_string<C> Widen(std::string_view ascii) {
  return std::basic_string<C>(ascii.begin(), ascii.end());
}

// The file's own line break, or CRLF as Windows writes it.
template <class C>
std::basic_string<C> LineBreakOf(const Text<C>& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') return Widen<C>("\n");
    if (text[i] == '\r') return Widen<C>(i + 1 < text.size() && text[i + 1] == '\n' ? "\r\n" : "\r");
  }
  return Widen<C>("\r\n");
}

// How one reading takes the file: which bytes are text, and how.
struct Layout {
  Encoding encoding;
  size_t skip;        // bytes of a mark that are not text
  unsigned codepage;  // for byte files
};

inline Layout LayoutOf(Reading reading, std::string_view file, unsigned codepage) {
  Encoding e = Detect(file);
  if (reading == Reading::kReported && (e == Encoding::kUtf8Bom || e == Encoding::kUtf16Be)) {
    return {Encoding::kBytes, 0, codepage};
  }
  switch (e) {
    case Encoding::kUtf16Le:
    case Encoding::kUtf16Be:
      return {e, 2, 0};
    case Encoding::kUtf8Bom:
      // Read as UTF-8, in which no byte takes an ASCII one with it.
      return {e, 3, 0};
    case Encoding::kBytes:
      break;
  }
  return {e, 0, codepage};
}

// Every key of a byte text as the reader finds it, "SECTION\0KEY" (ASCII
// upper case) to its value: only the first section of a name and the first
// entry of a key in it count; nullopt for an entry without '='.
using Keys = std::map<std::string, std::optional<std::string>>;

inline Keys KeysOf(const Text<char>& text) {
  auto upper = [&](Span s) {
    std::string name(text.s.substr(s.begin, s.size()));
    for (char& c : name) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return name;
  };
  Keys keys;
  std::set<std::string> sections;
  std::string section;
  bool counting = false;
  for (size_t pos = 0; pos < text.size();) {
    Line line = ParseLine(text, pos);
    pos = line.next;
    if (line.kind == Kind::kHeader) {
      section = upper(line.name);
      counting = sections.insert(section).second;
    } else if (line.kind == Kind::kEntry && counting) {
      std::optional<std::string> value;
      if (line.has_equals) {
        Span v = ValueOf(text, line);
        value = std::string(text.s.substr(v.begin, v.size()));
      }
      keys.emplace(section + '\0' + upper(line.name), value);
    }
  }
  return keys;
}

}  // namespace ini::text
