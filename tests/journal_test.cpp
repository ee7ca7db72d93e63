// The journal's lines: written and read back exactly, and every way a
// journal can be cut, corrupted or edited refused with a clear reason.
#include "sweep/journal.h"

#include <gtest/gtest.h>

#include <string>

#include "sweep/sha256.h"

namespace {

using namespace std::string_literals;

TEST(Sha256Test, KnownDigests) {
  // With no input bytes, the single block hashed is padding alone.
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 56 bytes: the length no longer fits in the first padding block.
  EXPECT_EQ(Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // 1,000,000 bytes are exactly 15,625 blocks of 64, so the padding fills one more block by
  // itself.
  EXPECT_EQ(Sha256Hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// The values come in the order run, base, base device, base inode, and the documented header line
// below repeats them literally.
journal::Header Header() { return {"run-1", "/srv/data/Inboxes/", 2049, 131073}; }

// Builds a complete record in which just the number, the folder and the change are up to the
// caller.
journal::Record Record(std::uint64_t seq, std::string folder, ini::Change change) {
  journal::Record r;
  r.seq = seq;
  r.folder = std::move(folder);
  r.file = "userinfo.txt";
  r.device = 2049;
  // Differs for each record: record 1 gets 401, a number that the documented line and a row of bad
  // cases spell out.
  r.inode = 400 + seq;
  r.codepage = 950;
  r.section = "OTHERS";
  r.key = "UTF8LISTING";
  r.value = "1";
  r.change = std::move(change);
  // Digests of made-up text: well formed and different for each record, but belonging to no real
  // file.
  r.before = Sha256Hex("before" + std::to_string(seq));
  r.after = Sha256Hex("after" + std::to_string(seq));
  return r;
}

using Kind = ini::Change::Kind;
using Form = ini::Change::Form;

// A journal of three records with names and bytes of every awkward kind.
std::string ThreeRecords(bool ended, std::vector<journal::Record>* records = nullptr) {
  // The first change removes bytes that are no valid UTF-8; its offset 22 is the length of a
  // [OTHERS] line with CRLF (10) plus the key and its equals sign (12). The second folder name
  // mixes a quote, a backslash, control characters, a stray \xFF and Unicode line separators, and
  // its change removes nothing. The third replaces a whole file.
  std::vector<journal::Record> r = {
      Record(1, "alice", {Kind::kValueReplaced, Form::kBytes, 22, "\xA4\x40\r", "1"}),
      Record(2, "b\"o\\b\x01\xFF\xE4\xB8\xAD\x7F\xC2\x85\xE2\x80\xA8\xE2\x80\xA9",
             {Kind::kLineInserted, Form::kUtf16Le, 32, "", "U\0=\0\r\0\n\0"s}),
      Record(3, "carol", {Kind::kWholeFile, Form::kUtf8Marked, 0, "\xEF\xBB\xBF[OTHERS]\n", "\xEF\xBB\xBF\n[OTHERS]\n"}),
  };
  journal::Writer w;
  std::string text = w.Line(Header());
  for (const journal::Record& record : r) text += w.Line(record);
  // The end line carries the record count. Leaving it out gives the journal of a run that did not
  // finish.
  if (ended) text += w.End(r.size());
  if (records) *records = r;
  return text;
}

TEST(JournalTest, ReadsBackExactlyWhatWasWritten) {
  // A missing end line is no error: Parse accepts both forms and tells them apart by ended alone.
  for (bool ended : {true, false}) {
    std::vector<journal::Record> records;
    journal::Journal j = journal::Parse(ThreeRecords(ended, &records));
    EXPECT_EQ(j.header, Header());
    EXPECT_EQ(j.records, records);
    EXPECT_EQ(j.ended, ended);
  }
}

// A line cut off by a power cut: refused; without it, the rest is whole.
TEST(JournalTest, APartialLastLineRemovedLeavesAWholeJournal) {
  std::string text = ThreeRecords(false);
  // Both texts start with the same bytes, so this adds the first 40 bytes of the end line and no
  // line break.
  std::string cut = text + ThreeRecords(true).substr(text.size(), 40);
  EXPECT_THROW(journal::Parse(cut), journal::BadJournal);
  // Keeps everything up to and including the last line break, which drops just the partial line.
  journal::Journal j = journal::Parse(cut.substr(0, cut.rfind('\n') + 1));
  EXPECT_EQ(j.records.size(), 3u);
  EXPECT_FALSE(j.ended);
}

// The documented form of a line, byte for byte.
TEST(JournalTest, LinesAsDocumented) {
  journal::Writer w;
  std::string header = w.Line(Header());
  // Compared up to the check, whose hash would otherwise have to be spelled out here.
  EXPECT_EQ(header.substr(0, header.find(",\"check\"")),
            "{\"journal\":\"utf8listing-sweep\",\"version\":1,\"run\":\"run-1\",\"base\":\"/srv/data/Inboxes/\","
            "\"base_device\":2049,\"base_inode\":131073");
  journal::Record r =
      Record(1, "b\"o\\b\x01\xFF\xE4\xB8\xAD\x7F\xC2\x85\xE2\x80\xA8", {Kind::kValueReplaced, Form::kBytes, 22, "0\0"s, "1"});
  std::string line = w.Line(r);
  EXPECT_EQ(line.substr(0, line.find(",\"before\"")),
            "{\"seq\":1,\"folder\":\"b\\\"o\\\\b\\u0001\\udcff\xE4\xB8\xAD\\u007f\\u0085\\u2028\",\"file\":\"userinfo.txt\","
            "\"device\":2049,"
            "\"inode\":401,\"codepage\":950,\"section\":\"OTHERS\",\"key\":\"UTF8LISTING\",\"value\":\"1\","
            "\"form\":\"bytes\",\"edit\":\"value_replaced\",\"offset\":22,\"removed\":\"0\\u0000\",\"inserted\":\"1\"");
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  // Counted from the end: 10 characters of field name and opening quote, 64 hex digits, then
  // quote, brace and line break (3) make 77.
  EXPECT_EQ(line.substr(line.size() - 77, 10), ",\"check\":\"");
}

struct BadCase {
  const char* what;
  std::string text;
  const char* error;  // a part of it
};

// `text` with its first `from` replaced by `to`.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

// The journal without its line `n` (1-based), or with lines n and n+1 swapped.
std::string Lines(const std::string& text, size_t n, bool swap) {
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < text.size();) {
    // Each piece keeps its line break, so joining the pieces gives the text back. The text must
    // end in a break: otherwise find gives npos, npos + 1 is 0 and the loop starts over from the
    // front.
    size_t end = text.find('\n', pos) + 1;
    lines.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  if (swap) {
    std::swap(lines[n - 1], lines[n]);
  } else {
    lines.erase(lines.begin() + static_cast<long>(n) - 1);
  }
  std::string out;
  for (const std::string& l : lines) out += l;
  return out;
}

class BadJournalTest : public testing::TestWithParam<BadCase> {};

TEST_P(BadJournalTest, RefusedWithTheReason) {
  try {
    journal::Parse(GetParam().text);
    ADD_FAILURE() << "accepted";
  } catch (const journal::BadJournal& e) {
    // Only a part of the message is looked for, so a row may leave out the line number or the end
    // of the sentence.
    EXPECT_NE(std::string(e.what()).find(GetParam().error), std::string::npos) << e.what();
  }
}

// Five lines: the header, three records and the end line. It must stay above the table, whose rows
// are built from it when the program starts.
const std::string kGood = ThreeRecords(true);

// The expected reason also shows which test comes first. A missing field or a bad hash is named as
// such, although the line's check no longer fits either. A dropped or swapped record leaves every
// remaining line intact, so the record numbers must reveal it. When the last record goes, the
// numbers still run 1, 2 and the end line's count of 3 is what gives it away.
const BadCase kBadCases[] = {
    {"empty", "", "the journal is empty"},
    {"another file", "[OTHERS]\r\nUTF8LISTING=1\r\n", "not a journal of utf8listing-sweep"},
    {"another JSON file", "{\"journal\":\"other\",\"version\":1}\n", "not a journal of utf8listing-sweep"},
    {"a later version", Replaced(kGood, "\"version\":1", "\"version\":2"), "version 2 of the journal is not known"},
    {"cut in the middle of a line", kGood.substr(0, kGood.size() / 2), "is cut off (no line end)"},
    {"cut before the last line end", kGood.substr(0, kGood.size() - 1), "line 5 of the journal is cut off"},
    {"a byte lost", Replaced(kGood, "alice", "alce"), "line 2 of the journal does not match its check"},
    {"value changed by hand", Replaced(kGood, "\"inserted\":\"1\"", "\"inserted\":\"2\""),
     "does not match its check"},
    {"offset changed by hand", Replaced(kGood, "\"offset\":22", "\"offset\":23"), "does not match its check"},
    {"blank added", Replaced(kGood, "\"seq\":1,", "\"seq\":1, "), "line 2 of the journal is not a JSON line as the sweep writes it"},
    {"fields in another order", Replaced(kGood, "\"file\":\"userinfo.txt\",\"device\":2049,",
                                         "\"device\":2049,\"file\":\"userinfo.txt\","),
     "line 2 of the journal is not as the sweep writes it"},
    {"a field missing", Replaced(kGood, "\"codepage\":950,", ""), "lacks a valid \"codepage\""},
    {"a string where a number goes", Replaced(kGood, "\"inode\":401", "\"inode\":\"401\""),
     "lacks a valid \"inode\""},
    {"an unknown edit", Replaced(kGood, "value_replaced", "value_removed"), "names an edit the sweep does not make"},
    {"a bad hash", Replaced(kGood, "\"before\":\"", "\"before\":\"x"), "has no valid SHA-256 hashes"},
    {"garbage line", Replaced(kGood, "{\"seq\":2", "}{\"seq\":2"), "line 3 of the journal is not a JSON line"},
    {"a record dropped", Lines(kGood, 3, false), "line 3 of the journal is record 3 where record 2 belongs"},
    {"the last record dropped", Lines(kGood, 4, false), "counts 3 records where the journal holds 2"},
    {"records swapped", Lines(kGood, 2, true), "is record 2 where record 1 belongs"},
    {"two journals joined", kGood + kGood, "line 6 of the journal follows the end line"},
    {"a header in the middle", ThreeRecords(false) + ThreeRecords(false), "line 5 of the journal is not a line"},
};

template <class Case>
std::string CaseName(const testing::TestParamInfo<Case>& info) {
  std::string name;
  for (char c : std::string(info.param.what)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  // Added so that descriptions differing just in punctuation still get different names; "a byte
  // lost" becomes a_byte_lost_6.
  return name + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(Bad, BadJournalTest, testing::ValuesIn(kBadCases), CaseName<BadCase>);

}  // namespace
