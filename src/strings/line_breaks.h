// The characters, besides ASCII controls, that readers of lines and text
// boxes may break a line at: the C1 controls (NEL among them) and the line
// and paragraph separators. One detection for every place that escapes them,
// so that a line and its JSON form never disagree.
#pragma once

#include <cstddef>
#include <string_view>

// The code point of such a character when its UTF-8 form starts at
// `text[i]` (U+0080 to U+009F, U+2028 or U+2029), else 0. Its form is 2 bytes
// long below U+0100, else 3.
inline unsigned LineBreakingCharacterAt(std::string_view text, size_t i) {
  auto at = [&](size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
  if (at(0) == 0xC2 && at(1) >= 0x80 && at(1) <= 0x9F) return at(1);
  if (at(0) == 0xE2 && at(1) == 0x80 && (at(2) == 0xA8 || at(2) == 0xA9)) return 0x2000 + at(2) - 0x80;
  return 0;
}

inline size_t Utf8Length(unsigned code) { return code < 0x100 ? 2 : 3; }
