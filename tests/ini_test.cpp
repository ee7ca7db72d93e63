/*
 * Checks how a value is read from ini text and how it is set there, on byte strings held in
 * memory. Read and Edit fix the section, the key and the wanted value, so a table row needs just
 * file bytes, a code page and the result. Each row of the two tables runs as a test of its own. An
 * edit row passes through both helpers: the text is edited, compared whole, read back and edited
 * again. Separate tests cover marked and UTF-16 files, a refused encoding, neighbouring keys, very
 * large input and broken UTF-16.
 */
#include "ini/ini.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>

namespace {

using namespace std::string_literals;

// Test names from the case descriptions, so that a failure says which case.
template <class Case>
std::string CaseName(const testing::TestParamInfo<Case>& info) {
  std::string name;
  // GoogleTest refuses parameter names with blanks or punctuation, so those become underscores.
  // The cast is needed because isalnum is undefined for a negative char.
  for (char c : std::string(info.param.what)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  // The index keeps names unique, as GoogleTest requires, even where two descriptions turn into
  // the same text: "no final break", ninth in its table, becomes no_final_break_8.
  return name + "_" + std::to_string(info.index);
}

// Gives a value only where both readings of the file agree on it. nullopt means that no value was
// found, which differs from the empty string of a key with nothing behind its equals sign.
std::optional<std::string> Read(const std::string& file, unsigned codepage = 0) {
  return ini::ReadValue(file, "OTHERS", "UTF8LISTING", codepage);
}

// Returns the whole edited text and leaves its argument alone, so a test can compare the two.
std::string Edit(const std::string& file, unsigned codepage = 0) {
  return ini::SetValue(file, "OTHERS", "UTF8LISTING", "1", codepage);
}

struct ReadCase {
  const char* what;
  // May hold NUL bytes: such rows use the s suffix, since a plain literal would end at its first
  // NUL.
  std::string file;
  std::optional<std::string> value;
  // 0 reads byte by byte. Under a double-byte page such as 950 a lead byte takes the next byte
  // with it, NUL excepted, so that byte no longer counts as a bracket or a line break.
  unsigned codepage = 0;
};

class ReadTest : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadTest, ReadsAsWindowsReads) {
  EXPECT_EQ(Read(GetParam().file, GetParam().codepage), GetParam().value) << GetParam().what;
}

// Some rows pin the order of steps: trim the line's end, cut at the first NUL, then take off one
// pair of equal quotes. So 1, blank, NUL keeps its blank, because the NUL shields it from the
// trim. A header name runs to the line's last bracket: in the row with \xB3] in a comment that is
// the final bracket when read byte by byte, but under 950 \xB3 takes it as a trail byte and the
// name ends at OTHERS. Literals are split, or write NUL as \000, where a following digit would
// otherwise join the escape.
const ReadCase kReadCases[] = {
    {"plain", "[OTHERS]\r\nUTF8LISTING=1\r\n", "1"},
    {"zero", "[OTHERS]\r\nUTF8LISTING=0\r\n", "0"},
    {"empty file", "", std::nullopt},
    {"missing key", "[OTHERS]\r\nOTHER=1\r\n", std::nullopt},
    {"missing section", "[MAIN]\r\nUTF8LISTING=1\r\n", std::nullopt},
    {"above the first header belongs to no section", "UTF8LISTING=1\r\n[OTHERS]\r\n", std::nullopt},
    {"LF endings", "[OTHERS]\nUTF8LISTING=1\n", "1"},
    {"CR endings", "[OTHERS]\rUTF8LISTING=1\r", "1"},
    {"no final break", "[OTHERS]\r\nUTF8LISTING=1", "1"},
    {"case of names", "[others]\r\nutf8listing=1\r\n", "1"},
    {"blanks trimmed", "  [ OTHERS ]  \r\n \t\v\f\x1A UTF8LISTING \t= \t1 \x1A\r\n", "1"},
    {"no other byte trimmed", "[OTHERS]\r\nUTF8LISTING=\xA0" "1\r\n", "\xA0" "1"},
    {"comment after header", "[OTHERS] ; x\r\nUTF8LISTING=1\r\n", "1"},
    {"double close is part of name", "[OTHERS]]\r\nUTF8LISTING=1\r\n", std::nullopt},
    {"double open is part of name", "[[OTHERS]]\r\nUTF8LISTING=1\r\n", std::nullopt},
    {"equals in header", "[OTHERS=1]\r\nUTF8LISTING=1\r\n", std::nullopt},
    {"rest of header line ignored", "[OTHERS]UTF8LISTING=1\r\n", std::nullopt},
    {"open without close is an entry", "[OTHERS]\r\n[MAIN\r\nUTF8LISTING=1\r\n", "1"},
    {"empty header name", "[]\r\nUTF8LISTING=1\r\n[OTHERS]\r\n", std::nullopt},
    {"comment line", "[OTHERS]\r\n;UTF8LISTING=0\r\nUTF8LISTING=1\r\n", "1"},
    {"indented comment", "[OTHERS]\r\n  ;UTF8LISTING=0\r\nUTF8LISTING=1\r\n", "1"},
    {"hash starts nothing", "[OTHERS]\r\n#UTF8LISTING=0\r\nUTF8LISTING=1\r\n", "1"},
    {"first section counts", "[OTHERS]\r\nA=1\r\n[OTHERS]\r\nUTF8LISTING=1\r\n", std::nullopt},
    {"first entry counts", "[OTHERS]\r\nUTF8LISTING=0\r\nUTF8LISTING=1\r\n", "0"},
    {"bare entry hides a later one", "[OTHERS]\r\nUTF8LISTING\r\nUTF8LISTING=1\r\n", std::nullopt},
    {"empty value", "[OTHERS]\r\nUTF8LISTING=\r\n", ""},
    {"double quotes", "[OTHERS]\r\nUTF8LISTING=\"1\"\r\n", "1"},
    {"single quotes", "[OTHERS]\r\nUTF8LISTING='1'\r\n", "1"},
    {"quotes after trim", "[OTHERS]\r\nUTF8LISTING=  \"1\"  \r\n", "1"},
    {"blanks inside quotes kept", "[OTHERS]\r\nUTF8LISTING=\" 1 \"\r\n", " 1 "},
    {"one pair only", "[OTHERS]\r\nUTF8LISTING=\"\"1\"\"\r\n", "\"1\""},
    {"unequal quotes kept", "[OTHERS]\r\nUTF8LISTING=\"1'\r\n", "\"1'"},
    {"no inline comment", "[OTHERS]\r\nUTF8LISTING=1;x\r\n", "1;x"},
    {"no inline hash comment", "[OTHERS]\r\nUTF8LISTING=1 #x\r\n", "1 #x"},
    {"NUL ends the value", "[OTHERS]\r\nUTF8LISTING=1\0junk\r\n"s, "1"},
    {"NUL at line start wipes it", "[OTHERS]\r\n\0UTF8LISTING=0\r\nUTF8LISTING=1\r\n"s, "1"},
    {"NUL ends a header name", "[OTHERS\0]\r\nUTF8LISTING=1\r\n"s, "1"},
    {"header name runs to the line's last bracket", "[OTHERS]\0]\r\nUTF8LISTING=1\r\n"s, std::nullopt},
    {"empty header behind a NUL ends the section", "[OTHERS]\r\n[\0]\r\nUTF8LISTING=1\r\n"s, std::nullopt},
    {"value trimmed at the line's end, then cut", "[OTHERS]\r\nUTF8LISTING=1 \0\r\n"s, "1 "},
    {"quotes come off after the cut", "[OTHERS]\r\nUTF8LISTING=\"1\0\"\r\n"s, "\"1"},
    {"equals found past a NUL", "[OTHERS]\r\nUTF8LISTING\0=1\r\n"s, "1"},
    {"key trimmed, then cut", "[OTHERS]\r\nUTF8LISTING \0=1\r\n"s, std::nullopt},
    {"UTF-16LE", "\xFF\xFE[\0O\0T\0H\0E\0R\0S\0]\0\r\0\n\0U\0T\0F\0008\0L\0I\0S\0T\0I\0N\0G\0=\0001\0"s, "1"},
    {"Big5 bytes pass through", "[OTHERS]\r\n\xA4\xA4=1\r\nUTF8LISTING=1\r\n", "1"},
    // Double-byte code pages: a trail byte is no bracket and no line break.
    {"trail byte in a comment is no bracket", "[OTHERS] ;\xB3]\r\nUTF8LISTING=1\r\n", "1", 950},
    {"byte by byte it is", "[OTHERS] ;\xB3]\r\nUTF8LISTING=1\r\n", std::nullopt, 0},
    {"trail byte closing a header", "[OTHERS]\xB3]\r\nUTF8LISTING=1\r\n", "1", 950},
    {"no double bytes in code page 1252", "[OTHERS]\xB3]\r\nUTF8LISTING=1\r\n", std::nullopt, 1252},
    {"lead bytes of code page 932", "[OTHERS]\xA4]\r\nUTF8LISTING=1\r\n", std::nullopt, 932},
    {"lead byte before LF hides the next line", "[MAIN]\nA=\xA4\n[OTHERS]\nUTF8LISTING=1\n", std::nullopt, 950},
    {"lead byte before CR takes the CR only", "[MAIN]\r\nA=\xA4\r\n[OTHERS]\r\nUTF8LISTING=1\r\n", "1", 950},
    {"lead byte takes no NUL", "[OTHERS]\r\nUTF8LISTING=1\xA4\0\xA4\r\n"s, "1\xA4", 950},
};

// The prefix and the generated name form the full test name, such as
// Cases/ReadTest.ReadsAsWindowsReads/plain_0, which a filter can pick out.
INSTANTIATE_TEST_SUITE_P(Cases, ReadTest, testing::ValuesIn(kReadCases), CaseName<ReadCase>);

// A UTF-8 mark and UTF-16 big-endian: the value under each reading, and the
// one both give (which alone may make a PASS).
TEST(ReadingsTest, MarksAreReadBothWays) {
  using ini::Reading;
  const struct {
    const char* what;
    std::string file;
    // nullopt in the third column means that the two readings differ. In the first row one reading
    // skips the mark and finds the header, while the other sees the mark's bytes in front of the
    // bracket and finds no section, so the combined result is no value.
    std::optional<std::string> tested, reported, both;
    unsigned codepage = 0;
  } cases[] = {
      {"header after the mark", "\xEF\xBB\xBF[OTHERS]\r\nUTF8LISTING=1\r\n", "1", std::nullopt, std::nullopt},
      {"header on line 2", "\xEF\xBB\xBF\r\n[OTHERS]\r\nUTF8LISTING=1\r\n", "1", "1", "1"},
      {"mark read as UTF-8 or as Big5", "\xEF\xBB\xBF[MAIN]\nA=\xA4\n[OTHERS]\nUTF8LISTING=1\n", "1", std::nullopt,
       std::nullopt, 950},
      {"UTF-16BE", "\xFE\xFF\0[\0O\0T\0H\0E\0R\0S\0]\0\n\0U\0T\0F\0008\0L\0I\0S\0T\0I\0N\0G\0=\0001"s, "1",
       std::nullopt, std::nullopt},
      {"UTF-16LE alike", "\xFF\xFE[\0O\0T\0H\0E\0R\0S\0]\0\n\0U\0T\0F\0008\0L\0I\0S\0T\0I\0N\0G\0=\0001\0"s, "1", "1",
       "1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ini::ReadValueAs(Reading::kTested, c.file, "OTHERS", "UTF8LISTING", c.codepage), c.tested) << c.what;
    EXPECT_EQ(ini::ReadValueAs(Reading::kReported, c.file, "OTHERS", "UTF8LISTING", c.codepage), c.reported)
        << c.what;
    // Read names no reading, so this ties the plain call to the agreement of the two checked
    // above.
    EXPECT_EQ(Read(c.file, c.codepage), c.both) << c.what;
  }
}

struct EditCase {
  const char* what;
  std::string before;
  // The complete expected file, not just the changed line, so a stray change to any other byte
  // fails the row.
  std::string after;
  unsigned codepage = 0;
};

class EditTest : public testing::TestWithParam<EditCase> {};

TEST_P(EditTest, ChangesOnlyTheValue) {
  const EditCase& c = GetParam();
  std::string edited = Edit(c.before, c.codepage);
  EXPECT_EQ(edited, c.after) << c.what;
  // Since this value must hold under both readings, a marked file whose header shows under just
  // one of them cannot pass here, even with a 1 already in it.
  EXPECT_EQ(Read(edited, c.codepage), "1") << c.what;
  // An edit that inserted its line or section without finding it again would grow the file at each
  // run; this catches it.
  EXPECT_EQ(Edit(edited, c.codepage), edited) << c.what << ": a second edit must change nothing";
}

// Inserted lines copy the file's own breaks, with CRLF where it has none. Double-byte rows show
// why an insertion can need more: after \xEF\xBB\xBF under 950, \xBF leads and takes the first LF,
// so a second LF is needed to end the line. A bare key that ends in a lone lead byte gets a blank
// before =1, or the equals sign would be taken as the trail byte. In the row where \xA4 swallows a
// break, the value reaches to the end of the next line, so the single 1 replaces both lines.
const EditCase kEditCases[] = {
    {"already right: identical bytes", "[A]\r\nX=1\r\n[OTHERS]\r\nUTF8LISTING=1\r\nY=2\r\n",
     "[A]\r\nX=1\r\n[OTHERS]\r\nUTF8LISTING=1\r\nY=2\r\n"},
    {"quoted one is already right", "[OTHERS]\r\nUTF8LISTING=\"1\"\r\n", "[OTHERS]\r\nUTF8LISTING=\"1\"\r\n"},
    {"value replaced, spelling kept", "[A]\r\nX=0\r\n[others]\r\n utf8Listing = 0 \r\nY=2\r\n",
     "[A]\r\nX=0\r\n[others]\r\n utf8Listing =1 \r\nY=2\r\n"},
    {"empty value", "[OTHERS]\nUTF8LISTING=\n", "[OTHERS]\nUTF8LISTING=1\n"},
    {"word value", "[OTHERS]\nUTF8LISTING=yes\n", "[OTHERS]\nUTF8LISTING=1\n"},
    {"longer number", "[OTHERS]\nUTF8LISTING=10\n", "[OTHERS]\nUTF8LISTING=1\n"},
    {"bare entry gains =1", "[OTHERS]\r\nUTF8LISTING\r\nUTF8LISTING=1\r\n",
     "[OTHERS]\r\nUTF8LISTING=1\r\nUTF8LISTING=1\r\n"},
    {"first of two entries", "[OTHERS]\nUTF8LISTING=0\nUTF8LISTING=0\n", "[OTHERS]\nUTF8LISTING=1\nUTF8LISTING=0\n"},
    {"first of two sections", "[OTHERS]\nA=1\n[B]\n[OTHERS]\nUTF8LISTING=1\n",
     "[OTHERS]\nA=1\nUTF8LISTING=1\n[B]\n[OTHERS]\nUTF8LISTING=1\n"},
    {"key after last non-blank line", "[OTHERS]\r\nA=1\r\n\r\n\r\n[B]\r\nC=3\r\n",
     "[OTHERS]\r\nA=1\r\nUTF8LISTING=1\r\n\r\n\r\n[B]\r\nC=3\r\n"},
    {"key after a header alone", "[OTHERS]\n[B]\n", "[OTHERS]\nUTF8LISTING=1\n[B]\n"},
    {"key at end without final break", "[OTHERS]\nA=1", "[OTHERS]\nA=1\nUTF8LISTING=1"},
    {"section added at end", "[A]\r\nX=1\r\n", "[A]\r\nX=1\r\n[OTHERS]\r\nUTF8LISTING=1\r\n"},
    {"section added after a break", "[A]\nX=1", "[A]\nX=1\n[OTHERS]\nUTF8LISTING=1\n"},
    {"CR file keeps CR", "[A]\rX=1\r", "[A]\rX=1\r[OTHERS]\rUTF8LISTING=1\r"},
    {"empty file gets CRLF", "", "[OTHERS]\r\nUTF8LISTING=1\r\n"},
    {"file without breaks gets CRLF", "X=1", "X=1\r\n[OTHERS]\r\nUTF8LISTING=1\r\n"},
    {"near-miss headers are other sections", "[OTHERS]]\n[[OTHERS]]\n",
     "[OTHERS]]\n[[OTHERS]]\n[OTHERS]\nUTF8LISTING=1\n"},
    {"key lost on header line", "[OTHERS]UTF8LISTING=1\n", "[OTHERS]UTF8LISTING=1\nUTF8LISTING=1\n"},
    {"NUL junk after value kept", "[OTHERS]\nUTF8LISTING=0\0junk\n"s, "[OTHERS]\nUTF8LISTING=1\0junk\n"s},
    {"key after a last line with NUL junk", "[OTHERS]\r\nA\0junk"s, "[OTHERS]\r\nA\0junk\r\nUTF8LISTING=1"s},
    {"NUL junk after bare key", "[OTHERS]\nUTF8LISTING\0junk\n"s, "[OTHERS]\nUTF8LISTING\0junk=1\n"s},
    {"value behind a NUL in the key", "[OTHERS]\nUTF8LISTING\0=0\n"s, "[OTHERS]\nUTF8LISTING\0=1\n"s},
    {"value cut at a NUL", "[OTHERS]\r\nUTF8LISTING=1 \0\r\n"s, "[OTHERS]\r\nUTF8LISTING=1\0\r\n"s},
    {"header name cut at a NUL", "[OTHERS\0]\r\nUTF8LISTING=0\r\n"s, "[OTHERS\0]\r\nUTF8LISTING=1\r\n"s},
    {"UTF-8 mark stays", "\xEF\xBB\xBF[MAIN]\nUTF8LISTING=0\n", "\xEF\xBB\xBF[MAIN]\nUTF8LISTING=0\n[OTHERS]\nUTF8LISTING=1\n"},
    {"a break after the mark shows the header on line 1", "\xEF\xBB\xBF[OTHERS]\nUTF8LISTING=0\n",
     "\xEF\xBB\xBF\n[OTHERS]\nUTF8LISTING=1\n"},
    {"already 1 with the mark skipped", "\xEF\xBB\xBF[OTHERS]\r\nUTF8LISTING=1\r\n",
     "\xEF\xBB\xBF\r\n[OTHERS]\r\nUTF8LISTING=1\r\n"},
    {"two breaks where the mark's last byte leads in Big5", "\xEF\xBB\xBF[OTHERS]\nUTF8LISTING=0\n",
     "\xEF\xBB\xBF\n\n[OTHERS]\nUTF8LISTING=1\n", 950},
    {"a section of its own where Big5 hides the header", "\xEF\xBB\xBF[MAIN]\nA=\xA4\n[OTHERS]\nUTF8LISTING=0\n",
     "\xEF\xBB\xBF[MAIN]\nA=\xA4\n[OTHERS]\nUTF8LISTING=1\n[OTHERS]\nUTF8LISTING=1\n", 950},
    {"trail byte in a comment", "[OTHERS] ;\xB3]\r\nUTF8LISTING=0\r\n", "[OTHERS] ;\xB3]\r\nUTF8LISTING=1\r\n", 950},
    {"header hidden by a lead byte", "[MAIN]\nA=\xA4\n[OTHERS]\nUTF8LISTING=1\n",
     "[MAIN]\nA=\xA4\n[OTHERS]\nUTF8LISTING=1\n[OTHERS]\nUTF8LISTING=1\n", 950},
    {"value swallowing a break is replaced whole", "[OTHERS]\nUTF8LISTING=0\xA4\nUTF8LISTING=1\n",
     "[OTHERS]\nUTF8LISTING=1\n", 950},
    {"lone lead byte at the end takes a break of its own", "[OTHERS]\nA=\xA4", "[OTHERS]\nA=\xA4\n\nUTF8LISTING=1", 950},
    {"bare key behind a NUL and a lone lead byte", "[OTHERS]\r\nUTF8LISTING\0\xA4"s,
     "[OTHERS]\r\nUTF8LISTING\0\xA4 =1"s, 950},
    {"new section after a lone lead byte", "[MAIN]\r\nA=\xA4", "[MAIN]\r\nA=\xA4\r\n\r\n[OTHERS]\r\nUTF8LISTING=1\r\n",
     950},
    {"Big5 bytes kept", "[\xA8\xE4\xA5\xA6]\r\n\xA6\x57=\xA4\xA4\r\n",
     "[\xA8\xE4\xA5\xA6]\r\n\xA6\x57=\xA4\xA4\r\n[OTHERS]\r\nUTF8LISTING=1\r\n"},
    {"UTF-16LE edited in UTF-16LE", "\xFF\xFE[\0O\0T\0H\0E\0R\0S\0]\0\r\0\n\0X\0=\0002\0\r\0\n\0"s,
     "\xFF\xFE[\0O\0T\0H\0E\0R\0S\0]\0\r\0\n\0X\0=\0002\0\r\0\n\0U\0T\0F\0008\0L\0I\0S\0T\0I\0N\0G\0=\0001\0\r\0\n\0"s},
    {"UTF-16 odd last byte kept", "\xFF\xFE\x41\0\x7A"s,
     "\xFF\xFE\x41\0\r\0\n\0[\0O\0T\0H\0E\0R\0S\0]\0\r\0\n\0U\0T\0F\0008\0L\0I\0S\0T\0I\0N\0G\0=\0001\0\r\0\n\0\x7A"s},
};

// Under the prefix these run as Cases/EditTest, apart from the plain EditTest tests below. Those
// use another fixture class, and GoogleTest fails a suite that mixes fixture classes.
INSTANTIATE_TEST_SUITE_P(Cases, EditTest, testing::ValuesIn(kEditCases), CaseName<EditCase>);

// Windows is reported not to read UTF-16 big-endian as text, and no edit of
// ours can change that without rewriting the whole file.
TEST(EditTest, RefusesUtf16BigEndian) {
  // The first file holds 0 and the second already holds 1: the refusal rests on the encoding, not
  // on whether a change would be needed.
  for (std::string file : {"\xFE\xFF\0[\0O\0T\0H\0E\0R\0S\0]\0\n\0U\0T\0F\0008\0L\0I\0S\0T\0I\0N\0G\0=\0000"s,
                           "\xFE\xFF\0[\0O\0T\0H\0E\0R\0S\0]\0\n\0U\0T\0F\0008\0L\0I\0S\0T\0I\0N\0G\0=\0001"s}) {
    // Caught by hand rather than with EXPECT_THROW, because the message is compared too. An
    // exception of another type passes this handler and fails the test.
    try {
      Edit(file);
      ADD_FAILURE() << "no refusal";
    } catch (const ini::EditRefused& e) {
      EXPECT_STREQ(e.what(), "a UTF-16 big-endian file, which Windows does not read as text");
    }
  }
}

TEST(EditTest, KeepsEveryOtherSectionAndKey) {
  // The edited key sits between A and B, so damage to either neighbouring line would show. The
  // last line has no break, and NAME holds bytes that are not UTF-8.
  const std::string before =
      "; settings\r\n[MAIN]\r\nNAME=\xA4\xA4\r\nQUOTA = \"5\"\r\n[OTHERS]\r\nA=1\r\nUTF8LISTING=0\r\nB=2\r\n[LAST]\r\nZ=9";
  const std::string after = Edit(before);
  // The first pair alone names its type; the braced ones after it take that type from the list.
  for (auto [section, key] : {std::pair{"MAIN", "NAME"}, {"MAIN", "QUOTA"}, {"OTHERS", "A"},
                              {"OTHERS", "B"}, {"LAST", "Z"}}) {
    // The expected value is read from the unedited text, so quoting and trimming apply alike to
    // both sides.
    EXPECT_EQ(ini::ReadValue(after, section, key), ini::ReadValue(before, section, key)) << key;
  }
}

}  // namespace

namespace {

TEST(BadInputTest, LongLinesAndManySections) {
  // 10 << 20 is 10,485,760 bytes, all on one line.
  const std::string long_value(10 << 20, 'v');
  // The long line stands before the key, so the search must pass over it to reach the value.
  std::string file = "[OTHERS]\r\nLONG=" + long_value + "\r\nUTF8LISTING=0\r\n";
  std::string edited = Edit(file);
  // 0 becomes 1, one byte for one byte, so the length must not change.
  EXPECT_EQ(edited.size(), file.size());
  EXPECT_EQ(ini::ReadValue(edited, "OTHERS", "LONG"), long_value);
  EXPECT_EQ(Read(edited), "1");

  std::string sections;
  // None of the million headers matches, so the whole text has to be searched before a section may
  // be added at its end.
  for (int i = 0; i < 1000000; ++i) sections += "[S" + std::to_string(i) + "]\nK=1\n";
  edited = Edit(sections);
  // The breaks here are LF alone, so the added section must use LF too.
  EXPECT_EQ(edited, sections + "[OTHERS]\nUTF8LISTING=1\n");
}

TEST(BadInputTest, InvalidUtf16IsEditedUnitForUnit) {
  // Lone surrogates on either side of the value, and an odd last byte.
  const std::string file = "\xFF\xFE\x00\xD8[\0O\0T\0H\0E\0R\0S\0]\0\n\0\x00\xDC=\0\x01"s;
  // The surrogates are D800 before the header and DC00 after it: a high and a low one, too far
  // apart to form a pair. A conversion that replaced invalid units would alter them.
  std::string edited = Edit(file);
  EXPECT_EQ(Read(edited), "1");
  // 20 bytes are the mark (2), the lone surrogate (2) and the eight units of the bracketed name
  // (16).
  EXPECT_EQ(edited.substr(0, 20), file.substr(0, 20)) << "units before the insertion kept";
  // The odd byte is half a unit, so new text has to go in before it; behind it, each added unit
  // would be shifted by one byte.
  EXPECT_EQ(edited.back(), '\x01') << "odd last byte kept";
  EXPECT_EQ(Edit(edited), edited);
}

}  // namespace
