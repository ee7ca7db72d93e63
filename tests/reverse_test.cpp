// The edit as the engine describes it, and its reversal on the file as it
// stands later: exact bytes for every kind of edit, the server's changes
// kept, and a place that no longer shows the edit left with the reason.
#include "ini/reverse.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>

namespace {

using namespace std::string_literals;
using Kind = ini::Change::Kind;
using Form = ini::Change::Form;
using Outcome = ini::Reversal::Outcome;

// Works for each of the three case tables, since all it needs is a `what` member. gtest accepts
// only letters, digits and underscores in a parameter name, so other characters become '_', and
// the index keeps two names apart that come out alike: "UTF-16 value" at index 12 gives
// UTF_16_value_12.
template <class Case>
std::string CaseName(const testing::TestParamInfo<Case>& info) {
  std::string name;
  // The cast is needed because isalnum is undefined for a negative char, which a byte above 0x7F
  // is where char is signed.
  for (char c : std::string(info.param.what)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name + "_" + std::to_string(info.index);
}

// "\xFF\xFE" and `ascii` as UTF-16 little-endian.
std::string U16(std::string_view ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    // The low byte goes first, then a zero high byte, so "0" becomes 30 00. This holds for ASCII
    // only: a byte above 0x7F would be widened, not decoded through a codepage.
    out += c;
    out += '\0';
  }
  return out;
}

// `ascii` as UTF-16 little-endian units, no mark.
std::string Le(std::string_view ascii) { return U16(ascii).substr(2); }

// The one edit all the tables share. Expected offsets and bytes are counted for this section, key
// and value, so changing any of them here means recounting the tables.
ini::Edited Edit(const std::string& file, unsigned codepage) {
  return ini::SetValueWithChange(file, "OTHERS", "UTF8LISTING", "1", codepage);
}

// `file` is the text as it stands now, not the original. What to put back comes from `change`,
// while section, key and value must be the ones Edit used.
ini::Reversal Undo(const std::string& file, const ini::Change& change, unsigned codepage) {
  return ini::Reverse(file, change, "OTHERS", "UTF8LISTING", "1", codepage);
}

struct RoundTripCase {
  const char* what;
  // A std::string, because the UTF-16 rows and the row with a NUL hold zero bytes. A literal with
  // a NUL inside needs the s suffix, or it is cut there.
  std::string file;
  unsigned codepage;
  Kind kind;
  // The Big5 and Shift-JIS rows are kBytes as well: which bytes pair up is told by the codepage,
  // not by the form.
  Form form;
  // Counted in bytes from the start of the original file, mark included. In "UTF-16 value" that is
  // 2 for the mark plus 22 characters of 2 bytes, so 46.
  size_t offset;
  std::string removed, inserted;
};

class RoundTripTest : public testing::TestWithParam<RoundTripCase> {};

// The change says exactly what the edit did, and undoing it on the file as
// the sweep left it gives the original back byte for byte; undoing again
// finds nothing to do.
TEST_P(RoundTripTest, UndoGivesTheOriginalBack) {
  const RoundTripCase& c = GetParam();
  ini::Edited edited = Edit(c.file, c.codepage);
  // The plain call and the one that reports its change must write the same file, or the record
  // would describe some other edit.
  EXPECT_EQ(edited.file, ini::SetValue(c.file, "OTHERS", "UTF8LISTING", "1", c.codepage));
  const ini::Change& change = edited.change;
  EXPECT_EQ(change.kind, c.kind);
  EXPECT_EQ(change.form, c.form);
  EXPECT_EQ(change.offset, c.offset);
  EXPECT_EQ(change.removed, c.removed);
  EXPECT_EQ(change.inserted, c.inserted);
  // Replays the change by hand, to show that offset, removed and inserted are enough to rebuild
  // the edited file. An offset equal to the file's size is valid for replace, which the appending
  // rows rely on: "section appended" inserts at 10 in a file of 10 bytes.
  std::string applied = c.file;
  applied.replace(change.offset, change.removed.size(), change.inserted);
  EXPECT_EQ(applied, edited.file);

  ini::Reversal undone = Undo(edited.file, change, c.codepage);
  // Stops here on any other outcome, as the checks below go on with undone.file, which LeftTest
  // expects to be empty when nothing was reversed.
  ASSERT_EQ(undone.outcome, Outcome::kReversed) << undone.reason;
  EXPECT_EQ(undone.file, c.file);
  // The same change is used on the restored file, so running an undo twice must neither fail nor
  // edit again.
  ini::Reversal again = Undo(undone.file, change, c.codepage);
  EXPECT_EQ(again.outcome, Outcome::kNothingToUndo) << again.reason;
}

// Offsets are counted from the bytes: "[OTHERS]\r\n" is 10 and "UTF8LISTING=" 12, so a value in
// the first section starts at 22. After a last line without a break, the inserted text brings the
// break in front and adds none behind. In "Big5 lead byte taking the CR" the byte A4 pairs with
// the CR, so both are the value and only the LF ends the line. The marked file edited in two
// places, after the mark and at the value, is recorded whole from offset 0.
const RoundTripCase kRoundTripCases[] = {
    {"value replaced", "[OTHERS]\r\nUTF8LISTING=0\r\n", 0, Kind::kValueReplaced, Form::kBytes, 22, "0", "1"},
    {"empty value", "[OTHERS]\r\nUTF8LISTING=\r\n", 0, Kind::kValueReplaced, Form::kBytes, 22, "", "1"},
    {"blanks and what follows a NUL kept", "[OTHERS]\r\nUTF8LISTING = 0 \0tail  \r\nA=1\r\n"s, 0,
     Kind::kValueReplaced, Form::kBytes, 23, " 0 ", "1"},
    {"entry without equals", "[OTHERS]\r\nUTF8LISTING  \r\n", 0, Kind::kValueAdded, Form::kBytes, 21, "", "=1"},
    {"key inserted", "[OTHERS]\r\nA=1\r\n\r\n[B]\r\nC=2\r\n", 0, Kind::kLineInserted, Form::kBytes, 15, "",
     "UTF8LISTING=1\r\n"},
    {"key inserted after a last line without break", "[OTHERS]\r\nA=1", 0, Kind::kLineInserted, Form::kBytes, 13,
     "", "\r\nUTF8LISTING=1"},
    {"section appended", "[A]\r\nX=1\r\n", 0, Kind::kSectionAppended, Form::kBytes, 10, "",
     "[OTHERS]\r\nUTF8LISTING=1\r\n"},
    {"section appended to LF text without final break", "[A]\nX=1", 0, Kind::kSectionAppended, Form::kBytes, 7, "",
     "\n[OTHERS]\nUTF8LISTING=1\n"},
    {"empty file", "", 0, Kind::kSectionAppended, Form::kBytes, 0, "", "[OTHERS]\r\nUTF8LISTING=1\r\n"},
    {"CR only value", "[OTHERS]\rA=1\rUTF8LISTING=0\r", 0, Kind::kValueReplaced, Form::kBytes, 25, "0", "1"},
    {"CR only key inserted", "[OTHERS]\rA=1\r\r[B]\r", 0, Kind::kLineInserted, Form::kBytes, 13, "",
     "UTF8LISTING=1\r"},
    {"CR only section appended", "[A]\rX=1", 0, Kind::kSectionAppended, Form::kBytes, 7, "",
     "\r[OTHERS]\rUTF8LISTING=1\r"},
    {"UTF-16 value", U16("[OTHERS]\r\nUTF8LISTING=0\r\n"), 0, Kind::kValueReplaced, Form::kUtf16Le, 46, Le("0"),
     Le("1")},
    {"UTF-16 key inserted", U16("[OTHERS]\r\nA=1\r\n"), 0, Kind::kLineInserted, Form::kUtf16Le, 32, "",
     Le("UTF8LISTING=1\r\n")},
    {"UTF-16 section appended, odd last byte kept", U16("[A]\nX=1\n") + "\x41", 0, Kind::kSectionAppended,
     Form::kUtf16Le, 18, "", Le("[OTHERS]\nUTF8LISTING=1\n")},
    {"UTF-8 mark, value", "\xEF\xBB\xBF[A]\r\n[OTHERS]\r\nUTF8LISTING=0\r\n", 0, Kind::kValueReplaced,
     Form::kUtf8Marked, 30, "0", "1"},
    {"UTF-8 mark, section appended", "\xEF\xBB\xBF[MAIN]\nUTF8LISTING=0\n", 0, Kind::kSectionAppended,
     Form::kUtf8Marked, 24, "", "[OTHERS]\nUTF8LISTING=1\n"},
    {"UTF-8 mark, a break after the mark and the value: the whole file", "\xEF\xBB\xBF[OTHERS]\nUTF8LISTING=0\n", 0,
     Kind::kWholeFile, Form::kUtf8Marked, 0, "\xEF\xBB\xBF[OTHERS]\nUTF8LISTING=0\n",
     "\xEF\xBB\xBF\n[OTHERS]\nUTF8LISTING=1\n"},
    {"Big5 value of two characters", "[OTHERS]\r\nN=\xA4\x5D\r\nUTF8LISTING=\xA4\x40\xA4\x5D\r\n", 950,
     Kind::kValueReplaced, Form::kBytes, 28, "\xA4\x40\xA4\x5D", "1"},
    {"Big5 lead byte taking the CR", "[OTHERS]\r\nUTF8LISTING=\xA4\r\nA=1\r\n", 950, Kind::kValueReplaced,
     Form::kBytes, 22, "\xA4\r", "1"},
    {"Big5 key after a line ending in a trail ']'", "[OTHERS]\r\nA=\xA4]\r\n", 950, Kind::kLineInserted,
     Form::kBytes, 16, "", "UTF8LISTING=1\r\n"},
    {"Big5 lone lead byte at the end", "[OTHERS]\r\nA=\x81", 950, Kind::kLineInserted, Form::kBytes, 13, "",
     "\r\n\r\nUTF8LISTING=1"},
    {"Shift-JIS section after a lone lead byte", "[A]\nX=\x81", 932, Kind::kSectionAppended, Form::kBytes, 7, "",
     "\n\n[OTHERS]\nUTF8LISTING=1\n"},
};

// A new row is a new test with no other change, but the index in the name shifts for the rows
// after it.
INSTANTIATE_TEST_SUITE_P(Edits, RoundTripTest, testing::ValuesIn(kRoundTripCases), CaseName<RoundTripCase>);

struct ServerCase {
  const char* what;
  std::string file;
  unsigned codepage;
  // What the server made of the file the sweep left, and what undoing our
  // edit must give: the server's bytes, ours reversed.
  std::function<std::string(const std::string&)> server;
  // Differs from `file` by the server's changes alone, so it is neither the original nor the file
  // the server saw.
  std::string expected;
};

class ServerTest : public testing::TestWithParam<ServerCase> {};

TEST_P(ServerTest, OnlyOurEditIsReversed) {
  const ServerCase& c = GetParam();
  ini::Edited edited = Edit(c.file, c.codepage);
  // The change was recorded before the server's edits, so its offset may be out of date. In the
  // first row the value moves from 40 to 41: A=alpha adds four bytes and the removed B=2 takes
  // three away.
  ini::Reversal undone = Undo(c.server(edited.file), edited.change, c.codepage);
  ASSERT_EQ(undone.outcome, Outcome::kReversed) << undone.reason;
  EXPECT_EQ(undone.file, c.expected);
}

// The server's own edits, as text replaced.
std::function<std::string(const std::string&)> Replacing(std::string from, std::string to) {
  // Captures by value, since the returned function is called long after `from` and `to` have gone
  // out of scope.
  return [=](const std::string& file) {
    std::string out = file;
    // Changes the first match only, and leaves the file as it is when there is none. With A=1
    // ahead of our line, a search for "=1" would hit A, so such rows need the longer
    // "UTF8LISTING=1".
    size_t at = out.find(from);
    if (at != std::string::npos) out.replace(at, from.size(), to);
    return out;
  };
}

std::function<std::string(const std::string&)> Appending(std::string more) {
  // Nothing is put between the two, so after a last line without a break `more` continues that
  // line: "0" after UTF8LISTING=1 reads as 10.
  return [=](const std::string& file) { return file + more; };
}

// Undoing does not always take out all that was inserted. With K=v added to the appended section,
// the header stays and only our line goes. With [Z] added after it, the break we put behind X=1
// stays too, or the result would read X=1[Z].
const ServerCase kServerCases[] = {
    {"other keys rewritten around the value", "[MAIN]\r\nA=1\r\n[OTHERS]\r\nB=2\r\nUTF8LISTING=0\r\nC=3\r\n", 0,
     [](const std::string& f) {
       // Runs from the inside out: B=2 is emptied first, leaving its blank line, then A and C are
       // rewritten.
       return Replacing("C=3", "C=33333\r\nD=4")(Replacing("A=1", "A=alpha")(Replacing("B=2", "")(f)));
     },
     "[MAIN]\r\nA=alpha\r\n[OTHERS]\r\n\r\nUTF8LISTING=0\r\nC=33333\r\nD=4\r\n"},
    {"lines added before and after the inserted line", "[OTHERS]\r\nA=1\r\n[B]\r\n", 0,
     Replacing("A=1\r\nUTF8LISTING=1\r\n", "Z=0\r\nA=1\r\nUTF8LISTING=1\r\nY=9\r\n"),
     "[OTHERS]\r\nZ=0\r\nA=1\r\nY=9\r\n[B]\r\n"},
    {"a break added after the line inserted at the end", "[OTHERS]\r\nA=1", 0, Appending("\r\nB=2\r\n"),
     "[OTHERS]\r\nA=1\r\nB=2\r\n"},
    {"keys of the server's in the appended section: only our line goes", "[A]\r\nX=1\r\n", 0,
     Appending("K=v\r\n"), "[A]\r\nX=1\r\n[OTHERS]\r\nK=v\r\n"},
    {"a section after the appended one keeps its line of its own", "[A]\r\nX=1", 0, Appending("[Z]\r\nQ=1\r\n"),
     "[A]\r\nX=1\r\n[Z]\r\nQ=1\r\n"},
    {"the server's value removed elsewhere in CR-only text", "[A]\rX=1\r[OTHERS]\rUTF8LISTING=0\r", 0,
     Replacing("X=1\r", ""), "[A]\r[OTHERS]\rUTF8LISTING=0\r"},
    {"UTF-16 keys rewritten", U16("[A]\r\nX=1\r\n[OTHERS]\r\nUTF8LISTING=0\r\n"), 0,
     Replacing(Le("X=1"), Le("X=100,Y=2")), U16("[A]\r\nX=100,Y=2\r\n[OTHERS]\r\nUTF8LISTING=0\r\n")},
    {"Big5 names rewritten", "[OTHERS]\r\nN=\xA4\x5D\r\nUTF8LISTING=\xA4\x40\r\n", 950,
     Replacing("N=\xA4\x5D", "N=\xA5\x5D\xA5\x5D"), "[OTHERS]\r\nN=\xA5\x5D\xA5\x5D\r\nUTF8LISTING=\xA4\x40\r\n"},
};

INSTANTIATE_TEST_SUITE_P(Server, ServerTest, testing::ValuesIn(kServerCases), CaseName<ServerCase>);

struct LeftCase {
  const char* what;
  std::string file;
  unsigned codepage;
  std::function<std::string(const std::string&)> server;
  // Either kRefused, where the place shows something that is neither our edit nor its undoing, or
  // kNothingToUndo, where our edit is already gone.
  Outcome outcome;
  const char* reason;  // a part of it
};

class LeftTest : public testing::TestWithParam<LeftCase> {};

// Where the place no longer shows our edit, nothing is undone and the
// reason says what it shows.
TEST_P(LeftTest, LeftWithTheReason) {
  const LeftCase& c = GetParam();
  ini::Edited edited = Edit(c.file, c.codepage);
  ini::Reversal undone = Undo(c.server(edited.file), edited.change, c.codepage);
  EXPECT_EQ(undone.outcome, c.outcome);
  EXPECT_NE(undone.reason.find(c.reason), std::string::npos) << undone.reason;
  // A caller must look at the outcome before writing `file` back, or it would empty the user's
  // file.
  EXPECT_TRUE(undone.file.empty());
}

// Our value still being there is not enough: quotes around it, or blanks in the inserted line, are
// refused because the bytes differ from those written. In the row with an earlier [OTHERS], our
// line is untouched, but the lookup stops at the first section of that name, which holds only Q.
// In the last row, putting 81 back before the server's line break would pair the two and pull [X]
// into the value.
const LeftCase kLeftCases[] = {
    {"value changed to 2", "[OTHERS]\r\nUTF8LISTING=0\r\n", 0, Replacing("=1", "=2"), Outcome::kRefused,
     "UTF8LISTING reads '2' now, not the '1' the sweep wrote"},
    {"value changed to 0 where it was empty", "[OTHERS]\r\nUTF8LISTING=\r\n", 0, Replacing("=1", "=0"),
     Outcome::kRefused, "reads '0' now"},
    {"value changed back to the old one", "[OTHERS]\r\nUTF8LISTING=0\r\n", 0, Replacing("=1", "=0"),
     Outcome::kNothingToUndo, ""},
    {"key removed", "[OTHERS]\r\nA=1\r\nUTF8LISTING=0\r\n", 0, Replacing("UTF8LISTING=1\r\n", ""),
     Outcome::kRefused, "UTF8LISTING is no longer in section OTHERS"},
    {"quotes put around our value", "[OTHERS]\r\nUTF8LISTING=0\r\n", 0, Replacing("=1", "=\"1\""),
     Outcome::kRefused, "the line the sweep wrote for UTF8LISTING changed since"},
    {"inserted key changed to 0", "[OTHERS]\r\nA=1\r\n", 0, Replacing("UTF8LISTING=1", "UTF8LISTING=0"),
     Outcome::kRefused, "reads '0' now"},
    {"inserted key removed", "[OTHERS]\r\nA=1\r\n", 0, Replacing("UTF8LISTING=1\r\n", ""), Outcome::kNothingToUndo,
     ""},
    {"blanks put in our inserted line", "[OTHERS]\r\nA=1\r\n", 0, Replacing("UTF8LISTING=1", "UTF8LISTING = 1"),
     Outcome::kRefused, "changed since"},
    {"more after our value on the line inserted at the end", "[OTHERS]\r\nA=1", 0, Appending("0"),
     Outcome::kRefused, "reads '10' now"},
    {"appended section's key removed, its header kept", "[A]\r\n", 0, Replacing("UTF8LISTING=1\r\n", ""),
     Outcome::kRefused, "no longer in section OTHERS"},
    {"appended section removed", "[A]\r\n", 0, Replacing("[OTHERS]\r\nUTF8LISTING=1\r\n", ""),
     Outcome::kNothingToUndo, ""},
    {"an earlier section of the name now hides ours", "[A]\r\n[OTHERS]\r\nUTF8LISTING=0\r\n", 0,
     Replacing("[A]\r\n", "[OTHERS]\r\nQ=1\r\n"), Outcome::kRefused, "no longer in section OTHERS"},
    {"the file turned UTF-16", "[OTHERS]\r\nUTF8LISTING=0\r\n", 0, [](const std::string& f) { return U16(f); },
     Outcome::kRefused, "the file is UTF-16 little-endian now, not plain bytes"},
    {"the file turned UTF-16 big-endian", "[OTHERS]\r\nUTF8LISTING=0\r\n", 0,
     [](const std::string&) { return "\xFE\xFF"s; }, Outcome::kRefused, "UTF-16 big-endian now"},
    {"a marked file edited twice changed elsewhere", "\xEF\xBB\xBF[OTHERS]\nUTF8LISTING=0\n", 0, Appending("A=1\n"),
     Outcome::kRefused, "undone only on the file as the sweep left it"},
    {"a lead byte put back would swallow the server's next line", "[OTHERS]\nUTF8LISTING=\x81", 950,
     Appending("\n[X]\nK=v\n"), Outcome::kRefused, "would change how other keys in the file read"},
};

INSTANTIATE_TEST_SUITE_P(Left, LeftTest, testing::ValuesIn(kLeftCases), CaseName<LeftCase>);

// A change no edit of ours makes (a journal edited by hand) is never acted on.
TEST(ReverseTest, ChangesTheEngineNeverMakesAreRefused) {
  // Already holds the value 1, as after an edit, so offsets 22, 21 and 10 below point at real
  // places and the fault lies in the change itself.
  const std::string file = "[OTHERS]\r\nUTF8LISTING=1\r\n";
  // Each row departs from what Edit can produce: another value, a doubled equals sign, an
  // insertion that also removes, two lines at once, mixed line breaks, no edit at all, and an odd
  // offset, which would split a UTF-16 unit.
  const ini::Change changes[] = {
      {Kind::kValueReplaced, Form::kBytes, 22, "0", "2"},
      {Kind::kValueAdded, Form::kBytes, 21, "", "==1"},
      {Kind::kLineInserted, Form::kBytes, 10, "X", "UTF8LISTING=1\r\n"},
      {Kind::kLineInserted, Form::kBytes, 10, "", "UTF8LISTING=1\r\nB=2\r\n"},
      {Kind::kSectionAppended, Form::kBytes, 0, "", "[OTHERS]\r\nUTF8LISTING=1\n"},
      {Kind::kNone, Form::kBytes, 0, "", ""},
      {Kind::kValueReplaced, Form::kUtf16Le, 3, "0", "1"},
  };
  for (const ini::Change& change : changes) {
    // The file is given the form the change names. Otherwise the refusal could come from the
    // mismatch of forms, as in "the file turned UTF-16", and not from the change.
    std::string now = change.form == Form::kUtf16Le ? U16(file) : file;
    ini::Reversal r = Undo(now, change, 0);
    EXPECT_EQ(r.outcome, Outcome::kRefused) << change.inserted;
    // Compared whole, unlike in LeftTest, so that a refusal for any other reason does not pass.
    EXPECT_EQ(r.reason, "the recorded edit is not one the sweep makes") << change.inserted;
  }
}

}  // namespace
