/*
 * Turns two versions of a file into a one-hunk unified diff for reading. UnifiedDiff decodes both
 * with TextOf, splits them into lines, sets aside the common lines at both ends and prints the
 * rest as removed, then added lines. The lines are views into the decoded strings, so those
 * strings must outlive them.
 */
#include "app/diff.h"

#include <algorithm>
#include <vector>

#include "sweep/sweep.h"

namespace {

struct Line {
  std::string_view text;  // without its break
  bool broken;            // a break follows it
};

std::vector<Line> LinesOf(std::string_view s) {
  std::vector<Line> lines;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\n' && s[i] != '\r') continue;
    lines.push_back({s.substr(start, i - start), true});
    // Skips the LF of a CRLF pair, so "a\r\nb" gives two lines, not an empty third between them.
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
    start = i + 1;
  }
  // Text that ends in a break adds no empty last line, and empty text gives no lines.
  if (start < s.size()) lines.push_back({s.substr(start), false});
  return lines;
}

// Comparing the break too makes a gained or lost final newline show as a change.
bool operator==(const Line& a, const Line& b) { return a.text == b.text && a.broken == b.broken; }

// "start,count" of a hunk's side; an empty side starts at the line before it.
std::string Range(size_t first, size_t count) {
  // Range(4, 3) gives "5,3", Range(4, 1) gives "5" and Range(0, 0) gives "0,0".
  return std::to_string(count == 0 ? first : first + 1) + (count == 1 ? "" : "," + std::to_string(count));
}

void Put(std::string& out, char mark, const Line& line) {
  out += mark;
  out += DisplayText(line.text);
  out += '\n';
  if (!line.broken) out += "\\ No newline at end of file\n";
}

}  // namespace

std::string TextOf(std::string_view bytes) {
  if (bytes.size() < 2 || bytes[0] != '\xFF' || bytes[1] != '\xFE') return std::string(bytes);
  std::string text;
  auto unit = [&](size_t i) {
    return static_cast<unsigned>(static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8);
  };
  // Stops before an odd last byte, which is dropped because unit reads two.
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
    unsigned c = unit(i);
    if (c >= 0xD800 && c <= 0xDBFF && i + 3 < bytes.size() && unit(i + 2) >= 0xDC00 && unit(i + 2) <= 0xDFFF) {
      // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
      i += 2;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;  // a lone surrogate
    }
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else if (c < 0x800) {
      text += static_cast<char>(0xC0 | c >> 6);
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      text += static_cast<char>(0xE0 | c >> 12);
      text += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      text += static_cast<char>(0xF0 | c >> 18);
      text += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      text += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return text;
}

std::string UnifiedDiff(std::string_view name, std::string_view before, std::string_view after) {
  if (before == after) return {};
  std::string old_text = TextOf(before), new_text = TextOf(after);
  std::vector<Line> a = LinesOf(old_text), b = LinesOf(new_text);
  // The sweep changes one span of a file: what lies between the common
  // start and the common end is the whole change.
  size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  size_t tail = 0;
  // Leaving out the head lines keeps a line from counting at both ends: from "x\n" to "x\nx\n",
  // head is 1 and tail stays 0, so one added line is shown.
  while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) {
    ++tail;
  }
  constexpr size_t kContext = 3;
  // The sizes are unsigned, so min stops the subtraction at zero: head 2 starts at 0, head 10 at
  // 7.
  size_t from = head - std::min(head, kContext);
  size_t after_a = std::min(a.size(), a.size() - tail + kContext);
  size_t after_b = std::min(b.size(), b.size() - tail + kContext);
  std::string shown = DisplayText(name);
  std::string out = "--- " + shown + "\n+++ " + shown + "\n@@ -" + Range(from, after_a - from) + " +" +
                    Range(from, after_b - from) + " @@\n";
  for (size_t i = from; i < head; ++i) Put(out, ' ', a[i]);
  for (size_t i = head; i < a.size() - tail; ++i) Put(out, '-', a[i]);
  for (size_t i = head; i < b.size() - tail; ++i) Put(out, '+', b[i]);
  for (size_t i = a.size() - tail; i < after_a; ++i) Put(out, ' ', a[i]);
  return out;
}
