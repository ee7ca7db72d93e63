// The pure pieces of the platform and the lines, as tables: the names of our
// leftovers on both systems, the Windows long path, and how names and
// reasons are shown in lines and in JSON. No file is touched.
#include <gtest/gtest.h>

#include <string>

#include "app/json_text.h"
#include "platform/posix/temp_names.h"
#include "platform/win32/leftover_names.h"
#include "platform/win32/long_path.h"
#include "sweep/text.h"

namespace {

TEST(PureTest, PosixTempNamesRoundTripAndStrangersAreRefused) {
  using platform::posix::ParseTemp;
  using platform::posix::TempInfo;
  std::string made = platform::posix::TempName("userinfo.txt", "4242-7-3", 99, "[OTHERS]\r\nUTF8LISTING=1\r\n");
  TempInfo info;
  ASSERT_TRUE(ParseTemp("userinfo.txt", made, &info)) << made;
  EXPECT_EQ(info.pid, 4242u);
  EXPECT_EQ(info.inode, 99u);
  EXPECT_EQ(info.size, 25u);
  EXPECT_EQ(info.hash, platform::posix::ContentHash("[OTHERS]\r\nUTF8LISTING=1\r\n"));
  struct Case {
    const char* entry;
    bool ours;
  } cases[] = {
      {".userinfo.txt.tmp-1-2-3-4-5-6", true},
      {".userinfo.txt.tmp-1-2-3-4-5", false},                    // a field short
      {".userinfo.txt.tmp-1-2-3-4-5-6-7", false},                // one too many
      {".userinfo.txt.tmp-1-2-3-4-5-6.bak", false},
      {".userinfo.txt.tmp-0-2-3-4-5-6", false},                  // no process 0
      {".userinfo.txt.tmp-1073741824-2-3-4-5-6", false},         // beyond any pid
      {".userinfo.txt.tmp-1-2-3-4-5-18446744073709551616", false},  // overflows
      {".userinfo.txt.tmp-1--3-4-5-6", false},
      {"userinfo.txt.tmp-1-2-3-4-5-6", false},                   // not hidden: not ours
      {".other.txt.tmp-1-2-3-4-5-6", false},
      {".userinfo.txt.kept-1-2-3", false},                       // kept, never removed
  };
  for (const Case& c : cases) EXPECT_EQ(ParseTemp("userinfo.txt", c.entry, &info), c.ours) << c.entry;
}

TEST(PureTest, WindowsLeftoverNamesRoundTripAndStrangersAreRefused) {
  using platform::win32::ParseLeftover;
  std::uint32_t pid = 0;
  bool backup = false;
  std::wstring made = platform::win32::TempSuffix(4242, 17, 3);
  ASSERT_EQ(made.rfind(L".tmp-", 0), 0u);
  ASSERT_TRUE(ParseLeftover(made.substr(5), &pid, &backup));
  EXPECT_EQ(pid, 4242u);
  EXPECT_FALSE(backup);
  struct Case {
    const wchar_t* rest;
    bool ours, backup;
    std::uint32_t pid;
  } cases[] = {
      {L"12-34-56", true, false, 12},
      {L"12-34-56.old", true, true, 12},
      {L"4294967295-1-2", true, false, 4294967295u},
      {L"4294967296-1-2", false, false, 0},  // beyond any process id
      {L"12-34", false, false, 0},
      {L"12-34-56-78", false, false, 0},
      {L"12-34-56.bak", false, false, 0},
      {L"12-x-56", false, false, 0},
      {L"-34-56", false, false, 0},
  };
  for (const Case& c : cases) {
    pid = 0;
    EXPECT_EQ(ParseLeftover(c.rest, &pid, &backup), c.ours);
    if (c.ours) {
      EXPECT_EQ(pid, c.pid);
      EXPECT_EQ(backup, c.backup);
    }
  }
}

TEST(PureTest, LongPathKeepsEveryNameAndResolvesOnlyDots) {
  struct Case {
    const wchar_t* path;
    const wchar_t* cwd;
    const wchar_t* want;
  } cases[] = {
      {L"C:\\Data\\Inboxes\\", L"", L"\\\\?\\C:\\Data\\Inboxes\\"},
      {L"C:\\Data\\Inb.\\", L"", L"\\\\?\\C:\\Data\\Inb.\\"},            // the trailing dot stays
      {L"C:\\Data\\eve \\CON", L"", L"\\\\?\\C:\\Data\\eve \\CON"},      // blank and device name stay
      {L"C:/Data/./x/../Inboxes", L"", L"\\\\?\\C:\\Data\\Inboxes"},
      {L"C:\\..\\..", L"", L"\\\\?\\C:\\"},
      {L"\\\\server\\share\\Inboxes", L"", L"\\\\?\\UNC\\server\\share\\Inboxes"},
      {L"\\\\?\\C:\\as\\is.", L"", L"\\\\?\\C:\\as\\is."},
      {L"Inboxes", L"D:\\srv", L"\\\\?\\D:\\srv\\Inboxes"},
      {L"..\\Inboxes\\", L"D:\\srv\\bin", L"\\\\?\\D:\\srv\\Inboxes\\"},
      {L"\\Inboxes", L"D:\\srv", L"\\\\?\\D:\\Inboxes"},                 // the current drive's root
      {L"\\Inboxes", L"\\\\server\\share\\dir", L"\\\\?\\UNC\\server\\share\\Inboxes"},
      {L"D:", L"D:\\srv", L"\\\\?\\D:\\srv\\"},                          // the drive's current folder
      {L"d:x", L"D:\\srv", L"\\\\?\\D:\\srv\\x"},
      {L"E:x", L"D:\\srv", L"E:x"},                                      // another drive's: as it was
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::win32::LongPath(c.path, c.cwd), c.want) << std::wstring(c.path).size();
  }
}

