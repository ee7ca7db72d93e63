// How names and reasons are shown in the result lines: pure functions over
// bytes, tested as tables.
#pragma once

#include <string>
#include <string_view>

#include "strings/line_breaks.h"

namespace sweep_text {

inline bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// `message` with the folder `path` left out where it names the folder or
// something in it: at its start, and with `anywhere` also where a later word
// begins with it. A line already names the folder.
inline std::string RelativeTo(std::string_view message, std::string_view path, bool anywhere) {
  while (!path.empty() && IsSeparator(path.back())) path.remove_suffix(1);
  std::string relative;
  size_t i = 0;
  while (i < message.size()) {
    bool word_start = i == 0 || (anywhere && (message[i - 1] == ' ' || message[i - 1] == '\''));
    if (word_start && message.substr(i).starts_with(path)) {
      size_t after = i + path.size();
      while (after < message.size() && IsSeparator(message[after])) ++after;
      if (i == 0 && message.substr(after).starts_with(": ")) {
        i = after + 2;  // the folder itself
        continue;
      }
      if (after > i + path.size() && after < message.size()) {
        i = after;  // something inside it
        continue;
      }
    }
    relative += message[i++];
  }
  return relative;
}

// `text` with ASCII controls as \xNN, C1 controls and the line and paragraph
// separators as \uNNNN and, with `backslash`, a backslash as \\: one line
// stays one line.
inline std::string Escaped(std::string_view text, bool backslash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string shown;
  shown.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    auto u = static_cast<unsigned char>(c);
    if (backslash && c == '\\') {
      shown += "\\\\";
    } else if (u < 0x20 || u == 0x7F) {
      shown += "\\x";
      shown += kHex[u >> 4];
      shown += kHex[u & 0xF];
    } else if (unsigned code = LineBreakingCharacterAt(text, i)) {
      shown += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) shown += kHex[(code >> shift) & 0xF];
      i += Utf8Length(code) - 1;
    } else {
      shown += c;
    }
  }
  return shown;
}

}  // namespace sweep_text
