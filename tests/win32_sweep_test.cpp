// What only Windows has: attribute bits, UTF-16 names, names Windows would
// alter, a server holding the file open or racing the replace, links made by
// the Windows API, the run lock, leftovers of a killed run.
#include <windows.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <cstdio>
#include <map>
#include <thread>

#include "helpers.h"
#include "win32_children.h"
#include "win32_files.h"
#include "platform/fault_hook.h"

namespace {

using namespace testing_helpers;
using namespace win32_test_children;
using namespace win32_test_files;
using testing::IsEmpty;
using testing::UnorderedElementsAre;

const char kZero[] = "[OTHERS]\r\nUTF8LISTING=0\r\n";
const char kEdited[] = "[OTHERS]\r\nUTF8LISTING=1\r\n";
// A value to add: the edit takes the replace, where 0 to 1 is written into
// the file itself.
const char kNoValue[] = "[OTHERS]\r\n";

// How often each step was made during a sweep.
struct StepCounts {
  std::map<std::string, int, std::less<>> made;
  int operator[](std::string_view step) const {
    auto found = made.find(step);
    return found == made.end() ? 0 : found->second;
  }
};

std::vector<std::string> Sweep(const TempTree& tree, std::vector<std::string>* reasons = nullptr,
                               std::vector<std::string>* notes = nullptr) {
  VectorLines lines;
  SweepOptions options = TestOptions();
  options.on_result = OnFailure([&](const std::string&, const std::string& why) {
    if (reasons) reasons->push_back(why);
  });
  options.on_note = [&](const std::string& note) {
    if (notes) notes->push_back(note);
  };
  SweepUserFolders(platform::Default(), tree.base(), lines, options);
  return lines.lines;
}

long Count(const std::string& report, const std::string& name) {
  size_t at = report.find(name + "=");
  return at == std::string::npos ? -1 : std::stol(report.substr(at + name.size() + 1));
}


TEST(Win32SweepTest, HiddenFoldersAreHandledSystemFoldersNeverDelivered) {
  TempTree tree;
  tree.Settings("hidden", kZero);
  tree.Settings("system", kZero);
  ASSERT_TRUE(::SetFileAttributesW((tree.root() / "hidden").c_str(), FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(::SetFileAttributesW((tree.root() / "system").c_str(), FILE_ATTRIBUTE_SYSTEM));
  EXPECT_THAT(Sweep(tree), UnorderedElementsAre("hidden  ------  OK!"));
  EXPECT_EQ(Slurp(tree.root() / "system" / "userinfo.txt"), kZero);
}

TEST(Win32SweepTest, NamesOutsideTheCodePageAreKept) {
  TempTree tree;
  const std::string greek = "\xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1";           // Ωμέγα
  const std::string emoji = "\xE7\x94\xA8\xE6\x88\xB6\xF0\x9F\x98\x80";           // 用戶😀
  for (const std::string& name : {greek, emoji}) {
    fs::create_directories(tree.root() / fs::u8path(name));
    std::ofstream(tree.root() / fs::u8path(name) / "userinfo.txt", std::ios::binary) << kZero;
  }
  EXPECT_THAT(Sweep(tree), UnorderedElementsAre(greek + "  ------  OK!", emoji + "  ------  OK!"));
  EXPECT_EQ(Slurp(tree.root() / fs::u8path(emoji) / "userinfo.txt"), kEdited);
}

TEST(Win32SweepTest, ReadOnlyAttributeRefusesTheWrite) {
  TempTree tree;
  auto file = tree.Settings("locked", kZero);
  tree.Settings("later", kZero);
  ASSERT_TRUE(::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_THAT(Sweep(tree), UnorderedElementsAre("locked  ------  FAIL!  (userinfo.txt is read-only)", "later  ------  OK!"));
  EXPECT_EQ(Slurp(file), kZero);
  EXPECT_TRUE(::GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_READONLY);
}

// With plain paths Windows drops a trailing dot or space and takes CON for
// the console: each of these folders would be checked or written as another.
TEST(Win32SweepTest, NamesWindowsWouldAlterReachTheirOwnFile) {
  TempTree tree;
  const std::vector<std::string> names = {"eve", "eve.", "ann ", "CON", "lpt1.txt", "x. . "};
  for (const std::string& name : names) {
    ASSERT_TRUE(::CreateDirectoryW((Verbatim(tree.root()) + L"\\" + fs::u8path(name).wstring()).c_str(), nullptr))
        << name;
  }
  WriteVerbatim(Verbatim(tree.root() / "eve" / "userinfo.txt"), kEdited);
  for (size_t i = 1; i < names.size(); ++i) {
    WriteVerbatim(Verbatim(tree.root()) + L"\\" + fs::u8path(names[i]).wstring() + L"\\userinfo.txt", kZero);
  }
  EXPECT_THAT(Sweep(tree), UnorderedElementsAre("eve  ------  PASS!", "eve.  ------  OK!", "ann   ------  OK!",
                                                "CON  ------  OK!", "lpt1.txt  ------  OK!", "x. .   ------  OK!"));
  for (size_t i = 1; i < names.size(); ++i) {
    EXPECT_EQ(ReadVerbatim(Verbatim(tree.root()) + L"\\" + fs::u8path(names[i]).wstring() + L"\\userinfo.txt"),
              kEdited)
        << names[i];
  }
  EXPECT_EQ(ReadVerbatim(Verbatim(tree.root() / "eve" / "userinfo.txt")), kEdited);
  RemoveVerbatim(Verbatim(tree.root()));
}

// The file system matches names without regard to case: so must the sweep.
TEST(Win32SweepTest, SettingsFileNamedInAnyCaseIsEdited) {
  TempTree tree;
  const std::pair<const char*, const char*> cases[] = {{"mixed", "UserInfo.txt"}, {"upper", "USERINFO.TXT"}};
  for (auto [folder, file] : cases) std::ofstream(tree.Folder(folder) / file, std::ios::binary) << kZero;
  EXPECT_THAT(Sweep(tree), UnorderedElementsAre("mixed  ------  OK!", "upper  ------  OK!"));
  for (auto [folder, file] : cases) EXPECT_EQ(Slurp(tree.root() / folder / file), kEdited) << file;
}

// A base folder whose name ends in a dot is that folder, not its sibling
// without the dot; "." and ".." on the way are still resolved.
TEST(Win32SweepTest, BaseFolderEndingInADotIsItself) {
  TempTree tree;
  for (const wchar_t* name : {L"Inb.", L"Inb", L"Inb.\\u", L"Inb\\u"}) {
    ASSERT_TRUE(::CreateDirectoryW((Verbatim(tree.root()) + L"\\" + name).c_str(), nullptr));
  }
  WriteVerbatim(Verbatim(tree.root()) + L"\\Inb.\\u\\userinfo.txt", kZero);
  WriteVerbatim(Verbatim(tree.root()) + L"\\Inb\\u\\userinfo.txt", kZero);
  for (const std::string& base : {tree.root().string() + "\\Inb.\\", tree.root().string() + "\\Inb\\..\\Inb.\\"}) {
    VectorLines lines;
    SweepUserFolders(platform::Default(), base, lines, TestOptions());
    EXPECT_THAT(lines.lines, testing::ElementsAre(testing::StartsWith("u  ------  "))) << base;
  }
  EXPECT_EQ(ReadVerbatim(Verbatim(tree.root()) + L"\\Inb.\\u\\userinfo.txt"), kEdited);
  EXPECT_EQ(ReadVerbatim(Verbatim(tree.root()) + L"\\Inb\\u\\userinfo.txt"), kZero);
  RemoveVerbatim(Verbatim(tree.root()));
}

// The flush after the swap (of a value added) stands in no one's way: the
// server can open its file to read and write while it runs.
TEST(Win32SweepTest, ServerCanOpenItsFileDuringTheLastFlush) {
  TempTree tree;
  fs::path file = tree.Settings("u", kNoValue);
  int flushes = 0;
  DWORD refused = 0;
  bool tried = false;
  std::vector<std::string> lines;
  {
    HookGuard guard([&](std::string_view step) {
      if (step == "FlushFileBuffers" && ++flushes == 2) {
        tried = true;
        HANDLE h = ::CreateFileW(file.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) refused = ::GetLastError();
        else ::CloseHandle(h);
      }
      return 0;
    });
    lines = Sweep(tree);
  }
  EXPECT_THAT(lines, UnorderedElementsAre("u  ------  OK!"));
  EXPECT_TRUE(tried);
  EXPECT_EQ(refused, 0u);
  EXPECT_EQ(Slurp(file), kEdited);
}

TEST(Win32SweepTest, PathsLongerThanTheOldLimit) {
  TempTree tree;
  std::wstring base = Verbatim(tree.root());
  for (int i = 0; i < 3; ++i) {
    base += L"\\" + std::wstring(100, static_cast<wchar_t>(L'a' + i));
    ASSERT_TRUE(::CreateDirectoryW(base.c_str(), nullptr));
  }
  ASSERT_TRUE(::CreateDirectoryW((base + L"\\user").c_str(), nullptr));
  WriteVerbatim(base + L"\\user\\userinfo.txt", kZero);
  VectorLines lines;
  // The base folder as the administrator gives it: a plain full path.
  SweepUserFolders(platform::Default(), fs::path(base.substr(4)).string() + "\\", lines, TestOptions());
  EXPECT_EQ(lines.lines, std::vector<std::string>{"user  ------  OK!"});
  EXPECT_EQ(ReadVerbatim(base + L"\\user\\userinfo.txt"), kEdited);
  RemoveVerbatim(Verbatim(tree.root()));
}

// Only "file not found" is a missing file: any other error on the way to
// it is that folder's FAIL, never a PASS.
TEST(Win32SweepTest, ErrorsOtherThanNotFoundAreFailures) {
  struct Case {
    const char* step;
    int error;
    bool with_file;
  } cases[] = {
      {"NtQueryDirectoryFile", ERROR_ACCESS_DENIED, false},
      {"NtQueryDirectoryFile", ERROR_BAD_NETPATH, true},
      {"NtQueryDirectoryFile", ERROR_PATH_NOT_FOUND, false},
      {"CreateFileW", ERROR_PATH_NOT_FOUND, true},
      {"CreateFileW", ERROR_FILENAME_EXCED_RANGE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " " + std::to_string(c.error));
    TempTree tree;
    if (c.with_file) {
      tree.Settings("u", kEdited);
    } else {
      tree.Folder("u");
    }
    int seen = 0;
    std::vector<std::string> reasons;
    std::vector<std::string> lines;
    {
      // The first open is the user folder's; the one after it the file's.
      HookGuard guard([&](std::string_view step) {
        return step == c.step && ++seen == (std::string_view(c.step) == "CreateFileW" ? 2 : 1) ? c.error : 0;
      });
      lines = Sweep(tree, &reasons);
    }
    EXPECT_THAT(lines, UnorderedElementsAre(FailLine("u")));
    EXPECT_TRUE(Contains(reasons, "(" + std::to_string(c.error) + ")")) << testing::PrintToString(reasons);
  }
}

TEST(Win32SweepTest, SubFolderListsItsEntries) {
  TempTree tree;
  tree.Folder("outer/inner");
  std::unique_ptr<platform::Folder> base, outer;
  ASSERT_TRUE(platform::Default().OpenFolder(tree.base(), platform::Mode::kReal, &base).ok());
  ASSERT_TRUE(base->OpenFolder("outer", &outer).ok());
  std::vector<std::string> names;
  platform::FolderEntry entry;
  platform::Status s;
  while ((s = outer->Next(platform::kUserFolderMask, &entry)).ok()) names.push_back(entry.name);
  EXPECT_EQ(s.code(), platform::Status::Code::kNotFound) << s.message();
  EXPECT_THAT(names, testing::Contains("inner"));
}

// A second sweep of the same folder, by another path to it or from another
// process, is kept out while the first runs, and let in after.
TEST(Win32SweepTest, RunLockKeepsASecondSweepOut) {
  TempTree tree;
  tree.Settings("u", kZero);
  std::unique_ptr<platform::Folder> first;
  ASSERT_TRUE(platform::Default().OpenFolder(tree.base(), platform::Mode::kReal, &first).ok());
  ASSERT_TRUE(first->LockRun().ok());
  std::unique_ptr<platform::Folder> again;
  ASSERT_TRUE(platform::Default().OpenFolder(tree.base(), platform::Mode::kReal, &again).ok());
  EXPECT_FALSE(again->LockRun().ok()) << "the same thread may not enter twice";

  VectorLines lines;
  std::vector<std::string> reasons;
  SweepOptions options = TestOptions();
  options.on_result = OnFailure([&](const std::string&, const std::string& why) { reasons.push_back(why); });
  // Another spelling of the same folder meets the same lock.
  std::string other = (tree.root() / "u" / ".." / "").string();
  SweepUserFolders(platform::Default(), other, lines, options);
  EXPECT_THAT(lines.lines, ElementsAre(FailLine(DisplayText(other))));
  EXPECT_TRUE(Contains(reasons, "another sweep is running")) << testing::PrintToString(reasons);

  std::wstring command = L"\"" + WinePath(SWEEP_PROGRAM) + L"\"";
  for (const std::string& arg : TestArgs()) command += L" \"" + fs::u8path(arg).wstring() + L"\"";
  DWORD status = 0;
  Finish(Start(command + L" \"" + tree.root().wstring() + L"\""), &status);
  EXPECT_EQ(status, 2u) << "another process is kept out too";
  EXPECT_EQ(Slurp(tree.root() / "u" / "userinfo.txt"), kZero);

  first.reset();
  EXPECT_THAT(Sweep(tree), UnorderedElementsAre("u  ------  OK!"));
}

// What a killed run left: our temporary files whose process is gone are
// removed, a missing original comes back from the second name our run gave
// it (its name records the run and the file's ID, which is its own), and an
// earlier version's backup beside an existing file is kept. Each is said;
// nothing else is touched.
// The suffix a run that is gone (no process 4000000000) gives `file` as a
// second name: the run, a counter, the file's ID and the hash of its content.
std::string SecondNameOf(const fs::path& file, std::string_view content) {
  HANDLE h = ::CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  BY_HANDLE_FILE_INFORMATION info{};
  ::GetFileInformationByHandle(h, &info);
  ::CloseHandle(h);
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : content) hash = (hash ^ c) * 1099511628211ull;
  return ".tmp-4000000000-1-0-" +
         std::to_string((static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow) + "-" +
         std::to_string(hash) + ".old";
}

TEST(Win32SweepTest, RecoveryFinishesWhatAKilledRunLeft) {
  TempTree tree;
  const std::string dead = ".tmp-4000000000-123-0";  // no such process
  const std::string alive = ".tmp-" + std::to_string(::GetCurrentProcessId()) + "-5-0";
  tree.Settings("temp", kZero);
  std::ofstream(tree.root() / "temp" / ("userinfo.txt" + dead)) << "half";
  tree.Folder("missing");
  fs::path made = tree.root() / "missing" / "made";
  std::ofstream(made, std::ios::binary) << kZero;
  const std::string second = SecondNameOf(made, kZero);
  fs::rename(made, tree.root() / "missing" / ("userinfo.txt" + second));
  tree.Settings("both", "[OTHERS]\r\nDEFAULT=server\r\n");
  std::ofstream(tree.root() / "both" / ("userinfo.txt" + dead + ".old"), std::ios::binary) << kZero;
  tree.Settings("foreign", kZero);
  for (const std::string& name : {alive, std::string(".tmp-notours"), std::string(".tmp-1-2-3-4")}) {
    std::ofstream(tree.root() / "foreign" / ("userinfo.txt" + name)) << "keep";
  }
  std::vector<std::string> notes;
  // A dry run only says what a real run would do.
  VectorLines dry_lines;
  SweepOptions dry = TestOptions();
  dry.dry_run = true;
  dry.on_note = [&](const std::string& note) { notes.push_back(note); };
  SweepUserFolders(platform::Default(), tree.base(), dry_lines, dry);
  EXPECT_TRUE(Contains(notes, "Would remove ")) << testing::PrintToString(notes);
  EXPECT_TRUE(Contains(notes, "Would restore ")) << testing::PrintToString(notes);
  EXPECT_TRUE(fs::exists(tree.root() / "temp" / ("userinfo.txt" + dead)));
  EXPECT_TRUE(fs::exists(tree.root() / "missing" / ("userinfo.txt" + second)));
  EXPECT_FALSE(fs::exists(tree.root() / "missing" / "userinfo.txt"));
  notes.clear();
  EXPECT_THAT(Sweep(tree, nullptr, &notes),
              UnorderedElementsAre("temp  ------  OK!", "missing  ------  OK!", "both  ------  OK!",
                                   "foreign  ------  OK!"));
  EXPECT_EQ(notes.size(), 3u) << testing::PrintToString(notes);
  EXPECT_TRUE(Contains(notes, "Removed ")) << testing::PrintToString(notes);
  EXPECT_TRUE(Contains(notes, "Restored ")) << testing::PrintToString(notes);
  EXPECT_TRUE(Contains(notes, "Kept ")) << testing::PrintToString(notes);
  EXPECT_FALSE(fs::exists(tree.root() / "temp" / ("userinfo.txt" + dead)));
  EXPECT_EQ(Slurp(tree.root() / "missing" / "userinfo.txt"), kEdited);
  EXPECT_FALSE(fs::exists(tree.root() / "missing" / ("userinfo.txt" + second)));
  EXPECT_EQ(Slurp(tree.root() / "both" / ("userinfo.txt" + dead + ".old")), kZero);
  for (const std::string& name : {alive, std::string(".tmp-notours"), std::string(".tmp-1-2-3-4")}) {
    EXPECT_EQ(Slurp(tree.root() / "foreign" / ("userinfo.txt" + name)), "keep") << name;
  }
}

// A read-only leftover cannot be deleted: the real run fails the folder, and
// the dry run must say so with the same reason, not that it would change it.
TEST(Win32SweepTest, DryRunPredictsALeftoverTheRealRunCannotRemove) {
  TempTree tree;
  tree.Settings("a", kZero);
  fs::path leftover = tree.root() / "a" / "userinfo.txt.tmp-4000000000-123-0";
  std::ofstream(leftover) << "half";
  ASSERT_TRUE(::SetFileAttributesW(leftover.c_str(), FILE_ATTRIBUTE_READONLY));
  VectorLines dry_lines;
  std::vector<std::string> dry;
  SweepOptions options = TestOptions();
  options.dry_run = true;
  options.on_result = OnFailure([&](const std::string&, const std::string& why) { dry.push_back(why); });
  SweepUserFolders(platform::Default(), tree.base(), dry_lines, options);
  std::vector<std::string> real;
  Sweep(tree, &real);
  ::SetFileAttributesW(leftover.c_str(), FILE_ATTRIBUTE_NORMAL);
  ASSERT_EQ(real.size(), 1u);
  EXPECT_EQ(dry, real);
}

// A server that keeps its file open for writing would go on writing into
// the file we swap out, and keeps the write in place out: refused, with
// that reason, and the file intact, for a value of the same length (tried
// in place first, then by the replace) and one to add.
TEST(Win32SweepTest, FileHeldOpenForWritingFailsIntact) {
  for (const char* before : {kZero, kNoValue}) {
    SCOPED_TRACE(before);
    TempTree tree;
    auto file = tree.Settings("busy", before);
    HANDLE held = ::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::vector<std::string> reasons;
    StepCounts steps;
    {
      HookGuard guard([&](std::string_view step) {
        ++steps.made[std::string(step)];
        return 0;
      });
      EXPECT_THAT(Sweep(tree, &reasons), UnorderedElementsAre(FailLine("busy")));
    }
    EXPECT_TRUE(Contains(reasons, "held open for writing by another process")) << testing::PrintToString(reasons);
    EXPECT_EQ(steps["CreateFileW(in place)"], before == kZero ? 1 : 0);
    EXPECT_EQ(steps["WriteFile(in place)"], 0);
    ::CloseHandle(held);
    EXPECT_EQ(Slurp(file), before);
    EXPECT_THAT(Leftovers(tree.root()), IsEmpty());
    EXPECT_THAT(Sweep(tree), UnorderedElementsAre("busy  ------  OK!"));
  }
}

// A value of the same length goes into the file itself: one write, one
// flush, no temporary file, no rename, the file's identity kept. A value
// to add, or a write in place the system refuses (another process has the
// file open), takes the replace.
TEST(Win32SweepTest, SameLengthEditGoesInPlaceOthersReplace) {
  struct Case {
    const char* name;
    const char* before;
    DWORD refuse_in_place;  // injected into the in-place open
    bool in_place;
  };
  const Case cases[] = {
      {"same length", kZero, 0, true},
      {"a value to add", kNoValue, 0, false},
      {"same length, refused by a sharing violation", kZero, ERROR_SHARING_VIOLATION, false},
      {"same length, refused as access denied", kZero, ERROR_ACCESS_DENIED, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    auto file = tree.Settings("u", c.before);
    const std::uint64_t id = FileId(file);
    StepCounts steps;
    std::vector<std::string> lines;
    {
      HookGuard guard([&](std::string_view step) {
        ++steps.made[std::string(step)];
        return step == "CreateFileW(in place)" ? static_cast<int>(c.refuse_in_place) : 0;
      });
      lines = Sweep(tree);
    }
    EXPECT_THAT(lines, UnorderedElementsAre("u  ------  OK!"));
    EXPECT_EQ(steps["WriteFile(in place)"], c.in_place ? 1 : 0);
    EXPECT_EQ(steps["FlushFileBuffers(in place)"], c.in_place ? 1 : 0);
    int renames = steps["SetFileInformationByHandle(FileRenameInfoEx)"] + steps["SetFileInformationByHandle(FileRenameInfo)"];
    EXPECT_EQ(renames > 0, !c.in_place);
    EXPECT_EQ(FileId(file) == id, c.in_place);
    EXPECT_THAT(Slurp(file), testing::HasSubstr("UTF8LISTING=1"));
    EXPECT_THAT(Leftovers(tree.root()), IsEmpty());
  }
}

// The read-only attribute needs no write access, so the write in place's
// sharing mode does not keep it out: set just before our write or after
// it, the file gets its old bytes back, and the edit is refused as on a
// file read-only from the start.
TEST(Win32SweepTest, ReadOnlyRacingTheWriteInPlaceGetsTheOldBytes) {
  for (const char* at : {"WriteFile(in place)", "FlushFileBuffers(in place)",
                         "GetFileInformationByHandleEx(after the write)"}) {
    SCOPED_TRACE(at);
    TempTree tree;
    auto file = tree.Settings("u", kZero);
    bool set = false;
    std::vector<std::string> lines;
    {
      HookGuard guard([&](std::string_view step) {
        if (!set && step == at) set = ::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY);
        return 0;
      });
      lines = Sweep(tree);
    }
    ASSERT_TRUE(set) << ::GetLastError();
    EXPECT_THAT(lines, UnorderedElementsAre("u  ------  FAIL!  (userinfo.txt is read-only)"));
    EXPECT_EQ(Slurp(file), kZero);
    EXPECT_TRUE(::GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_READONLY);
    ::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
  }
}

// A scanner holding the file for a moment without sharing is waited out.
TEST(Win32SweepTest, BriefSharingViolationIsWaitedOut) {
  TempTree tree;
  auto file = tree.Settings("scanned", kZero);
  HANDLE held = ::CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::thread release([&] {
    ::Sleep(40);
    ::CloseHandle(held);
  });
  EXPECT_THAT(Sweep(tree), UnorderedElementsAre("scanned  ------  OK!"));
  release.join();
  EXPECT_EQ(Slurp(file), kEdited);
}

// A reader that shares writing but not deleting keeps out the rename, not a
// write into the file: a value of the same length is edited beside it, one
// to add FAILs intact.
TEST(Win32SweepTest, FileHeldWithoutDeleteSharingFailsIntactUnlessEditedInPlace) {
  for (const char* before : {kZero, kNoValue}) {
    SCOPED_TRACE(before);
    TempTree tree;
    auto file = tree.Settings("busy", before);
    HANDLE held = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::vector<std::string> lines = Sweep(tree);
    ::CloseHandle(held);
    EXPECT_THAT(Leftovers(tree.root()), IsEmpty());
    if (before == kZero) {
      EXPECT_THAT(lines, UnorderedElementsAre("busy  ------  OK!"));
      EXPECT_EQ(Slurp(file), kEdited);
      continue;
    }
    EXPECT_THAT(lines, UnorderedElementsAre(FailLine("busy")));
    EXPECT_EQ(Slurp(file), before);
    EXPECT_THAT(Sweep(tree), UnorderedElementsAre("busy  ------  OK!")) << "fine once the server lets go";
  }
}

TEST(Win32SweepTest, HardLinkFails) {
  TempTree tree;
  TempTree outside;
  auto target = outside.Settings("victim", kZero);
  tree.Folder("linked");
  ASSERT_TRUE(::CreateHardLinkW((tree.root() / "linked" / "userinfo.txt").c_str(), target.c_str(), nullptr));
  EXPECT_THAT(Sweep(tree), UnorderedElementsAre(FailLine("linked")));
  EXPECT_EQ(Slurp(target), kZero);
}

// Every attribute exactly as it was, the archive bit set or clear, and the
// creation time, whether the edit went in place or took the replace.
TEST(Win32SweepTest, ReplacementKeepsAttributesAndCreationTime) {
  const DWORD table[] = {FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_HIDDEN,
                         FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED, FILE_ATTRIBUTE_ARCHIVE,
                         FILE_ATTRIBUTE_NORMAL};
  for (const char* before : {kZero, kNoValue})
  for (DWORD attributes : table) {
    SCOPED_TRACE(std::string(before) + std::to_string(attributes));
    TempTree tree;
    auto file = tree.Settings("kept", before);
    ASSERT_TRUE(::SetFileAttributesW(file.c_str(), attributes));
    DWORD attributes_before = ::GetFileAttributesW(file.c_str());
    WIN32_FILE_ATTRIBUTE_DATA old_data, new_data;
    ASSERT_TRUE(::GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &old_data));
    ::Sleep(20);
    EXPECT_THAT(Sweep(tree), UnorderedElementsAre("kept  ------  OK!"));
    EXPECT_EQ(::GetFileAttributesW(file.c_str()), attributes_before);
    ASSERT_TRUE(::GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &new_data));
    // Wine keeps no creation time of its own (Unix has none to set).
    if (!::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version")) {
      EXPECT_EQ(::CompareFileTime(&old_data.ftCreationTime, &new_data.ftCreationTime), 0);
    }
    EXPECT_EQ(Slurp(file), kEdited);
  }
}

// Stand-in servers in their own processes, beside sweeps that edit the file
// again and again.
class StandInTest : public testing::Test {
 protected:
  // Sweeps `rounds` times (or until a cap of `cap_ms`, far above what the
  // rounds take, so that a loaded machine only makes the test slower);
  // returns the OK lines. With `reset`, the value is set back before each
  // round, to 0 (an edit in place) and in every other round taken out (an
  // edit by the replace).
  int SweepAgainAndAgain(const fs::path& file, int rounds, int cap_ms, bool reset) {
    int ok = 0;
    ULONGLONG end = ::GetTickCount64() + cap_ms;
    for (int i = 0; i < rounds && ::GetTickCount64() < end; ++i) {
      if (reset) {
        std::string bytes = Slurp(file);
        if (size_t at = bytes.find("UTF8LISTING=1"); at != std::string::npos) {
          if (i % 2 == 0) {
            bytes.erase(at, std::string_view("UTF8LISTING=1\r\n").size());
          } else {
            bytes[at + 12] = '0';
          }
          std::ofstream(file, std::ios::binary) << bytes;
        }
      }
      std::vector<std::string> lines = Sweep(tree_);
      ok += lines.size() == 1 && lines[0] == "u  ------  OK!";
    }
    return ok;
  }
  // A stand-in that runs until Stop (or `cap_ms`).
  Child StartUntilStopped(const std::string& mode, const fs::path& file, int cap_ms) {
    static int made = 0;
    std::wstring name = L"utf8listing-test-stop-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                        std::to_wstring(made++);
    stop_ = ::CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    return Start(L"\"" + WinePath(STANDIN_PROGRAM) + L"\" " + fs::path(mode).wstring() + L" \"" + file.wstring() +
                 L"\" " + std::to_wstring(cap_ms) + L" " + name);
  }
  std::string Stop(Child child) {
    ::SetEvent(stop_);
    std::string report = Finish(child);
    ::CloseHandle(stop_);
    return report;
  }
  TempTree tree_;
  HANDLE stop_ = nullptr;
};

std::wstring SweepCommand(const fs::path& folder) {
  std::wstring command = L"\"" + WinePath(SWEEP_PROGRAM) + L"\"";
  for (const std::string& arg : TestArgs()) command += L" \"" + fs::u8path(arg).wstring() + L"\"";
  return command + L" \"" + folder.wstring() + L"\"";
}

// The command-line sweep killed at random moments: every file holds the old
// content or the new, and the next run removes what the killed ones left,
// says so, and finishes the job.
TEST_F(StandInTest, KilledAtRandomMomentsLeavesOldOrNew) {
  const int folders = 40;
  // Every other folder's value is to be added: its kills land in replaces,
  // the others' in writes in place.
  auto before = [](int i) { return i % 2 ? kNoValue : kZero; };
  for (int i = 0; i < folders; ++i) tree_.Settings("u" + std::to_string(i), before(i));
  std::mt19937 random(9);
  int killed = 0;
  size_t leftovers = 0;
  for (int trial = 0; trial < 12; ++trial) {
    Child run = Start(SweepCommand(tree_.root()));
    ::Sleep(std::uniform_int_distribution<int>(0, 400)(random));
    killed += ::TerminateProcess(run.process, 9) != 0;
    Finish(run);
    for (int i = 0; i < folders; ++i) {
      std::string content = Slurp(tree_.root() / ("u" + std::to_string(i)) / "userinfo.txt");
      ASSERT_TRUE(content == before(i) || content == kEdited) << "trial " << trial << " u" << i << ": " << content;
    }
    leftovers += Leftovers(tree_.root()).size();
    // Put some back, so that later kills land in edits again.
    for (int i = trial % 3; i < folders; i += 3) {
      std::ofstream(tree_.root() / ("u" + std::to_string(i)) / "userinfo.txt", std::ios::binary) << before(i);
    }
  }
  // The run after the kills, in process to see its notes.
  size_t left = Leftovers(tree_.root()).size();
  std::vector<std::string> notes;
  std::vector<std::string> lines = Sweep(tree_, nullptr, &notes);
  std::printf("figure: %d runs killed, %zu leftovers seen after them, %zu at the last, %zu notes\n", killed, leftovers,
              left, notes.size());
  EXPECT_EQ(notes.size(), left) << testing::PrintToString(notes);
  for (const std::string& line : lines) EXPECT_FALSE(IsFailLine(line)) << line;
  for (int i = 0; i < folders; ++i) {
    EXPECT_EQ(Slurp(tree_.root() / ("u" + std::to_string(i)) / "userinfo.txt"), kEdited);
  }
  EXPECT_THAT(Leftovers(tree_.root()), IsEmpty());
}

// The name never misses a file: a reader opening it by name all the while
// finds it every time.
TEST_F(StandInTest, NameAlwaysHoldsAFile) {
  auto file = tree_.Settings("u", kZero);
  Child watcher = StartUntilStopped("watch", file, 120000);
  int ok = SweepAgainAndAgain(file, 20, 110000, true);
  std::string report = Stop(watcher);
  std::printf("figure: %d edits watched (half in place, half by the replace), %s", ok, report.c_str());
  EXPECT_GE(ok, 10);
  EXPECT_EQ(Count(report, "missing"), 0) << report;
  EXPECT_GT(Count(report, "opens"), 0) << report;
}

// A server that writes its defaults whenever the file is missing never gets
// the chance: the user's settings stay, edited.
TEST_F(StandInTest, ServerRecreatingAMissingFileNeverFires) {
  auto file = tree_.Settings("u", "[OTHERS]\r\nUTF8LISTING=0\r\nUSER=mine\r\n");
  Child server = StartUntilStopped("recreate", file, 120000);
  int ok = SweepAgainAndAgain(file, 20, 110000, true);
  std::string report = Stop(server);
  std::printf("figure: %d edits (half in place, half by the replace), %s", ok, report.c_str());
  EXPECT_GE(ok, 10);
  EXPECT_EQ(Count(report, "recreated"), 0) << report;
  // The value taken out and added again ends the section.
  EXPECT_EQ(Slurp(file), "[OTHERS]\r\nUSER=mine\r\nUTF8LISTING=1\r\n");
}

// A server rewriting the file in place, by rename and with ReplaceFileW,
// checking after each write that it is still there. Under Wine the rename
// is the classic one, which leaves an instant between the last look and the
// swap: the lost writes are measured, not excluded (see the README).
TEST_F(StandInTest, ConcurrentServerIsMeasured) {
  auto file = tree_.Settings("u", "[OTHERS]\r\nUTF8LISTING=0\r\nCOUNT=0\r\n");
  Child server = StartUntilStopped("rewrite", file, 120000);
  int ok = SweepAgainAndAgain(file, 200, 110000, false);
  std::string report = Stop(server);
  std::printf("figure: %d edits beside the server, %s", ok, report.c_str());
  EXPECT_GT(ok, 0);
  EXPECT_GT(Count(report, "writes"), 0) << report;
  // Whatever happened, the file is one whole version: the server's last or
  // one before it, edited or not.
  std::string last = Slurp(file);
  EXPECT_EQ(last.rfind("[OTHERS]\r\nUTF8LISTING=", 0), 0u) << last;
  EXPECT_NE(last.find("\r\nCOUNT="), std::string::npos) << last;
}

// The command line's journal and undo end to end: every kind of edit put
// back byte for byte, a file changed since left with FAIL, undo twice
// changing nothing, a journal in the base folder (by any spelling) refused,
// a cut-off or corrupt journal refused whole; and the journal's security.
std::string RunSweep(const std::wstring& args, DWORD* status) {
  std::wstring command = L"\"" + WinePath(SWEEP_PROGRAM) + L"\"";
  for (const std::string& arg : TestArgs()) command += L" \"" + fs::u8path(arg).wstring() + L"\"";
  return Finish(Start(command + L" " + args), status);
}

std::wstring Quoted(const fs::path& path) { return L"\"" + path.wstring() + L"\""; }

TEST(Win32JournalTest, UndoPutsBackEveryEditAndNothingElse) {
  TempTree tree, side;
  const std::map<std::string, std::string> originals = {
      {"value", "[OTHERS]\r\nA=1\r\nUTF8LISTING=0\r\nB=2\r\n"},
      {"inserted", "[MAIN]\r\nX=1\r\n[OTHERS]\r\nA=1\r\n\r\n[Z]\r\nY=2\r\n"},
      {"appended", "[MAIN]\r\nX=1"},
      {"cronly", "[OTHERS]\rA=1\r"},
      {"one", "[OTHERS]\r\nUTF8LISTING=1\r\n"},
  };
  for (const auto& [folder, bytes] : originals) tree.Settings(folder, bytes);
  DWORD status = 0;

  // Inside the base folder, by its own path, below it, with other
  // spellings, and under Wine by drive Z:, another path to the same folder.
  std::vector<fs::path> inside = {tree.root() / "run.journal", tree.root() / "value" / "run.journal",
                                  tree.root() / "value" / ".." / "run.journal",
                                  fs::path(Verbatim(tree.root() / "value")) / "run.journal"};
  using UnixName = char*(CDECL*)(const wchar_t*);
  auto unix_name = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
  if (unix_name) {
    char* name = unix_name(tree.root().c_str());
    inside.push_back(fs::path(WinePath(name)) / "value" / "run.journal");
    ::HeapFree(::GetProcessHeap(), 0, name);
  }
  for (const fs::path& path : inside) {
    std::string out = RunSweep(L"--journal=" + Quoted(path) + L" " + Quoted(tree.root()), &status);
    EXPECT_EQ(status, 2u) << path;
    EXPECT_NE(out.find("the journal must not lie inside the folder it is of"), std::string::npos) << out;
  }
  WriteVerbatim(Verbatim(side.root() / "taken.journal"), "theirs");
  std::string out = RunSweep(L"--journal=" + Quoted(side.root() / "taken.journal") + L" " + Quoted(tree.root()), &status);
  EXPECT_EQ(status, 2u);
  EXPECT_NE(out.find("cannot create the journal: "), std::string::npos) << out;
  EXPECT_EQ(Slurp(side.root() / "taken.journal"), "theirs");
  for (const auto& [folder, bytes] : originals) EXPECT_EQ(Slurp(tree.root() / folder / "userinfo.txt"), bytes);

  const fs::path journal = side.root() / "run.journal";
  out = RunSweep(L"--journal=" + Quoted(journal) + L" " + Quoted(tree.root()), &status);
  EXPECT_EQ(status, 0u) << out;
  for (const auto& [folder, bytes] : originals) {
    if (folder != "one") {
      EXPECT_NE(Slurp(tree.root() / folder / "userinfo.txt"), bytes) << folder;
    }
  }
  const std::string text = Slurp(journal);
  EXPECT_EQ(text.rfind("{\"journal\":\"utf8listing-sweep\",\"version\":1,", 0), 0u) << text;

  // Readable and writable by its creator and the administrators only. Wine
  // keeps no descriptor a file is made with (it shows one of its own), so
  // only real Windows can show this.
  if (!unix_name) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL dacl = nullptr;
    ASSERT_EQ(::GetNamedSecurityInfoW(journal.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                      &dacl, nullptr, &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(sd, &control, &revision);
    EXPECT_TRUE(control & SE_DACL_PROTECTED) << "inherits nothing";
    ASSERT_NE(dacl, nullptr);
    std::vector<bool> admins;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      ACCESS_ALLOWED_ACE* ace = nullptr;
      ASSERT_TRUE(::GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
      EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
      admins.push_back(::IsWellKnownSid(&ace->SidStart, WinBuiltinAdministratorsSid));
    }
    ::LocalFree(sd);
    EXPECT_EQ(admins, (std::vector<bool>{true, false})) << "the administrators, then the running user";
  }

  // A journal cut off or changed is refused whole, before anything is done.
  const std::pair<std::string, const char*> bad[] = {
      {text.substr(0, text.size() - 5), "is cut off"},
      {std::string(text).replace(text.find("\"seq\":1"), 7, "\"seq\":7"), "the journal was changed"},
      {"not a journal\n", "not a journal of utf8listing-sweep"},
  };
  for (const auto& [bytes, why] : bad) {
    const fs::path broken = side.root() / "broken.journal";
    fs::remove(broken);
    WriteVerbatim(broken.wstring(), bytes);
    out = RunSweep(L"--undo=" + Quoted(broken), &status);
    EXPECT_EQ(status, 2u) << why;
    EXPECT_NE(out.find(why), std::string::npos) << out;
  }
  EXPECT_EQ(Slurp(tree.root() / "value" / "userinfo.txt"), "[OTHERS]\r\nA=1\r\nUTF8LISTING=1\r\nB=2\r\n");

  out = RunSweep(L"--undo=" + Quoted(journal), &status);
  EXPECT_EQ(status, 0u) << out;
  EXPECT_NE(out.find("value  ------  UNDONE!"), std::string::npos) << out;
  for (const auto& [folder, bytes] : originals) EXPECT_EQ(Slurp(tree.root() / folder / "userinfo.txt"), bytes) << folder;
  out = RunSweep(L"--undo=" + Quoted(journal), &status);
  EXPECT_EQ(status, 0u) << out;
  EXPECT_EQ(out.find("UNDONE!"), std::string::npos) << "undo twice changes nothing: " << out;
  for (const auto& [folder, bytes] : originals) EXPECT_EQ(Slurp(tree.root() / folder / "userinfo.txt"), bytes) << folder;

  // A value changed since is left as it is.
  const fs::path again = side.root() / "again.journal";
  RunSweep(L"--journal=" + Quoted(again) + L" " + Quoted(tree.root()), &status);
  WriteVerbatim(Verbatim(tree.root() / "value" / "userinfo.txt"), "[OTHERS]\r\nUTF8LISTING=2\r\n");
  out = RunSweep(L"--undo=" + Quoted(again), &status);
  EXPECT_EQ(status, 1u) << out;
  EXPECT_NE(out.find("value  ------  FAIL!  (userinfo.txt: UTF8LISTING reads '2' now, not the '1' the sweep wrote; "
                     "left as it is)"),
            std::string::npos)
      << out;
  EXPECT_EQ(Slurp(tree.root() / "value" / "userinfo.txt"), "[OTHERS]\r\nUTF8LISTING=2\r\n");
  EXPECT_EQ(Slurp(tree.root() / "inserted" / "userinfo.txt"), originals.at("inserted"));
}

}  // namespace
