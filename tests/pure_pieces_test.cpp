// The pure pieces of the platform and the lines, as tables: the names of our
// leftovers on both systems, the Windows long path, and how names and
// reasons are shown in lines and in JSON. No file is touched.
#include <gtest/gtest.h>

#include <string>

#include "platform/in_place_range.h"
#include "platform/posix/temp_names.h"
#include "platform/win32/leftover_names.h"
#include "platform/win32/long_path.h"
#include "strings/json_string.h"
#include "sweep/text.h"

namespace {

TEST(PureTest, PosixTempNamesRoundTripAndStrangersAreRefused) {
  using platform::posix::ParseTemp;
  using platform::posix::TempInfo;
  std::string made =
      platform::posix::TempName("userinfo.txt", "4242-1234-5678-3", 99, "[OTHERS]\r\nUTF8LISTING=1\r\n");
  TempInfo info;
  ASSERT_TRUE(ParseTemp("userinfo.txt", made, &info)) << made;
  EXPECT_EQ(info.run.pid, 4242u);
  EXPECT_EQ(info.run.start, 1234u);
  EXPECT_EQ(info.run.boot, 5678u);
  EXPECT_TRUE(info.run_known);
  EXPECT_EQ(info.inode, 99u);
  EXPECT_EQ(info.size, 25u);
  EXPECT_EQ(info.hash, platform::posix::ContentHash("[OTHERS]\r\nUTF8LISTING=1\r\n"));
  struct Case {
    const char* entry;
    bool ours;
  } cases[] = {
      {".userinfo.txt.tmp-1-2-3-4-5-6-7", true},
      {".userinfo.txt.tmp-1-2-3-4-5-6", true},                    // an earlier version's: the PID only
      {".userinfo.txt.tmp-1-2-3-4-5", false},                     // a field short
      {".userinfo.txt.tmp-1-2-3-4-5-6-7-8", false},               // one too many
      {".userinfo.txt.tmp-1-2-3-4-5-6.bak", false},
      {".userinfo.txt.tmp-0-2-3-4-5-6", false},                   // no process 0
      {".userinfo.txt.tmp-1073741824-2-3-4-5-6", false},          // beyond any pid
      {".userinfo.txt.tmp-1-2-3-4-5-18446744073709551616", false},  // overflows
      {".userinfo.txt.tmp-1--3-4-5-6", false},
      {"userinfo.txt.tmp-1-2-3-4-5-6", false},                    // not hidden: not ours
      {".other.txt.tmp-1-2-3-4-5-6", false},
      {".userinfo.txt.kept-1-2-3", false},                        // kept, never removed
  };
  for (const Case& c : cases) EXPECT_EQ(ParseTemp("userinfo.txt", c.entry, &info), c.ours) << c.entry;
}

// The old and the new name of a leftover tell which run made it.
TEST(PureTest, PosixEarlierVersionsNamesAreReadWithThePidOnly) {
  platform::posix::TempInfo info;
  ASSERT_TRUE(platform::posix::ParseTemp("userinfo.txt", ".userinfo.txt.tmp-77-9-1-12-47-99", &info));
  EXPECT_FALSE(info.run_known);
  EXPECT_EQ(info.run.pid, 77u);
  EXPECT_EQ(info.inode, 12u);
  EXPECT_EQ(info.size, 47u);
  EXPECT_EQ(info.hash, 99u);
}

// An edit goes into the file itself only when bytes of the same length
// change within one 512-byte sector.
TEST(PureTest, PosixInPlaceOnlyForTheSameLengthWithinOneSector) {
  std::string far(1024, 'x');
  struct Case {
    std::string before, after;
    bool in_place;
    size_t first, end;
  } cases[] = {
      {"A=0\r\n", "A=1\r\n", true, 2, 3},
      {"A=00\r\n", "A=11\r\n", true, 2, 4},
      {"A=0\r\n", "A=10\r\n", false, 0, 0},                       // longer
      {"A=1\r\n", "A=1\r\n", false, 0, 0},                        // nothing to write
      {far, std::string(1023, 'x') + "y", true, 1023, 1024},
      {far, "y" + std::string(1022, 'x') + "y", false, 0, 0},     // two sectors
      {std::string(511, 'x') + "ab", std::string(511, 'x') + "cd", false, 0, 0},  // across a sector's end
  };
  for (const Case& c : cases) {
    size_t first = 0, end = 0;
    EXPECT_EQ(platform::InPlaceRange(c.before, c.after, &first, &end), c.in_place) << c.after;
    if (c.in_place) {
      EXPECT_EQ(first, c.first);
      EXPECT_EQ(end, c.end);
    }
  }
}

TEST(PureTest, WindowsLeftoverNamesRoundTripAndStrangersAreRefused) {
  using platform::win32::LeftoverName;
  using platform::win32::ParseLeftover;
  const std::wstring run = platform::win32::RunPart(4242, 133000000000000000ull, 3);
  LeftoverName n;
  std::wstring temp = platform::win32::TempSuffix(run, 77, "edit");
  ASSERT_EQ(temp.rfind(L".tmp-", 0), 0u);
  ASSERT_TRUE(ParseLeftover(temp.substr(5), &n));
  EXPECT_EQ(n.pid, 4242u);
  EXPECT_EQ(n.start, 133000000000000000ull);
  EXPECT_EQ(n.id, 77u);
  EXPECT_TRUE(n.recorded);
  EXPECT_FALSE(n.backup);
  std::wstring second = platform::win32::SecondNameSuffix(run, 77, "read");
  ASSERT_TRUE(ParseLeftover(second.substr(5), &n));
  EXPECT_TRUE(n.backup && n.recorded);
  EXPECT_EQ(n.id, 77u);
  EXPECT_EQ(n.hash, platform::win32::ContentHash("read"));
  struct Case {
    const wchar_t* rest;
    bool ours, backup, recorded;
    std::uint32_t pid;
  } cases[] = {
      {L"12-34-56", true, false, false, 12},                      // an earlier version's temporary file
      {L"12-34-56.old", true, true, false, 12},                   // and its backup
      {L"4294967295-1-2", true, false, false, 4294967295u},
      {L"4294967296-1-2", false, false, false, 0},                // beyond any process id
      {L"12-34", false, false, false, 0},
      {L"12-34-56-78", false, false, false, 0},
      {L"12-34-56-78-9", false, false, false, 0},
      {L"12-34-56-78-9-10", true, false, true, 12},
      {L"12-34-56-78-9.old", true, true, true, 12},
      {L"12-34-56-78-9-10.old", false, false, false, 0},
      {L"12-34-56.bak", false, false, false, 0},
      {L"12-x-56", false, false, false, 0},
      {L"-34-56", false, false, false, 0},
  };
  for (const Case& c : cases) {
    n = LeftoverName{};
    EXPECT_EQ(ParseLeftover(c.rest, &n), c.ours) << std::wstring(c.rest).size();
    if (c.ours) {
      EXPECT_EQ(n.pid, c.pid);
      EXPECT_EQ(n.backup, c.backup);
      EXPECT_EQ(n.recorded, c.recorded);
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
      {L"C:\\Data\\Inb.\\", L"", L"\\\\?\\C:\\Data\\Inb.\\"},     // the trailing dot stays
      {L"C:\\Data\\eve \\CON", L"", L"\\\\?\\C:\\Data\\eve \\CON"},      // blank and device name stay
      {L"C:/Data/./x/../Inboxes", L"", L"\\\\?\\C:\\Data\\Inboxes"},
      {L"C:\\..\\..", L"", L"\\\\?\\C:\\"},
      {L"\\\\server\\share\\Inboxes", L"", L"\\\\?\\UNC\\server\\share\\Inboxes"},
      {L"\\\\?\\C:\\as\\is.", L"", L"\\\\?\\C:\\as\\is."},
      {L"Inboxes", L"D:\\srv", L"\\\\?\\D:\\srv\\Inboxes"},
      {L"..\\Inboxes\\", L"D:\\srv\\bin", L"\\\\?\\D:\\srv\\Inboxes\\"},
      {L"\\Inboxes", L"D:\\srv", L"\\\\?\\D:\\Inboxes"},          // the current drive's root
      {L"\\Inboxes", L"\\\\server\\share\\dir", L"\\\\?\\UNC\\server\\share\\Inboxes"},
      {L"D:", L"D:\\srv", L"\\\\?\\D:\\srv\\"},                   // the drive's current folder
      {L"d:x", L"D:\\srv", L"\\\\?\\D:\\srv\\x"},
      {L"E:x", L"D:\\srv", L"E:x"},                               // another drive's: as it was
      {L"E:x", L"E:\\other", L"\\\\?\\E:\\other\\x"},             // with that drive's current folder
      {L"\\\\.\\C:\\Data\\Inb.\\", L"", L"\\\\?\\C:\\Data\\Inb.\\"},           // the device form, made verbatim
      {L"\\\\.\\C:\\Data\\x\\..\\eve.", L"", L"\\\\?\\C:\\Data\\eve."},
      {L"\\\\.\\UNC\\server\\share\\ann ", L"", L"\\\\?\\UNC\\server\\share\\ann "},
      {L"\\\\.\\Volume{1}\\Inb\\..\\CON", L"", L"\\\\?\\Volume{1}\\CON"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::win32::LongPath(c.path, c.cwd), c.want) << std::wstring(c.path).size();
  }
}

// The folder of a journal's path, as its checks go up from it.
TEST(PureTest, FolderOfALongPathKeepsOnlyARootsSeparator) {
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"\\\\?\\C:\\Admin\\run.journal", L"\\\\?\\C:\\Admin"},
      {L"\\\\?\\C:\\run.journal", L"\\\\?\\C:\\"},
      {L"\\\\?\\C:\\", L"\\\\?\\C:\\"},
      {L"\\\\?\\UNC\\server\\share\\run.journal", L"\\\\?\\UNC\\server\\share\\"},
      {L"\\\\?\\UNC\\server\\share\\a\\run.journal", L"\\\\?\\UNC\\server\\share\\a"},
      {L"\\\\?\\UNC\\server\\share", L"\\\\?\\UNC\\server\\share"},
      {L"\\\\?\\Volume{1}\\run.journal", L"\\\\?\\Volume{1}\\"},
  };
  for (const auto& [path, folder] : cases) {
    EXPECT_EQ(platform::win32::FolderOfLongPath(path), folder) << std::wstring(path).size();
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
      {"a\x7F", "a\\x7F", "\"a\\u007f\""},                        // DEL: a control, not a break
      {"a\\b\"", "a\\\\b\"", "\"a\\\\b\\\"\""},
      {"n\xC2\x85l", "n\\u0085l", "\"n\\u0085l\""},               // NEL
      {"\xC2\x9F", "\\u009F", "\"\\u009f\""},
      {"\xC2\xA0", "\xC2\xA0", "\"\xC2\xA0\""},                   // no-break space: not a break
      {"a\xE2\x80\xA8z", "a\\u2028z", "\"a\\u2028z\""},
      {"a\xE2\x80\xA9z", "a\\u2029z", "\"a\\u2029z\""},
      {"\xE2\x80\xAA", "\xE2\x80\xAA", "\"\xE2\x80\xAA\""},
      {"\xC2", "\xC2", "\"\\udcc2\""},                            // a lone lead byte
      {"\xE9t\xE9", "\xE9t\xE9", "\"\\udce9t\\udce9\""},          // Latin-1, not UTF-8
      {"\xE4\xBD\xA0", "\xE4\xBD\xA0", "\"\xE4\xBD\xA0\""},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // four bytes
      {"\xC0\xAF", "\xC0\xAF", "\"\\udcc0\\udcaf\""},             // overlong
      {"\xED\xA0\x80", "\xED\xA0\x80", "\"\\udced\\udca0\\udc80\""},           // a surrogate
      {"\xF4\x90\x80\x80", "\xF4\x90\x80\x80", "\"\\udcf4\\udc90\\udc80\\udc80\""},  // above U+10FFFF
      {"\xE4\xBD", "\xE4\xBD", "\"\\udce4\\udcbd\""},             // cut off
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sweep_text::Escaped(c.text, true), c.line) << c.text;
    EXPECT_EQ(JsonString(c.text), c.json) << c.text;
  }
  EXPECT_EQ(sweep_text::Escaped("C:\\in", false), "C:\\in") << "a path's backslashes stay";
}

}  // namespace
