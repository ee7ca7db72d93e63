// Reading and editing one value of an INI text, as bytes in and bytes out.
//
// The files belong to a Windows program that reads them through the
// private-profile functions, so reading follows their rules rather than any
// INI dialect of our own: a value we report as 1 must be a value that program
// reads as 1. Nothing here does I/O.
//
// `codepage` is the system code page the functions read with: in a
// double-byte code page (932, 936, 949, 950, 1361) a lead byte and the byte
// after it are one character, so a trail byte is never '[', ']', '=' or a
// line break. Any other value, 0 included, reads byte by byte.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ini {

// Whether `b` starts a double-byte character in `codepage`, by our own table.
bool IsLeadByte(unsigned codepage, unsigned char b);

// Whether `codepage` is one a Windows server may read its files in and that
// this code reads right: the double-byte ones of our table, and the
// single-byte ANSI ones and UTF-8 (65001), which read byte by byte.
bool IsKnownCodePage(unsigned codepage);

// The code pages IsKnownCodePage accepts, for a message.
inline constexpr char kKnownCodePages[] = "874, 932, 936, 949, 950, 1250 to 1258, 1361, 65001";

// The two readings known to part, on the first bytes of a file only.
//   kTested:   as the functions read under Wine, where this code is checked:
//              a UTF-8 mark is skipped and the rest read as UTF-8, UTF-16 is
//              read in either byte order.
//   kReported: as public reports say Windows 10 reads: a UTF-8 mark is text
//              of the first line (so a header there is not one), and a UTF-16
//              big-endian file is not read as text.
// Everything else is read the same way by both.
enum class Reading { kTested, kReported };

// The value of `key` in the first section named `section` under one reading:
// blanks trimmed, one pair of matching quotes removed, names matched
// case-insensitively (ASCII only); a section name, key or value ends at its
// first NUL, the line does not. nullopt when the section or key is missing,
// or the first entry of that name has no '=' (the reader then falls back to
// its default). Values from UTF-16 files come back as UTF-8; others are the
// file's own bytes.
std::optional<std::string> ReadValueAs(Reading reading, std::string_view file, std::string_view section,
                                       std::string_view key, unsigned codepage);

// The value both readings give; nullopt when they part or either has none.
std::optional<std::string> ReadValue(std::string_view file, std::string_view section, std::string_view key,
                                     unsigned codepage = 0);

// Thrown by SetValue when no edit of ours reads the value under both readings.
class EditRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `file` with `key` in `section` set to `value` under both readings, every
// other byte kept: the first entry of that name gets the new value, or a new
// entry goes after the section's last non-blank line, or a new section goes at
// the end. Inserted line breaks follow the file's first one (CRLF when it has
// none); UTF-16 files are edited in their own byte order. A UTF-8 marked file
// may also get a line break after the mark (so that a header on the first
// line is seen), a section of its own at the end, or the edit the reading
// with the mark as text wants, provided every other key reads as before with
// the mark skipped. Returns `file` unchanged when it already reads `value`.
// Throws EditRefused, with the reason, when no such edit exists: always for a
// UTF-16 big-endian file, at times for a marked one in a double-byte code page.
// `section`, `key` and `value` must be ASCII.
std::string SetValue(std::string_view file, std::string_view section, std::string_view key, std::string_view value,
                     unsigned codepage = 0);

// What SetValue did to a file, in the file's own bytes: at `offset` of the
// file as it was, `removed` gave way to `inserted`. Enough to undo exactly
// that edit later (see reverse.h).
struct Change {
  enum class Kind {
    kNone,             // the file already read the value: nothing changed
    kValueReplaced,    // the old value's bytes after '=' (up to a NUL) replaced
    kValueAdded,       // '=' and the value added to an entry that had no '='
    kLineInserted,     // a new entry line after the section's last non-blank
                       // line (behind a line break when that line had none)
    kSectionAppended,  // a new section holding only the entry, at the end
    kWholeFile,        // a UTF-8 marked file spliced in more than one place:
                       // `removed` and `inserted` are the whole file
  };
  // The file's form when it was edited; the edit is in its units.
  enum class Form { kBytes, kUtf8Marked, kUtf16Le };

  Kind kind = Kind::kNone;
  Form form = Form::kBytes;
  size_t offset = 0;
  std::string removed;
  std::string inserted;
  bool operator==(const Change&) const = default;
};

struct Edited {
  std::string file;  // what SetValue returns
  Change change;     // kind kNone when `file` is the input
};

// SetValue, and what it did. Throws as SetValue does.
Edited SetValueWithChange(std::string_view file, std::string_view section, std::string_view key,
                          std::string_view value, unsigned codepage = 0);

}  // namespace ini
