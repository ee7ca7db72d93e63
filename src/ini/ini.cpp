#include "ini/ini.h"

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ini/text.h"

namespace ini {
namespace {

using namespace text;

// Every splice lands between two characters, and what it inserts is ASCII, so
// no double-byte character is split and the text after it pairs as before.
enum class Where { kInPlace, kNewSectionAtEnd };

// One splice of the text: `removed` units at `at` gave way to `inserted`.
template <class C>
struct Splice {
  Change::Kind kind = Change::Kind::kNone;
  size_t at = 0, removed = 0;
  std::basic_string<C> inserted;
};

template <class C>
std::basic_string<C> Edit(const Text<C>& text, std::string_view section, std::string_view key,
                          std::string_view value, Where where, Splice<C>* splice) {
  Place place = where == Where::kInPlace ? Locate(text, section, key) : Place{};
  const auto eol = LineBreakOf(text);
  // A lone lead byte at the end takes the first byte of whatever follows it.
  const auto first_eol = text.lone_lead_at_end ? eol + eol : eol;
  Splice<C> s;
  if (place.entry_found) {
    const Line& e = place.entry;
    if (e.has_equals) {
      // Up to a NUL, so that what lies beyond it stays.
      Span old = CutAtNul(text, Span{e.equals + 1, e.content.end});
      s = {Change::Kind::kValueReplaced, old.begin, old.size(), Widen<C>(value)};
    } else {
      // At the end, behind a lone lead byte, a blank for it to take.
      bool behind_lead = e.content.end == text.size() && text.lone_lead_at_end;
      s = {Change::Kind::kValueAdded, e.content.end, 0, Widen<C>(behind_lead ? " =" : "=") + Widen<C>(value)};
    }
  } else if (place.section_found) {
    const Line& last = place.last_filled;
    auto entry = Widen<C>(key) + Widen<C>("=") + Widen<C>(value);
    // A last line without a break ends the file.
    s = {Change::Kind::kLineInserted, last.next, 0, last.has_break ? entry + eol : first_eol + entry};
  } else {
    std::basic_string<C> tail;
    if (text.size() > 0 && !IsBreak(text[text.size() - 1])) tail = first_eol;
    tail += Widen<C>("[") + Widen<C>(section) + Widen<C>("]") + eol;
    tail += Widen<C>(key) + Widen<C>("=") + Widen<C>(value) + eol;
    s = {Change::Kind::kSectionAppended, text.size(), 0, std::move(tail)};
  }
  std::basic_string<C> out(text.s);
  out.replace(s.at, s.removed, s.inserted);
  if (splice) *splice = std::move(s);
  return out;
}

Change::Form FormOf(Encoding e) {
  switch (e) {
    case Encoding::kUtf8Bom:
      return Change::Form::kUtf8Marked;
    case Encoding::kUtf16Le:
    case Encoding::kUtf16Be:
      return Change::Form::kUtf16Le;
    case Encoding::kBytes:
      break;
  }
  return Change::Form::kBytes;
}

// With `change`, also what the edit did, in the file's bytes.
std::string EditAs(Reading reading, std::string_view file, std::string_view section, std::string_view key,
                   std::string_view value, unsigned codepage, Where where = Where::kInPlace,
                   Change* change = nullptr) {
  Layout layout = LayoutOf(reading, file, codepage);
  if (layout.encoding == Encoding::kUtf16Le || layout.encoding == Encoding::kUtf16Be) {
    bool big = layout.encoding == Encoding::kUtf16Be;
    std::u16string units = DecodeUtf16(file, big);
    std::string out(file.substr(0, 2));
    Splice<char16_t> s;
    EncodeUtf16(Edit(Text<char16_t>{units, {}, false}, section, key, value, where, &s), big, out);
    if (file.size() % 2 == 1) out += file.back();
    if (change) {
      change->kind = s.kind;
      change->form = FormOf(layout.encoding);
      change->offset = 2 + 2 * s.at;
      change->removed = std::string(file.substr(change->offset, 2 * s.removed));
      change->inserted.clear();
      EncodeUtf16(s.inserted, big, change->inserted);
    }
    return out;
  }
  Splice<char> s;
  std::string out = std::string(file.substr(0, layout.skip)) +
                    Edit(Bytes(file.substr(layout.skip), layout.codepage), section, key, value, where, &s);
  if (change) {
    change->kind = s.kind;
    change->form = FormOf(layout.encoding);
    change->offset = layout.skip + s.at;
    change->removed = std::string(file.substr(change->offset, s.removed));
    change->inserted = std::move(s.inserted);
  }
  return out;
}

}  // namespace

// Lead bytes of the double-byte code pages, as their tables define them.
bool IsLeadByte(unsigned codepage, unsigned char b) {
  switch (codepage) {
    case 932:
      return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
    case 936:
    case 949:
    case 950:
      return b >= 0x81 && b <= 0xFE;
    case 1361:
      return (b >= 0x84 && b <= 0xD3) || (b >= 0xD8 && b <= 0xDE) || (b >= 0xE0 && b <= 0xF9);
  }
  return false;
}

bool IsKnownCodePage(unsigned codepage) {
  return IsDoubleByte(codepage) || codepage == 874 || (codepage >= 1250 && codepage <= 1258) || codepage == 65001;
}

std::optional<std::string> ReadValueAs(Reading reading, std::string_view file, std::string_view section,
                                       std::string_view key, unsigned codepage) {
  Layout layout = LayoutOf(reading, file, codepage);
  if (layout.encoding == Encoding::kUtf16Le || layout.encoding == Encoding::kUtf16Be) {
    std::u16string units = DecodeUtf16(file, layout.encoding == Encoding::kUtf16Be);
    auto span = Find(Text<char16_t>{units, {}, false}, section, key);
    if (!span) return std::nullopt;
    return ToUtf8(std::u16string_view(units).substr(span->begin, span->size()));
  }
  file.remove_prefix(layout.skip);
  auto span = Find(Bytes(file, layout.codepage), section, key);
  if (!span) return std::nullopt;
  return std::string(file.substr(span->begin, span->size()));
}

std::optional<std::string> ReadValue(std::string_view file, std::string_view section, std::string_view key,
                                     unsigned codepage) {
  auto tested = ReadValueAs(Reading::kTested, file, section, key, codepage);
  if (Detect(file) != Encoding::kUtf8Bom && Detect(file) != Encoding::kUtf16Be) return tested;
  if (ReadValueAs(Reading::kReported, file, section, key, codepage) != tested) return std::nullopt;
  return tested;
}

Edited SetValueWithChange(std::string_view file, std::string_view section, std::string_view key,
                          std::string_view value, unsigned codepage) {
  if (ReadValue(file, section, key, codepage) == value) return {std::string(file), {}};
  if (Detect(file) == Encoding::kUtf16Be) {
    throw EditRefused("a UTF-16 big-endian file, which Windows does not read as text");
  }
  Change change;
  std::vector<std::string> candidates = {EditAs(Reading::kTested, file, section, key, value, codepage,
                                                Where::kInPlace, &change)};
  if (Detect(file) == Encoding::kUtf8Bom) {
    // A header right after the mark is seen once it starts a line of its
    // own; a lead byte closing the mark may take the first break.
    const std::string mark(file.substr(0, 3));
    const std::string eol = LineBreakOf(Bytes(file.substr(3), 0));
    for (const std::string& breaks : {eol, eol + eol}) {
      candidates.push_back(
          EditAs(Reading::kTested, mark + breaks + std::string(file.substr(3)), section, key, value, codepage));
    }
    // A header or key the mark's reading hides or places elsewhere: the
    // edit that reading wants, alone or after the other one's; a section of
    // its own at the end first.
    for (Where where : {Where::kNewSectionAtEnd, Where::kInPlace}) {
      candidates.push_back(EditAs(Reading::kReported, file, section, key, value, codepage, where));
      candidates.push_back(EditAs(Reading::kReported, candidates.front(), section, key, value, codepage, where));
    }
    // The mark's reading may place an edit where the other one sees another
    // section or key: only an edit that leaves every other key as it was
    // with the mark skipped will do.
    auto others = [&](std::string_view f) {
      Keys keys = KeysOf(Bytes(f.substr(3), 0));
      std::string target = std::string(section) + '\0' + std::string(key);
      for (char& c : target) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      keys.erase(target);
      return keys;
    };
    const Keys before = others(file);
    for (size_t i = 0; i < candidates.size(); ++i) {
      const std::string& edited = candidates[i];
      if (ReadValue(edited, section, key, codepage) != value || others(edited) != before) continue;
      // The others may splice in more than one place: the whole file, then.
      if (i > 0) change = {Change::Kind::kWholeFile, change.form, 0, std::string(file), edited};
      return {edited, std::move(change)};
    }
    throw EditRefused("no edit of this UTF-8 marked file reads the same with the mark skipped and taken as text");
  }
  if (ReadValue(candidates.front(), section, key, codepage) == value) return {candidates.front(), std::move(change)};
  throw EditRefused("no edit of ours reads the new value back");
}

std::string SetValue(std::string_view file, std::string_view section, std::string_view key, std::string_view value,
                     unsigned codepage) {
  return SetValueWithChange(file, section, key, value, codepage).file;
}

}  // namespace ini