TEST(PureTest, RelativeToLeavesOutTheFolderOnlyWhereItIsNamed) {
  struct Case {
    const char* message;
    const char* path;
    bool anywhere;
    const char* want;
  } cases[] = {
      {"/srv/in/a: cannot open folder: Permission denied", "/srv/in/a", false, "cannot open folder: Permission denied"},
      {"/srv/in/a/userinfo.txt is read-only", "/srv/in/a/", true, "userinfo.txt is read-only"},
      {"x: kept as /srv/in/a/.k", "/srv/in/a", true, "x: kept as .k"},
      {"x: kept as /srv/in/a/.k", "/srv/in/a", false, "x: kept as /srv/in/a/.k"},  // only at the start
      {"/srv/in/ab/userinfo.txt", "/srv/in/a", true, "/srv/in/ab/userinfo.txt"},    // another folder
      {"/in/Input/userinfo.txt: cannot read: Input/output error", "/in/Input", true,
       "userinfo.txt: cannot read: Input/output error"},  // the system's words stay whole
      {"C:\\in\\a\\userinfo.txt is read-only", "C:\\in\\a", true, "userinfo.txt is read-only"},
  };
  for (const Case& c : cases) EXPECT_EQ(sweep_text::RelativeTo(c.message, c.path, c.anywhere), c.want) << c.message;
}

// The lines and the JSON escape the same characters, each in its own form.
TEST(PureTest, LinesAndJsonEscapeTheSameBreakingCharacters) {
  struct Case {
    const char* text;
    const char* line;  // as a name in a line
    const char* json;
  } cases[] = {
      {"alice", "alice", "\"alice\""},
      {"a\nb", "a\\x0Ab", "\"a\\u000ab\""},
      {"a\x7F", "a\\x7F", "\"a\x7F\""},
      {"a\\b\"", "a\\\\b\"", "\"a\\\\b\\\"\""},
      {"n\xC2\x85l", "n\\u0085l", "\"n\\u0085l\""},              // NEL
      {"\xC2\x9F", "\\u009F", "\"\\u009f\""},
      {"\xC2\xA0", "\xC2\xA0", "\"\xC2\xA0\""},                  // no-break space: not a break
      {"a\xE2\x80\xA8z", "a\\u2028z", "\"a\\u2028z\""},
      {"a\xE2\x80\xA9z", "a\\u2029z", "\"a\\u2029z\""},
      {"\xE2\x80\xAA", "\xE2\x80\xAA", "\"\xE2\x80\xAA\""},
      {"\xC2", "\xC2", "\"\\udcc2\""},                           // a lone lead byte
      {"\xE9t\xE9", "\xE9t\xE9", "\"\\udce9t\\udce9\""},         // Latin-1, not UTF-8
      {"\xE4\xBD\xA0", "\xE4\xBD\xA0", "\"\xE4\xBD\xA0\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sweep_text::Escaped(c.text, true), c.line) << c.text;
    EXPECT_EQ(JsonString(c.text), c.json) << c.text;
  }
  EXPECT_EQ(sweep_text::Escaped("C:\\in", false), "C:\\in") << "a path's backslashes stay";
}

}  // namespace
