// A journalled sweep and its undo over real folder trees: every kind of edit
// put back byte for byte, a server's later changes kept, a changed value
// left with FAIL, undo twice changing nothing, the journal written ahead of
// each change, and a journal that cannot be written stopping the change.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cerrno>
#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "helpers.h"
#include "sweep/journal.h"
#include "sweep/sha256.h"

namespace {

using namespace testing_helpers;
using namespace std::string_literals;
using testing::ElementsAre;
using testing::UnorderedElementsAreArray;

// The journal in memory; `on_append` sees each append before it is kept and
// may refuse it.
struct MemoryJournal {
  // Left unset, every append is accepted. When it returns an error, `text` stays as it was and the
  // caller of Append gets that error.
  std::function<platform::Status(std::string_view lines)> on_append;
  // Holds accepted appends only, so inside the hook `text` plus the new lines is the journal as it
  // would be after this append.
  std::string text;
};

// The platform with its journals kept in a MemoryJournal.
class MemoryJournalPlatform final : public PlatformWrapper {
 public:
  // Keeps a reference, so the MemoryJournal must outlive both this platform and the files it hands
  // out.
  explicit MemoryJournalPlatform(MemoryJournal& journal) : PlatformWrapper(platform::Default()), journal_(journal) {}
  // The path and the folder are ignored, so any journal name will do and none reaches the disk.
  platform::Status CreateJournal(const std::string&, platform::Folder&,
                                 std::unique_ptr<platform::AppendFile>* file) override {
    *file = std::make_unique<File>(journal_);
    // Creating never fails here; a test that wants the journal to fail from the start refuses the
    // first append instead.
    return platform::Status::Ok();
  }

 private:
  class File final : public platform::AppendFile {
   public:
    explicit File(MemoryJournal& journal) : journal_(journal) {}
    platform::Status Append(std::string_view lines) override {
      if (journal_.on_append) {
        platform::Status s = journal_.on_append(lines);
        if (!s.ok()) return s;
      }
      // Reached only once the hook has agreed, which lets a hook look at the user files before the
      // record counts as written.
      journal_.text += lines;
      return platform::Status::Ok();
    }

