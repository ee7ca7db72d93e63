#include "ini/reverse.h"

#include <algorithm>
#include <optional>

#include "ini/text.h"

namespace ini {
namespace {

using namespace text;
using Outcome = Reversal::Outcome;
using Edit = Change::Kind;

// A record that no edit of ours could have made: never acted on.
constexpr char kNotOurs[] = "the recorded edit is not one the sweep makes";

// The reversal in the text's own units. A refusal without a reason means the
// place no longer shows the edit; the caller says how it reads now.
template <class C>
struct Undone {
  Outcome outcome = Outcome::kRefused;
  std::basic_string<C> text;
  std::string reason;
  // kReversed: `gone` units at `at` gave way to `put` units.
  size_t at = 0, gone = 0, put = 0;
};

template <class C>
size_t LeadingBreaks(const std::basic_string<C>& s) {
  size_t n = 0;
  while (n < s.size() && IsBreak(Unit(s[n]))) ++n;
  return n;
}

// A line break as the engine writes one.
template <class C>
bool IsEol(const std::basic_string<C>& s) {
  return s == Widen<C>("\r\n") || s == Widen<C>("\n") || s == Widen<C>("\r");
}

template <class C>
Undone<C> ReverseIn(const Text<C>& t, Edit kind, const std::basic_string<C>& removed,
                    const std::basic_string<C>& inserted, std::string_view section, std::string_view key,
                    std::string_view value) {
  using S = std::basic_string<C>;
  const std::basic_string_view<C> s = t.s;
  auto holds = [&](size_t pos, const S& what) { return pos <= s.size() && s.substr(pos, what.size()) == what; };
  auto splice = [&](size_t pos, size_t n, const S& with) {
    S out(s);
    out.replace(pos, n, with);
    return Undone<C>{Outcome::kReversed, std::move(out), {}, pos, n, with.size()};
  };
  // Where a splice ends a line: at the end of the text or before a break.
  auto ends_line = [&](size_t pos) { return pos == t.size() || IsBreak(t[pos]); };
  const Undone<C> nothing{Outcome::kNothingToUndo, {}, {}};
  const Undone<C> changed{};
  const Undone<C> not_ours{Outcome::kRefused, {}, kNotOurs};
  const S entry = Widen<C>(key) + Widen<C>("=") + Widen<C>(value);
  const Place place = Locate(t, section, key);

  switch (kind) {
    case Edit::kValueReplaced: {
      if (inserted != Widen<C>(value)) return not_ours;
      if (!place.entry_found || !place.entry.has_equals) return changed;
      const Line& e = place.entry;
      Span v = CutAtNul(t, Span{e.equals + 1, e.content.end});
      S now(s.substr(v.begin, v.size()));
      if (now == inserted) return splice(v.begin, v.size(), removed);
      if (now == removed) return nothing;
      return changed;
    }
    case Edit::kValueAdded: {
      // [a blank behind a lone lead byte] '=' value, at the end of the entry.
      size_t lead = inserted.size() >= value.size() + 1 ? inserted.size() - value.size() - 1 : 0;
      if (!removed.empty() || lead > 1 || inserted.substr(lead) != Widen<C>("=") + Widen<C>(value) ||
          (lead == 1 && inserted[0] != C(' '))) {
        return not_ours;
      }
      if (!place.entry_found) return changed;
      const Line& e = place.entry;
      if (!e.has_equals) return nothing;
      Span v = CutAtNul(t, Span{e.equals + 1, e.content.end});
      size_t begin = e.equals - std::min(e.equals, lead);
      if (v.end == begin + inserted.size() && holds(begin, inserted)) return splice(begin, inserted.size(), {});
      return changed;
    }
    case Edit::kLineInserted: {
      // The entry and its break, or a break and the entry at the end.
      size_t lead = LeadingBreaks(inserted);
      S core = inserted.substr(lead);
      bool shaped = lead == 0 ? core.starts_with(entry) && IsEol(core.substr(entry.size())) : core == entry;
      if (!removed.empty() || !shaped) return not_ours;
      if (!place.entry_found) return nothing;
      size_t begin = place.entry.begin;
      if (begin >= lead && holds(begin - lead, inserted) && (lead == 0 || ends_line(begin - lead + inserted.size()))) {
        return splice(begin - lead, inserted.size(), {});
      }
      return changed;
    }
    case Edit::kSectionAppended: {
      // [a break] "[SECTION]" break entry break.
      size_t lead = LeadingBreaks(inserted);
      S core = inserted.substr(lead);
      S header = Widen<C>("[") + Widen<C>(section) + Widen<C>("]");
      S eol;
      for (const char* e : {"\r\n", "\n", "\r"}) {
        if (core == header + Widen<C>(e) + entry + Widen<C>(e)) eol = Widen<C>(e);
      }
      if (!removed.empty() || eol.empty()) return not_ours;
      if (!place.section_found) return nothing;
      if (!place.entry_found) return changed;
      size_t begin = place.header.begin;
      if (begin >= lead && holds(begin - lead, inserted)) {
        size_t end = begin - lead + inserted.size();
        bool alone = true;
        for (size_t pos = end; pos < t.size() && alone;) {
          Line line = ParseLine(t, pos);
          pos = line.next;
          if (line.kind == Kind::kHeader) break;
          alone = line.kind == Kind::kBlank;
        }
        // The break before the section joins what the server put after it
        // to the line before, so it stays when anything follows.
        if (alone) return end == t.size() ? splice(begin - lead, inserted.size(), {}) : splice(begin, core.size(), {});
      }
      // The server keeps keys of its own in the section: only our line goes.
      S line = entry + eol;
      if (holds(place.entry.begin, line)) return splice(place.entry.begin, line.size(), {});
      return changed;
    }
    case Edit::kNone:
    case Edit::kWholeFile:
      break;
  }
  return not_ours;
}

Change::Form FormOf(std::string_view file, bool* readable) {
  *readable = true;
  switch (Detect(file)) {
    case Encoding::kUtf8Bom:
      return Change::Form::kUtf8Marked;
    case Encoding::kUtf16Le:
      return Change::Form::kUtf16Le;
    case Encoding::kUtf16Be:
      *readable = false;
      break;
    case Encoding::kBytes:
      break;
  }
  return Change::Form::kBytes;
}

const char* FormName(Change::Form form) {
  switch (form) {
    case Change::Form::kUtf8Marked:
      return "UTF-8 with a byte-order mark";
    case Change::Form::kUtf16Le:
      return "UTF-16 little-endian";
    case Change::Form::kBytes:
      break;
  }
  return "plain bytes";
}

// Little-endian byte pairs as 16-bit units; nullopt for an odd count.
std::optional<std::u16string> Units(std::string_view bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::u16string units(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i + 1]) << 8 |
                                     static_cast<unsigned char>(bytes[2 * i]));
  }
  return units;
}

