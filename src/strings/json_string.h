// Bytes as a JSON string, for --json and for the journal: a pure function,
// tested as a table (pure_pieces_test).
#pragma once

#include <string>
#include <string_view>

#include "strings/line_breaks.h"

// `bytes` as a JSON string. Valid UTF-8 is kept as it is; a byte that is
// not part of valid UTF-8 becomes \udcXX (XX the byte), the form Python's
// surrogateescape reads back into the same byte, so that a name is exact.
// Escaped as \uXXXX besides: the ASCII controls and DEL, and the characters
// readers of lines may break a line at (the C1 controls, U+2028, U+2029),
// so that one JSON object stays one line to every reader.
inline std::string JsonString(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string json = "\"";
  auto escape = [&](unsigned code) {
    json += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) json += kHex[(code >> shift) & 0xF];
  };
  size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      if (b == '"' || b == '\\') {
        json += '\\';
        json += static_cast<char>(b);
      } else if (b < 0x20 || b == 0x7F) {
        escape(b);
      } else {
        json += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    // The length of a well-formed sequence starting here, or 0.
    size_t length = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    if (length != 0 && i + length <= bytes.size()) {
      auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[i + k]); };
      unsigned low = 0x80, high = 0xBF;  // the second byte's range
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;  // no surrogates
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
      bool ok = at(1) >= low && at(1) <= high;
      for (size_t k = 2; ok && k < length; ++k) ok = at(k) >= 0x80 && at(k) <= 0xBF;
      if (ok) {
        if (unsigned code = LineBreakingCharacterAt(bytes, i)) {
          escape(code);
        } else {
          json.append(bytes.substr(i, length));
        }
        i += length;
        continue;
      }
    }
    escape(0xDC00 + b);
    ++i;
  }
  return json + "\"";
}
