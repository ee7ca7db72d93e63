// Undoing one edit of SetValue on the file as it stands later: the server
// may have rewritten any other byte since, and keeps what it wrote. Bytes in
// and out, no I/O.
#pragma once

#include <string>
#include <string_view>

#include "ini/ini.h"

namespace ini {

struct Reversal {
  enum class Outcome {
    kReversed,       // `file` is the file with just that edit undone
    kNothingToUndo,  // the place reads as before the edit: already undone
    kRefused,        // the place no longer shows the edit; `reason` says why
  };
  Outcome outcome = Outcome::kRefused;
  std::string file;
  std::string reason;
};

// `file` with `change` (made by SetValueWithChange with the same section,
// key, value and code page) undone, where the key, found as the engine finds
// it, still shows exactly the bytes the edit put there:
//   kValueReplaced, kValueAdded: the old value's bytes (or the entry without
//     '=') back;
//   kLineInserted: the line removed (with the break put before it);
//   kSectionAppended: the section removed while it holds only our entry,
//     else only our entry's line;
//   kWholeFile: the old file back, only when nothing in it changed since.
// Every other byte stays as it is in `file`. Refused, with the reason, when
// the key now reads another value, is gone (for a key the edit found), the
// bytes around it changed, the file changed form, or undoing would change
// how another key reads. The place reading as before the edit (the old value
// there; no such key for an inserted one) is kNothingToUndo, so undoing twice
// changes nothing the second time.
Reversal Reverse(std::string_view file, const Change& change, std::string_view section, std::string_view key,
                 std::string_view value, unsigned codepage = 0);

}  // namespace ini
