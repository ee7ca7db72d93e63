// Reading and editing one value of an INI text, as bytes in and bytes out.
//
// The files belong to a Windows program that reads them through the
// private-profile functions, so reading follows their rules rather than any
// INI dialect of our own: a value we report as 1 must be a value that program
// reads as 1. Nothing here does I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ini {

// The value of `key` in the first section named `section`, read as the
// Windows private-profile functions read it: blanks trimmed, one pair of
// matching quotes removed, names matched case-insensitively (ASCII only).
// nullopt when the section or key is missing, or the first entry of that name
// has no '=' (the reader then falls back to its default).
// A file with a UTF-16 byte-order mark is read as UTF-16 and the value comes
// back as UTF-8; any other file is opaque bytes, a UTF-8 mark skipped.
std::optional<std::string> ReadValue(std::string_view file, std::string_view section,
                                     std::string_view key);

// `file` with `key` in `section` set to `value`, every other byte kept: the
// first entry of that name gets the new value, or a new entry goes after the
// section's last non-blank line, or a new section goes at the end. Inserted
// line breaks follow the file's first one (CRLF when it has none); UTF-16 files
// are edited in their own byte order. Returns `file` unchanged when it
// already reads `value`. `section`, `key` and `value` must be ASCII.
std::string SetValue(std::string_view file, std::string_view section, std::string_view key,
                     std::string_view value);

}  // namespace ini
