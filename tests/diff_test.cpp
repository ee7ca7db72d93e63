// The diff --diff prints: exact text for the shapes of change the sweep
// makes (a value replaced, a key or a section added, a file without a final
// break, an empty file, UTF-16).
#include "app/diff.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DiffTest, EachShapeOfChange) {
  struct Case {
    const char* what;
    std::string before, after, diff;
  } cases[] = {
      {"unchanged", "[OTHERS]\r\nUTF8LISTING=1\r\n", "[OTHERS]\r\nUTF8LISTING=1\r\n", ""},
      {"value replaced, context cut at three lines",
       "a=1\nb=2\nc=3\nd=4\n[OTHERS]\nUTF8LISTING=0\ne=5\nf=6\ng=7\nh=8\n",
       "a=1\nb=2\nc=3\nd=4\n[OTHERS]\nUTF8LISTING=1\ne=5\nf=6\ng=7\nh=8\n",
       "@@ -3,7 +3,7 @@\n c=3\n d=4\n [OTHERS]\n-UTF8LISTING=0\n+UTF8LISTING=1\n e=5\n f=6\n g=7\n"},
      {"key added after the last line, no final break", "[OTHERS]\nA=1", "[OTHERS]\nA=1\nUTF8LISTING=1",
       "@@ -1,2 +1,3 @@\n [OTHERS]\n-A=1\n\\ No newline at end of file\n+A=1\n+UTF8LISTING=1\n"
       "\\ No newline at end of file\n"},
      {"section added to an empty file", "", "[OTHERS]\r\nUTF8LISTING=1\r\n",
       "@@ -0,0 +1,2 @@\n+[OTHERS]\n+UTF8LISTING=1\n"},
      {"CR line breaks, a control character shown", "[OTHERS]\rK=\x01\rUTF8LISTING=0\r",
       "[OTHERS]\rK=\x01\rUTF8LISTING=1\r", "@@ -1,3 +1,3 @@\n [OTHERS]\n K=\\x01\n-UTF8LISTING=0\n+UTF8LISTING=1\n"},
      {"UTF-16 as text", std::string("\xFF\xFE[\0O\0]\0\n\0", 10),
       std::string("\xFF\xFE[\0O\0]\0\n\0" "1\0\n\0", 14), "@@ -1 +1,2 @@\n [O]\n+1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string expected = c.diff.empty() ? "" : "--- a/userinfo.txt\n+++ a/userinfo.txt\n" + c.diff;
    EXPECT_EQ(UnifiedDiff("a/userinfo.txt", c.before, c.after), expected);
  }
}

}  // namespace