   private:
    MemoryJournal& journal_;
  };
  MemoryJournal& journal_;
};

// Builds UTF-16 little-endian with its byte order mark by putting a zero byte after each
// character: "A=" becomes FF FE 41 00 3D 00. This holds for ASCII input only.
std::string U16(std::string_view ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

// Binary mode keeps "\r\n" and bare "\n" as given on each platform. An existing file is truncated
// and rewritten under the same identity, unlike SaveByRename, and the temporary stream closes
// before the function returns.
void Write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// A server saving by rename: a new file put over the name.
void SaveByRename(const fs::path& path, const std::string& bytes) {
  // The new file is made in the same folder, so the rename stays on one file system and replaces
  // the old name in one step.
  fs::path fresh = path.parent_path() / "server-save.new";
  Write(fresh, bytes);
  fs::rename(fresh, path);
}

// What one sweep left behind: the report lines and the journal text as it stood when the sweep
// returned.
struct Swept {
  std::vector<std::string> lines;
  std::string journal;
};

// Runs a journalled sweep over the tree. Pass a journal to set its hook beforehand or to look at
// it from the hook; with null a local one is used, and its text still comes back in the result.
Swept Sweep(const TempTree& tree, unsigned codepage, MemoryJournal* journal = nullptr) {
  // Declared before the platform that refers to it, so it is destroyed after it.
  MemoryJournal own;
  if (!journal) journal = &own;
  VectorLines lines;
  SweepOptions options = TestOptions();
  options.codepage = codepage;
  options.journal = "in memory";
  MemoryJournalPlatform os(*journal);
  SweepUserFolders(os, tree.base(), lines, options);
  return {lines.lines, journal->text};
}

// Parses the text into a local journal and runs the same SweepUserFolders with `undo` set. The
// options hold only a pointer, so `j` has to live until that call returns. A dry run reports what
// would be undone and writes nothing.
std::vector<std::string> Undo(const TempTree& tree, const std::string& journal_text, bool dry_run = false) {
  journal::Journal j = journal::Parse(journal_text);
  VectorLines lines;
  SweepOptions options = TestOptions();
  options.undo = &j;
  options.dry_run = dry_run;
  SweepUserFolders(platform::Default(), tree.base(), lines, options);
  return lines.lines;
}

// Every kind of edit, in byte files and in Big5.
const std::map<std::string, std::string> kPlain = {
    {"value", "[OTHERS]\r\nA=1\r\nUTF8LISTING=0\r\n"},
    {"empty", "[OTHERS]\r\nUTF8LISTING=\r\n"},
    {"bare", "[OTHERS]\nUTF8LISTING\n"},
    {"inserted", "[MAIN]\r\nX=1\r\n[OTHERS]\r\nA=1\r\n\r\n[Z]\r\n"},
    {"appended", "[MAIN]\r\nX=1"},
    {"cronly", "[OTHERS]\rA=1\r"},
    {"utf16", U16("[OTHERS]\r\nUTF8LISTING=0\r\n")},
    {"utf16new", U16("[MAIN]\r\nX=1\r\n")},
    {"marked", "\xEF\xBB\xBF[OTHERS]\nUTF8LISTING=0\n"},
};
// These cases turn on double-byte characters. In "trail" the byte after 0xA4 is 0x5D, the same as
// an ASCII ']', so it must be read as half of a character and not as a bracket. In "lonelead" the
// file ends on a lead byte with nothing after it, and the sweep has to add its text behind that.
const std::map<std::string, std::string> kBig5 = {
    {"value", "[OTHERS]\r\nN=\xA4\x5D\r\nUTF8LISTING=\xA4\x40\r\n"},
    {"trail", "[OTHERS]\r\nA=\xA4]\r\n"},
    {"lonelead", "[OTHERS]\r\nA=\x81"},
};

// Goes through sweep, dry-run undo, undo and a second undo on one tree, so each stage starts from
// what the one before it left.
TEST(UndoTest, EveryKindOfEditPutBackByteForByte) {
  for (unsigned codepage : {0u, 950u}) {
    const auto& files = codepage == 0 ? kPlain : kBig5;
    TempTree tree;
    for (const auto& [name, bytes] : files) tree.Settings(name, bytes);
    // Already holds the wanted value, and "nofile" has no settings file at all. Both are reported
    // as passed and get no record, which is why the record count below equals files.size().
    tree.Settings("one", "[OTHERS]\r\nUTF8LISTING=1\r\n");
    tree.Folder("nofile");
    Swept run = Sweep(tree, codepage);
    std::vector<std::string> changed, undone, passed;
    for (const auto& [name, bytes] : files) {
      changed.push_back(name + std::string(kOkSuffix));
      undone.push_back(name + std::string(kUndoneSuffix));
      passed.push_back(name + std::string(kPassSuffix));
      // Shows that the sweep really changed the file; without this, a sweep that did nothing would
      // also satisfy the byte comparison after the undo.
      EXPECT_NE(Slurp(tree.root() / name / "userinfo.txt"), bytes);
    }
    changed.push_back("one" + std::string(kPassSuffix));
    changed.push_back("nofile" + std::string(kPassSuffix));
    EXPECT_THAT(run.lines, UnorderedElementsAreArray(changed));
    journal::Journal j = journal::Parse(run.journal);
    // Set when the journal has its closing entry, so a sweep that ran to its end can be told from
    // one that was stopped.
    EXPECT_TRUE(j.ended);
    EXPECT_EQ(j.records.size(), files.size());

    EXPECT_THAT(Undo(tree, run.journal, true), testing::Each(testing::EndsWith(kWouldUndoSuffix)));
    // The dry run must leave the sweep's edit in place. "value" is a key of both maps, so this
    // works for either code page.
    EXPECT_NE(Slurp(tree.root() / "value" / "userinfo.txt"), files.at("value"));

    // "one" and "nofile" are absent from the expected lines: an undo reports the folders that have
    // records, not each folder in the tree.
    EXPECT_THAT(Undo(tree, run.journal), UnorderedElementsAreArray(undone));
    for (const auto& [name, bytes] : files) EXPECT_EQ(Slurp(tree.root() / name / "userinfo.txt"), bytes) << name;
    EXPECT_EQ(Slurp(tree.root() / "one" / "userinfo.txt"), "[OTHERS]\r\nUTF8LISTING=1\r\n");

    // Again: nothing of ours is left, nothing is written.
    std::map<std::string, fs::file_time_type> times;
    // Taken after the first undo. Comparing times as well as bytes catches a file rewritten with
    // identical content, which the bytes alone would not show.
    for (const auto& [name, bytes] : files) times[name] = fs::last_write_time(tree.root() / name / "userinfo.txt");
    EXPECT_THAT(Undo(tree, run.journal), UnorderedElementsAreArray(passed));
    for (const auto& [name, bytes] : files) {
      EXPECT_EQ(Slurp(tree.root() / name / "userinfo.txt"), bytes) << name;
      EXPECT_EQ(fs::last_write_time(tree.root() / name / "userinfo.txt"), times[name]) << name;
    }
    EXPECT_THAT(Leftovers(tree.root()), testing::IsEmpty());
  }
}

// The server rewrote other keys after the sweep, in place and by rename:
// only our edit is undone, every change of the server's stays.
TEST(UndoTest, TheServersLaterChangesAreKept) {
  TempTree tree;
  // The three folders get three kinds of edit: a value replaced, a key line inserted into a
  // section that exists, and a whole section added.
  tree.Settings("inplace", "[MAIN]\r\nA=1\r\n[OTHERS]\r\nB=2\r\nUTF8LISTING=0\r\n");
  tree.Settings("renamed", "[OTHERS]\r\nB=2\r\n");
  tree.Settings("section", "[MAIN]\r\nA=1\r\n");
  Swept run = Sweep(tree, 0);
  // The changes move the edit: the value sat at byte 40 when the sweep wrote it and sits at byte
  // 48 now, so an undo going by the old offset would overwrite other text.
  Write(tree.root() / "inplace" / "userinfo.txt", "[MAIN]\r\nA=100\r\nNEW=x\r\n[OTHERS]\r\nB=\r\nUTF8LISTING=1\r\n");
  SaveByRename(tree.root() / "renamed" / "userinfo.txt", "[OTHERS]\r\nB=3\r\nUTF8LISTING=1\r\nC=4\r\n[MORE]\r\n");
  // S=1 now stands under the section header that the sweep added, so the undo may take out its own
  // key line but must keep the header, or S=1 would fall into [MAIN].
  SaveByRename(tree.root() / "section" / "userinfo.txt",
               "[MAIN]\r\nA=2\r\n[OTHERS]\r\nUTF8LISTING=1\r\nS=1\r\n");
  EXPECT_THAT(Undo(tree, run.journal), UnorderedElementsAreArray({"inplace" + std::string(kUndoneSuffix),
                                                                  "renamed" + std::string(kUndoneSuffix),
                                                                  "section" + std::string(kUndoneSuffix)}));
  EXPECT_EQ(Slurp(tree.root() / "inplace" / "userinfo.txt"),
            "[MAIN]\r\nA=100\r\nNEW=x\r\n[OTHERS]\r\nB=\r\nUTF8LISTING=0\r\n");
  EXPECT_EQ(Slurp(tree.root() / "renamed" / "userinfo.txt"), "[OTHERS]\r\nB=3\r\nC=4\r\n[MORE]\r\n");
  EXPECT_EQ(Slurp(tree.root() / "section" / "userinfo.txt"), "[MAIN]\r\nA=2\r\n[OTHERS]\r\nS=1\r\n");
}

// A value changed since, or gone, is left as it is, with FAIL and why.
TEST(UndoTest, AChangedValueIsLeftWithTheReason) {
  TempTree tree;
  const std::string original = "[OTHERS]\r\nUTF8LISTING=\r\n";
  // All five start with an empty value, so the sweep writes '1' in each and the cases differ only
  // in what happens afterwards.
  for (const char* name : {"to0", "to2", "removed", "gone", "kept"}) tree.Settings(name, original);
  Swept run = Sweep(tree, 0);
  // "gone" and "kept" are left out: the first loses its file below, and the second is untouched,
  // to show that failures in other folders do not hold up a good undo.
  const std::map<std::string, std::string> now = {
      {"to0", "[OTHERS]\r\nUTF8LISTING=0\r\n"},
      {"to2", "[OTHERS]\r\nUTF8LISTING=2\r\n"},
      {"removed", "[OTHERS]\r\nA=1\r\n"},
  };
  for (const auto& [name, bytes] : now) Write(tree.root() / name / "userinfo.txt", bytes);
  fs::remove(tree.root() / "gone" / "userinfo.txt");
  std::vector<std::string> lines = Undo(tree, run.journal);
  EXPECT_THAT(lines, UnorderedElementsAreArray({
                         "to0  ------  FAIL!  (userinfo.txt: UTF8LISTING reads '0' now, not the '1' the sweep "
                         "wrote; left as it is)"s,
                         "to2  ------  FAIL!  (userinfo.txt: UTF8LISTING reads '2' now, not the '1' the sweep "
                         "wrote; left as it is)"s,
                         "removed  ------  FAIL!  (userinfo.txt: UTF8LISTING is no longer in section OTHERS; left as "
                         "it is)"s,
                         "gone  ------  FAIL!  (userinfo.txt: no such file; the sweep's edit cannot be undone)"s,
                         "kept" + std::string(kUndoneSuffix),
                     }));
  // A refused undo must not write at all, so the later content is compared byte for byte.
  for (const auto& [name, bytes] : now) EXPECT_EQ(Slurp(tree.root() / name / "userinfo.txt"), bytes);
  EXPECT_EQ(Slurp(tree.root() / "kept" / "userinfo.txt"), original);
}

// Each record is on the journal before its change is made: when it is
// appended the file still holds what the record says was there before.
TEST(UndoTest, EachRecordIsWrittenBeforeItsChange) {
  TempTree tree;
  MakeUserFolders(tree, 40);
  MemoryJournal journal;
  // Counts the records checked so far and carries over between appends, so each call looks only at
  // the new ones. This matters because files of earlier records may have been changed by then.
  size_t records = 0;
  journal.on_append = [&](std::string_view lines) {
    // `journal.text` does not hold these lines yet, so they are joined on before parsing. An
    // append that brings no record leaves the loop with nothing to do.
    journal::Journal j = journal::Parse(journal.text + std::string(lines));
    for (; records < j.records.size(); ++records) {
      const journal::Record& r = j.records[records];
      // `before` is compared with the SHA-256 of the file as it is on disk at this moment; had the
      // change come first, the hashes would differ.
      EXPECT_EQ(Sha256Hex(Slurp(tree.root() / r.folder / r.file)), r.before) << r.folder;
    }
    return platform::Status::Ok();
  };
  Swept run = Sweep(tree, 0, &journal);
  // Proves that the hook saw a record for each folder; without it the test would pass if the loop
  // had never run.
  EXPECT_EQ(records, 40u);
  EXPECT_EQ(CountEdited(tree, 40), 40u);
  Undo(tree, run.journal);
  EXPECT_EQ(CountEdited(tree, 40), 0u);
}

// A record that cannot be written stops its change, and every later one:
// the journal never misses a change that was made.
TEST(UndoTest, NoChangeWithoutItsRecord) {
  TempTree tree;
  MakeUserFolders(tree, 20);
  MemoryJournal journal;
  journal.on_append = [&](std::string_view lines) {
    // Refuses an append that would take the journal past four records. Refusal is for the whole
    // append, so if three records came at a time, the second append would make six and only three
    // would be kept; hence the range of 1 to 4 below.
    bool full = journal::Parse(journal.text + std::string(lines)).records.size() > 4;
    return full ? platform::Status::Error("journal.json: No space left on device") : platform::Status::Ok();
  };
  Swept run = Sweep(tree, 0, &journal);
  journal::Journal j = journal::Parse(run.journal);
  EXPECT_FALSE(j.ended);
  EXPECT_GE(j.records.size(), 1u);
  EXPECT_LE(j.records.size(), 4u);
  // Together with the next check this makes the edited folders exactly the recorded ones: the
  // counts agree, and each recorded file holds the new settings.
  EXPECT_EQ(CountEdited(tree, 20), j.records.size());
  for (const journal::Record& r : j.records) EXPECT_EQ(Slurp(tree.root() / r.folder / r.file), kOneSettings);
  size_t failed = 0;
  for (const std::string& line : run.lines) {
    if (!IsFailLine(line)) continue;
    ++failed;
    EXPECT_THAT(line, testing::HasSubstr("(cannot write the journal, so the change was not made: journal.json: No "
                                         "space left on device)"));
  }
  // Each folder without a record must be reported as failed: with 4 records kept, 16 lines.
  EXPECT_EQ(failed, 20 - j.records.size());
  // What was journalled is undone.
  Undo(tree, run.journal);
  // The journal has no closing entry here, and the undo must accept it all the same, since a
  // stopped sweep is when it is needed.
  EXPECT_EQ(CountEdited(tree, 20), 0u);
}

// The very first append is refused, before any folder is handled, so the report is one line for
// the base folder and none for the users.
TEST(UndoTest, AJournalThatCannotBeginChangesNothing) {
  TempTree tree;
  MakeUserFolders(tree, 3);
  MemoryJournal journal;
  journal.on_append = [](std::string_view) { return platform::Status::Error("journal.json: Read-only file system"); };
  Swept run = Sweep(tree, 0, &journal);
  EXPECT_THAT(run.lines, ElementsAre(tree.base() + std::string(kFailSuffix) +
                                     "  (cannot write the journal: journal.json: Read-only file system)"));
  EXPECT_EQ(CountEdited(tree, 3), 0u);
}

// Names in a journal come from a file: none may lead out of the base folder.
TEST(UndoTest, AJournalNamingNoUserFolderIsRefusedWhole) {
  TempTree tree;
  tree.Settings("alice", "[OTHERS]\r\nUTF8LISTING=0\r\n");
  Swept run = Sweep(tree, 0);
  // The names cover a step to the parent, a path that climbs out through a subfolder, an empty
  // name, which would mean the base folder itself, and a backslash, which is a separator on
  // Windows.
  for (std::string name : {"..", "a/../../etc", "", "a\\b"}) {
    // Parsed anew on each pass, so that just one bad record is present at a time.
    journal::Journal j = journal::Parse(run.journal);
    // A copy of a valid record with only its folder and number altered, so nothing but the name
    // can be the ground for refusal.
    journal::Record evil = j.records.front();
    evil.folder = name;
    evil.seq = 2;
    j.records.push_back(evil);
    VectorLines lines;
    SweepOptions options = TestOptions();
    options.undo = &j;
    SweepUserFolders(platform::Default(), tree.base(), lines, options);
    EXPECT_THAT(lines.lines, ElementsAre(tree.base() + std::string(kFailSuffix) +
                                         "  (record 2 of the journal names no user folder: '" + name + "')"));
    // Record 1 is valid and could have been undone, yet the edit is still there: the names are
    // checked before the first change is made.
    EXPECT_EQ(Slurp(tree.root() / "alice" / "userinfo.txt"), "[OTHERS]\r\nUTF8LISTING=1\r\n");
  }
}

// The journal read back from its file: whole, or refused naming the file.
TEST(UndoTest, JournalsAreReadFromTheirFilesOnly) {
  // The journals are kept in `side`, apart from the swept tree.
  TempTree tree, side;
  tree.Settings("alice", "[OTHERS]\r\nUTF8LISTING=0\r\n");
  Swept run = Sweep(tree, 0);
  const fs::path good = side.root() / "run.journal";
  Write(good, run.journal);
  journal::Journal j = LoadJournal(platform::Default(), good.string());
  EXPECT_EQ(j.records.size(), 1u);
  Write(side.root() / "cut.journal", run.journal.substr(0, run.journal.size() - 3));
  struct {
    std::string path;
    const char* error;  // a part of it
  } bad[] = {
      {(side.root() / "cut.journal").string(), "cut.journal: line 3 of the journal is cut off"},
      {(side.root() / "missing.journal").string(), "cannot read the journal: "},
      {side.root().string() + "/", "names a folder, not a journal"},
  };
  for (const auto& b : bad) {
    try {
      LoadJournal(platform::Default(), b.path);
      // Reached only if loading did not throw; LoadJournal reports a bad journal by exception, not
      // by a status.
      ADD_FAILURE() << b.path << " accepted";
    } catch (const journal::BadJournal& e) {
      EXPECT_THAT(e.what(), testing::HasSubstr(b.error));
    }
  }
}

// A journal of another folder (its identity) changes nothing.
TEST(UndoTest, AJournalOfAnotherFolderIsRefusedWhole) {
  TempTree tree;
  tree.Settings("alice", "[OTHERS]\r\nUTF8LISTING=0\r\n");
  Swept run = Sweep(tree, 0);
  journal::Journal j = journal::Parse(run.journal);
  // Only the folder's identity is altered; the records still match the files, so an undo that
  // skipped this check would go through.
  j.header.base_inode += 1;
  VectorLines lines;
  SweepOptions options = TestOptions();
  options.undo = &j;
  SweepUserFolders(platform::Default(), tree.base(), lines, options);
  EXPECT_THAT(lines.lines, ElementsAre(testing::HasSubstr("FAIL!  (not the folder the journal is of")));
  EXPECT_EQ(Slurp(tree.root() / "alice" / "userinfo.txt"), "[OTHERS]\r\nUTF8LISTING=1\r\n");
}

#ifndef _WIN32
// The journal's own file: made new, for its owner only, never over a file
// or a link, never in the base folder or below it; then read back.
TEST(JournalFileTest, NewOwnersOnlyAndOutsideTheFolder) {
  TempTree tree, side;
  tree.Settings("alice", "[OTHERS]\r\nUTF8LISTING=0\r\n");
  // A path through this link looks as if it lay in `side` but ends up in alice's folder, so
  // comparing path text alone would let it pass.
  fs::create_directory_symlink(tree.root() / "alice", side.root() / "into-tree");
  Write(side.root() / "taken.journal", "theirs");
  // The target does not exist. Opening the journal through the link would create "elsewhere",
  // which is checked for after the loop.
  fs::create_symlink(side.root() / "elsewhere", side.root() / "link.journal");
  const std::pair<std::string, const char*> refused[] = {
      {(side.root() / "taken.journal").string(), "cannot create the journal: File exists"},
      {(side.root() / "link.journal").string(), "cannot create the journal: File exists"},
      {tree.base() + "run.journal", "the journal must not lie inside the folder it is of"},
      {(tree.root() / "alice" / "run.journal").string(), "the journal must not lie inside the folder it is of"},
      {(side.root() / "into-tree" / "run.journal").string(), "the journal must not lie inside the folder it is of"},
      {(side.root() / "nothere" / "run.journal").string(), "cannot create the journal: No such file or directory"},
  };
  for (const auto& [path, why] : refused) {
    VectorLines lines;
    SweepOptions options = TestOptions();
    options.journal = path;
    SweepUserFolders(platform::Default(), tree.base(), lines, options);
    EXPECT_THAT(lines.lines, ElementsAre(testing::AllOf(testing::HasSubstr(std::string(kFailSuffix)),
                                                        testing::HasSubstr(why))))
        << path;
    // The value is still 0, so no edit was made without a journal, and the next case starts from
    // the same state.
    EXPECT_EQ(Slurp(tree.root() / "alice" / "userinfo.txt"), "[OTHERS]\r\nUTF8LISTING=0\r\n");
  }
  EXPECT_EQ(Slurp(side.root() / "taken.journal"), "theirs");
  EXPECT_FALSE(fs::exists(side.root() / "elsewhere"));
  EXPECT_FALSE(fs::exists(tree.root() / "alice" / "run.journal"));

  const fs::path good = side.root() / "run.journal";
  VectorLines lines;
  SweepOptions options = TestOptions();
  options.journal = good.string();
  SweepUserFolders(platform::Default(), tree.base(), lines, options);
  EXPECT_THAT(lines.lines, ElementsAre("alice" + std::string(kOkSuffix)));
  // Masked to the permission bits and compared for equality, so the mode must be exactly 0600: any
  // bit for group or others fails the test.
  EXPECT_EQ(fs::status(good).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THAT(Undo(tree, Slurp(good)), ElementsAre("alice" + std::string(kUndoneSuffix)));
  EXPECT_EQ(Slurp(tree.root() / "alice" / "userinfo.txt"), "[OTHERS]\r\nUTF8LISTING=0\r\n");
}

#endif

#ifdef _WIN32
constexpr int kIoError = 1117;  // ERROR_IO_DEVICE
// The journal's steps; the second of a pair fails each time with the
// first's, so that cutting a failed append off fails too.
const std::pair<const char*, const char*> kJournalSteps[] = {
    {"CreateFileW(journal)", ""}, {"GetFinalPathNameByHandleW", ""}, {"GetFileInformationByHandle(journal)", ""},
    {"WriteFile", ""},  {"FlushFileBuffers", ""},  {"WriteFile", "SetEndOfFile"}, {"FlushFileBuffers", "SetFilePointerEx"},
};
const char kWrite[] = "WriteFile", kFlush[] = "FlushFileBuffers", kCut[] = "SetEndOfFile";
#else
// The error code the hook returns to make a step fail; 0 lets the step go ahead.
constexpr int kIoError = EIO;
// The first name is the step that fails at its nth call; the second, if not empty, fails at each
// call. A failed write or flush paired with "ftruncate" is the case where the torn bytes cannot be
// taken back.
const std::pair<const char*, const char*> kJournalSteps[] = {
    {"openat", ""}, {"write", ""}, {"fdatasync", ""}, {"fsync", ""}, {"write", "ftruncate"}, {"fdatasync", "ftruncate"},
};
const char kWrite[] = "write", kFlush[] = "fdatasync", kCut[] = "ftruncate";
#endif

// Each step of the journal failing in turn, for its first calls: the
// journal never holds a torn line, and every change made has its record.
TEST(JournalFileTest, EveryStepFailingKeepsTheJournalWhole) {
  int faults = 0;
  for (const auto& [step, cut] : kJournalSteps) {
    // The fault moves from the first call to the sixth, each time with fresh trees, so it strikes
    // at different points of the journal's life.
    for (int n = 1; n <= 6; ++n) {
      TempTree tree, side;
      MakeUserFolders(tree, 6);
      const fs::path path = side.root() / "run.journal";
      int calls = 0;
      VectorLines lines;
      {
        // `calls` goes up only when the step's name matches. With n = 3 the first two calls
        // succeed, the third gets the error and later ones succeed again. The guard's scope ends
        // before the checks, so that reading and undoing run without faults.
        HookGuard hook([&](std::string_view s) { return (s == step && ++calls == n) || s == cut ? kIoError : 0; });
        SweepOptions options = TestOptions();
        options.journal = path.string();
        SweepUserFolders(platform::Default(), tree.base(), lines, options);
      }
      // Adds 1 only if the step was reached n times; otherwise nothing was injected at this n and
      // the sweep ran undisturbed.
      faults += calls >= n;
      SCOPED_TRACE(std::string(step) + " #" + std::to_string(n) + (*cut ? std::string(" and ") + cut : ""));
      size_t edited = CountEdited(tree, 6);
      // No file means the journal was never created, and an empty one means its first line was
      // never kept; in both cases no folder may have been edited.
      if (!fs::exists(path)) {
        EXPECT_EQ(edited, 0u);
        continue;
      }
      std::string text = Slurp(path);
      if (text.empty()) {
        EXPECT_EQ(edited, 0u);
        continue;
      }
      journal::Journal j = journal::Parse(text);
      std::set<std::string> recorded;
      for (const journal::Record& r : j.records) recorded.insert(r.folder);
      for (const auto& entry : fs::directory_iterator(tree.root())) {
        // Checked in one direction only: an edited folder must have a record, but a record may
        // stand without its edit, because it is written first and the sweep can stop in between.
        if (Slurp(entry.path() / "userinfo.txt") == kOneSettings) {
          EXPECT_TRUE(recorded.count(entry.path().filename().string())) << entry.path();
        }
      }
      // Also covers records whose change was never made: undoing them must not leave any folder
      // edited.
      Undo(tree, text);
      EXPECT_EQ(CountEdited(tree, 6), 0u);
    }
  }
  std::printf("figure: %d faults injected into the journal's steps; no torn line, no change without its record\n",
              faults);
}

// An append whose bytes were written but not flushed is cut off again; when
// that fails too, every later append fails, so that no whole line follows
// the torn one.
TEST(JournalFileTest, AFailedAppendIsCutOffOrEveryLaterOneFails) {
  TempTree tree, side;
  std::unique_ptr<platform::Folder> base;
  ASSERT_TRUE(platform::Default().OpenFolder(tree.base(), platform::Mode::kReal, &base).ok());
  // The first round lets the cut succeed, the second makes it fail as well.
  for (bool cut_fails : {false, true}) {
    const fs::path path = side.root() / (cut_fails ? "broken.journal" : "cut.journal");
    std::unique_ptr<platform::AppendFile> file;
    ASSERT_TRUE(platform::Default().CreateJournal(path.string(), *base, &file).ok());
    // A good line written before the fault, to show that cutting off goes back to the end of this
    // line and not to the start of the file.
    ASSERT_TRUE(file->Append("one\n").ok());
    {
      int flushes = 0;
      HookGuard hook([&](std::string_view s) {
        // The post-increment makes only the first flush fail. The cut fails at each call, but only
        // in the second round.
        return (s == kFlush && flushes++ == 0) || (cut_fails && s == kCut) ? kIoError : 0;
      });
      platform::Status s = file->Append("two\n");
      EXPECT_FALSE(s.ok());
      EXPECT_THAT(s.message(), testing::HasSubstr("cannot flush the journal"));
    }
    // The hook is gone by now, so a failure here comes from the file remembering that its end is
    // torn, not from a new fault.
    platform::Status later = file->Append("three\n");
    EXPECT_EQ(later.ok(), !cut_fails) << later.message();
    file.reset();
    // When the cut works the file goes back to the 4 bytes of "one\n" and "three\n" follows them.
    // When it fails "two\n" stays and "three\n" is refused.
    EXPECT_EQ(Slurp(path), cut_fails ? "one\ntwo\n" : "one\nthree\n");
  }
  // A write that fails leaves nothing of its bytes.
  const fs::path path = side.root() / "write.journal";
  std::unique_ptr<platform::AppendFile> file;
  ASSERT_TRUE(platform::Default().CreateJournal(path.string(), *base, &file).ok());
  {
    // Only writing fails here; cutting off still works, so the file stays usable and the next
    // append must succeed.
    HookGuard hook([&](std::string_view s) { return s == kWrite ? kIoError : 0; });
    EXPECT_FALSE(file->Append("one\n").ok());
  }
  EXPECT_TRUE(file->Append("two\n").ok());
  // Closes the journal before it is read back.
  file.reset();
  EXPECT_EQ(Slurp(path), "two\n");
}

}  // namespace