// Whether `pos` of byte text `s` starts a character (or ends the text)
// rather than being the second byte of a double-byte one, pairing as the
// reader pairs (see Bytes).
bool StartsCharacter(std::string_view s, unsigned codepage, size_t pos) {
  for (size_t i = 0; i < pos; ++i) {
    if (IsLeadByte(codepage, static_cast<unsigned char>(s[i])) && i + 1 < s.size() && s[i + 1] != 0) {
      if (++i == pos) return false;
    }
  }
  return true;
}

// Why the place no longer shows the edit, as the key reads now.
std::string Changed(std::string_view file, std::string_view section, std::string_view key, std::string_view value,
                    unsigned codepage) {
  std::optional<std::string> now = ReadValueAs(Reading::kTested, file, section, key, codepage);
  std::string name(key);
  if (!now) return name + " is no longer in section " + std::string(section);
  if (*now != value) return name + " reads '" + *now + "' now, not the '" + std::string(value) + "' the sweep wrote";
  return "the line the sweep wrote for " + name + " changed since";
}

}  // namespace

Reversal Reverse(std::string_view file, const Change& change, std::string_view section, std::string_view key,
                 std::string_view value, unsigned codepage) {
  auto refused = [](std::string why) { return Reversal{Outcome::kRefused, {}, std::move(why)}; };
  bool readable = false;
  Change::Form form = FormOf(file, &readable);
  if (!readable) return refused("the file is UTF-16 big-endian now, not " + std::string(FormName(change.form)));
  if (form != change.form) {
    return refused("the file is " + std::string(FormName(form)) + " now, not " + FormName(change.form) +
                   " as when the sweep edited it");
  }
  if (change.kind == Edit::kWholeFile) {
    if (file == change.inserted) return {Outcome::kReversed, change.removed, {}};
    if (file == change.removed) return {Outcome::kNothingToUndo, {}, {}};
    return refused("the file changed since the sweep, and an edit of a UTF-8 marked file in more than one place "
                   "is undone only on the file as the sweep left it");
  }

  Reversal r;
  if (form == Change::Form::kUtf16Le) {
    auto removed = Units(change.removed), inserted = Units(change.inserted);
    if (!removed || !inserted || change.offset % 2 != 0) return refused(kNotOurs);
    std::u16string units = DecodeUtf16(file, false);
    Undone<char16_t> u = ReverseIn(Text<char16_t>{units, {}, false}, change.kind, *removed, *inserted, section, key, value);
    r.outcome = u.outcome;
    r.reason = std::move(u.reason);
    if (u.outcome == Outcome::kReversed) {
      r.file = file.substr(0, 2);
      EncodeUtf16(u.text, false, r.file);
      // An odd last byte is no unit; it stays.
      if (file.size() % 2 == 1) r.file += file.back();
    }
  } else {
    Layout layout = LayoutOf(Reading::kTested, file, codepage);
    Text<char> now = Bytes(file.substr(layout.skip), layout.codepage);
    Undone<char> u = ReverseIn(now, change.kind, change.removed, change.inserted, section, key, value);
    r.outcome = u.outcome;
    r.reason = std::move(u.reason);
    if (u.outcome == Outcome::kReversed) {
      // In a double-byte code page the bytes after the splice, the
      // server's, must start a character as they do now: a lead byte put
      // back would otherwise take the first of them and change how the rest
      // reads.
      if (!StartsCharacter(now.s, layout.codepage, u.at + u.gone) ||
          !StartsCharacter(u.text, layout.codepage, u.at + u.put)) {
        return refused("undoing the edit would change how other keys in the file read");
      }
      r.file = std::string(file.substr(0, layout.skip)) + u.text;
    }
  }
  if (r.outcome == Outcome::kRefused && r.reason.empty()) r.reason = Changed(file, section, key, value, codepage);
  return r;
}

}  // namespace ini
