#include "ini/ini.h"

#include <cstddef>
#include <string>

namespace ini {
namespace {

// The text is parsed as a sequence of code units: bytes for ordinary files,
// 16-bit units for UTF-16 ones. Only ASCII units carry meaning, so one parser
// serves both.
template <class C>
using View = std::basic_string_view<C>;

enum class Encoding { kBytes, kUtf8Bom, kUtf16Le, kUtf16Be };

Encoding Detect(std::string_view file) {
  auto starts = [&](std::string_view mark) { return file.substr(0, mark.size()) == mark; };
  if (starts("\xFF\xFE")) return Encoding::kUtf16Le;
  if (starts("\xFE\xFF")) return Encoding::kUtf16Be;
  if (starts("\xEF\xBB\xBF")) return Encoding::kUtf8Bom;
  return Encoding::kBytes;
}

// Units after the two-byte mark; an odd last byte is not a unit and is kept
// aside so that it survives an edit.
std::u16string DecodeUtf16(std::string_view file, bool big_endian) {
  std::u16string units((file.size() - 2) / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    auto b0 = static_cast<unsigned char>(file[2 + 2 * i]);
    auto b1 = static_cast<unsigned char>(file[3 + 2 * i]);
    units[i] = static_cast<char16_t>(big_endian ? (b0 << 8 | b1) : (b1 << 8 | b0));
  }
  return units;
}

void EncodeUtf16(std::u16string_view units, bool big_endian, std::string& out) {
  for (char16_t u : units) {
    char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += big_endian ? hi : lo;
    out += big_endian ? lo : hi;
  }
}

template <class C>
unsigned Unit(C c) {
  return static_cast<std::make_unsigned_t<C>>(c);
}

// The private-profile functions trim these and nothing else.
template <class C>
bool IsBlank(C c) {
  unsigned u = Unit(c);
  return u == ' ' || u == '\t' || u == '\v' || u == '\f' || u == 0x1A;
}

template <class C>
bool IsBreak(C c) {
  return Unit(c) == '\r' || Unit(c) == '\n';
}

struct Span {
  size_t begin = 0, end = 0;
  size_t size() const { return end - begin; }
};

template <class C>
Span Trim(View<C> text, Span s) {
  while (s.begin < s.end && IsBlank(text[s.begin])) ++s.begin;
  while (s.end > s.begin && IsBlank(text[s.end - 1])) --s.end;
  return s;
}

template <class C>
bool NameEquals(View<C> text, Span s, std::string_view name) {
  if (s.size() != name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned a = Unit(text[s.begin + i]), b = static_cast<unsigned char>(name[i]);
    if (a >= 'a' && a <= 'z') a -= 'a' - 'A';
    if (b >= 'a' && b <= 'z') b -= 'a' - 'A';
    if (a != b) return false;
  }
  return true;
}

enum class Kind { kBlank, kComment, kHeader, kEntry };

struct Line {
  size_t begin = 0;
  size_t end = 0;   // end of the content: first NUL or the line break
  size_t next = 0;  // start of the next line, after the break
  bool has_break = false;
  Kind kind = Kind::kBlank;
  Span name;          // section name of a header, key of an entry
  size_t equals = 0;  // position of '=' in an entry; 0 when it has none
  bool has_equals = false;
};

template <class C>
Line ParseLine(View<C> text, size_t begin) {
  Line line;
  line.begin = begin;
  size_t stop = begin;
  while (stop < text.size() && !IsBreak(text[stop])) ++stop;
  line.next = stop;
  line.has_break = stop < text.size();
  if (line.has_break) {
    bool crlf = Unit(text[line.next]) == '\r' && line.next + 1 < text.size() &&
                Unit(text[line.next + 1]) == '\n';
    line.next += crlf ? 2 : 1;
  }
  // A NUL ends the text the reader sees on this line.
  line.end = begin;
  while (line.end < stop && Unit(text[line.end]) != 0) ++line.end;

  Span content = Trim(text, Span{begin, line.end});
  if (content.size() == 0) return line;
  unsigned first = Unit(text[content.begin]);
  if (first == ';') {
    line.kind = Kind::kComment;
    return line;
  }
  if (first == '[') {
    size_t close = content.end;
    while (close > content.begin + 1 && Unit(text[close - 1]) != ']') --close;
    if (close > content.begin + 1) {
      line.kind = Kind::kHeader;
      line.name = Trim(text, Span{content.begin + 1, close - 1});
      return line;
    }
    // No ']': the reader takes it as an entry without a value.
  }
  line.kind = Kind::kEntry;
  size_t eq = content.begin;
  while (eq < content.end && Unit(text[eq]) != '=') ++eq;
  line.has_equals = eq < content.end;
  line.equals = eq;
  line.name = Trim(text, Span{content.begin, eq});
  return line;
}

template <class C>
Span ValueOf(View<C> text, const Line& entry) {
  Span v = Trim(text, Span{entry.equals + 1, entry.end});
  if (v.size() >= 2) {
    unsigned q = Unit(text[v.begin]);
    if ((q == '"' || q == '\'') && Unit(text[v.end - 1]) == q) v = Span{v.begin + 1, v.end - 1};
  }
  return v;
}

// Where the key stands, or would go. Only the first section of the name
// counts, and in it only the first entry of the key's name.
struct Place {
  bool section_found = false;
  bool entry_found = false;
  Line entry;
  Line last_filled;  // the section's last non-blank line, its header at least
};

template <class C>
Place Locate(View<C> text, std::string_view section, std::string_view key) {
  Place place;
  bool inside = false;
  for (size_t pos = 0; pos < text.size();) {
    Line line = ParseLine(text, pos);
    pos = line.next;
    if (line.kind == Kind::kHeader) {
      if (inside) break;
      if (NameEquals(text, line.name, section)) {
        place.section_found = inside = true;
        place.last_filled = line;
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

template <class C>
std::optional<Span> Find(View<C> text, std::string_view section, std::string_view key) {
  Place place = Locate(text, section, key);
  if (!place.entry_found || !place.entry.has_equals) return std::nullopt;
  return ValueOf(text, place.entry);
}

std::string ToUtf8(std::u16string_view units) {
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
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
std::basic_string<C> LineBreakOf(View<C> text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (Unit(text[i]) == '\n') return Widen<C>("\n");
    if (Unit(text[i]) == '\r') {
      return Widen<C>(i + 1 < text.size() && Unit(text[i + 1]) == '\n' ? "\r\n" : "\r");
    }
  }
  return Widen<C>("\r\n");
}

template <class C>
std::basic_string<C> Edit(View<C> text, std::string_view section, std::string_view key,
                          std::string_view value) {
  Place place = Locate(text, section, key);
  const auto eol = LineBreakOf(text);
  std::basic_string<C> out(text);
  if (place.entry_found) {
    const Line& e = place.entry;
    if (e.has_equals) {
      out.replace(e.equals + 1, e.end - e.equals - 1, Widen<C>(value));
    } else {
      out.insert(e.end, Widen<C>("=") + Widen<C>(value));
    }
  } else if (place.section_found) {
    const Line& last = place.last_filled;
    auto entry = Widen<C>(key) + Widen<C>("=") + Widen<C>(value);
    // A last line without a break ends the file.
    out.insert(last.next, last.has_break ? entry + eol : eol + entry);
  } else {
    std::basic_string<C> tail;
    if (!text.empty() && !IsBreak(text.back())) tail = eol;
    tail += Widen<C>("[") + Widen<C>(section) + Widen<C>("]") + eol;
    tail += Widen<C>(key) + Widen<C>("=") + Widen<C>(value) + eol;
    out += tail;
  }
  return out;
}

}  // namespace

std::optional<std::string> ReadValue(std::string_view file, std::string_view section,
                                     std::string_view key) {
  switch (Detect(file)) {
    case Encoding::kUtf16Le:
    case Encoding::kUtf16Be: {
      std::u16string units = DecodeUtf16(file, Detect(file) == Encoding::kUtf16Be);
      auto span = Find(View<char16_t>(units), section, key);
      if (!span) return std::nullopt;
      return ToUtf8(std::u16string_view(units).substr(span->begin, span->size()));
    }
    case Encoding::kUtf8Bom:
      file.remove_prefix(3);
      [[fallthrough]];
    case Encoding::kBytes: {
      auto span = Find(file, section, key);
      if (!span) return std::nullopt;
      return std::string(file.substr(span->begin, span->size()));
    }
  }
  return std::nullopt;
}

std::string SetValue(std::string_view file, std::string_view section, std::string_view key,
                     std::string_view value) {
  if (ReadValue(file, section, key) == value) return std::string(file);
  switch (Detect(file)) {
    case Encoding::kUtf16Le:
    case Encoding::kUtf16Be: {
      bool big = Detect(file) == Encoding::kUtf16Be;
      std::u16string units = DecodeUtf16(file, big);
      std::string out(file.substr(0, 2));
      EncodeUtf16(Edit(View<char16_t>(units), section, key, value), big, out);
      if (file.size() % 2 == 1) out += file.back();
      return out;
    }
    case Encoding::kUtf8Bom:
      return std::string(file.substr(0, 3)) + Edit(file.substr(3), section, key, value);
    case Encoding::kBytes:
      return Edit(file, section, key, value);
  }
  return std::string(file);
}

}  // namespace ini
