// A settings file's change as a reader wants to see it before it happens.
#pragma once

#include <string>
#include <string_view>

// The file's bytes as text for reading: a UTF-16 little-endian file (the
// only UTF-16 the sweep edits) as UTF-8, any other as it is.
std::string TextOf(std::string_view bytes);

// A unified diff, three lines of context, of `before` and `after` under the
// headers `--- name` and `+++ name`; empty when they are equal. Lines break at
// CRLF, LF or CR as the server's reader breaks them, and are shown as the
// lines of the run are (control characters as \xNN), so that a diff is for
// reading, not for patch(1).
std::string UnifiedDiff(std::string_view name, std::string_view before, std::string_view after);
