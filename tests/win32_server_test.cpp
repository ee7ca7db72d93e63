// A server beside the sweep on Windows: a file missing for an instant while
// the server saves it, recovery that must not restore over such a save, the
// server's writes in place (never lost, never refused), readers that share
// nothing, every form of FOLDER, and the run lock against a squatter.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <cstdio>
#include <thread>

#include "helpers.h"
#include "win32_children.h"
#include "win32_files.h"
#include "platform/fault_hook.h"

namespace {

using namespace testing_helpers;
using namespace win32_test_children;
using namespace win32_test_files;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::UnorderedElementsAre;

const char kZero[] = "[OTHERS]\r\nUTF8LISTING=0\r\n";
const char kEdited[] = "[OTHERS]\r\nUTF8LISTING=1\r\n";

struct Result {
  std::vector<std::string> lines, reasons, notes;
  std::vector<FolderOutcome> outcomes;
};

Result SweepAt(const std::string& base, bool dry_run = false) {
  Result r;
  VectorLines lines;
  SweepOptions options = TestOptions();
  options.dry_run = dry_run;
  options.on_result = [&](const FolderResult& result) {
    r.outcomes.push_back(result.outcome);
    if (result.outcome == FolderOutcome::kFailed) r.reasons.push_back(result.reason);
  };
  options.on_note = [&](const std::string& note) { r.notes.push_back(note); };
  SweepUserFolders(platform::Default(), base, lines, options);
  r.lines = lines.lines;
  return r;
}

// A server's save that leaves the name missing for a moment (ReplaceFileW's
// two renames): the file is moved aside now and back after `ms`.
class MissingInstant {
 public:
  MissingInstant(const fs::path& file, int ms) : file_(file), aside_(file.wstring() + L".server") {
    moved_ = ::MoveFileExW(file_.c_str(), aside_.c_str(), 0);
    back_ = std::thread([this, ms] {
      ::Sleep(ms);
      put_back_ = ::MoveFileExW(aside_.c_str(), file_.c_str(), 0);
      error_ = put_back_ ? 0 : ::GetLastError();
    });
  }
  ~MissingInstant() {
    if (back_.joinable()) back_.join();
  }
  // Joins; false when the server could not put its file back.
  bool Saved() {
    if (back_.joinable()) back_.join();
    return moved_ && put_back_;
  }
  DWORD error() const { return error_; }

 private:
  std::wstring file_, aside_;
  bool moved_ = false;
  std::atomic<bool> put_back_{false};
  DWORD error_ = 0;
  std::thread back_;
};

// The name of our leftovers as the sweep writes them: the run (process id
// and start time), a counter, the original's file ID and, for a second name
// of the original, the hash of what the run read.
std::uint64_t Hash(std::string_view bytes) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

// A second name of `file` made by a run that is gone (no process 4000000000).
fs::path DeadRunBackup(const fs::path& file, int counter, std::uint64_t id, std::string_view read) {
  return file.parent_path() / ("userinfo.txt.tmp-4000000000-1-" + std::to_string(counter) + "-" + std::to_string(id) +
                               "-" + std::to_string(Hash(read)) + ".old");
}

// A missing instant while the sweep lists the folder, and again while it
// opens the file (K = 1 meets the second more often): never a PASS for "no
// file", never a FAIL "no such file"; the server's file is edited.
TEST(ServerTest, MissingInstantIsLookedAtAgain) {
  for (const char* step : {"NtQueryDirectoryFile", "ReadFile"}) {
    SCOPED_TRACE(step);
    TempTree tree;
    fs::path file = tree.Settings("u", kZero);
    std::unique_ptr<MissingInstant> save;
    int seen = 0;
    Result r;
    {
      // ReadFile's open is the second CreateFileW (the first opens the folder).
      bool listing = std::string_view(step) == "NtQueryDirectoryFile";
      HookGuard guard([&](std::string_view s) {
        if (!save && ((listing && s == step) || (!listing && s == "CreateFileW" && ++seen == 2))) {
          save = std::make_unique<MissingInstant>(file, 15);
        }
        return 0;
      });
      r = SweepAt(tree.base());
    }
    ASSERT_TRUE(save);
    EXPECT_TRUE(save->Saved()) << save->error();
    EXPECT_THAT(r.lines, UnorderedElementsAre("u  ------  OK!")) << testing::PrintToString(r.reasons);
    EXPECT_EQ(Slurp(file), kEdited);
  }
}

// A backup an earlier version left (`.tmp-PID-TICK-N.old`, which records
// neither the run nor the original) beside a file the server is saving at
// the listing's instant: never restored over it; kept, and said.
TEST(ServerTest, StaleBackupIsNeverRestoredOverASave) {
  TempTree tree;
  fs::path file = tree.Settings("u", "[OTHERS]\r\nUTF8LISTING=0\r\nSAVED=server\r\n");
  fs::path backup = tree.root() / "u" / "userinfo.txt.tmp-99999-1-1.old";
  std::ofstream(backup, std::ios::binary) << "[OTHERS]\r\nUTF8LISTING=0\r\nSAVED=stale\r\n";
  std::unique_ptr<MissingInstant> save;
  Result r;
  {
    HookGuard guard([&](std::string_view s) {
      if (!save && s == "NtQueryDirectoryFile") save = std::make_unique<MissingInstant>(file, 15);
      return 0;
    });
    r = SweepAt(tree.base());
  }
  ASSERT_TRUE(save);
  EXPECT_TRUE(save->Saved()) << "the server's save failed: " << save->error();
  EXPECT_THAT(r.lines, UnorderedElementsAre("u  ------  OK!")) << testing::PrintToString(r.reasons);
  EXPECT_EQ(Slurp(file), "[OTHERS]\r\nUTF8LISTING=1\r\nSAVED=server\r\n");
  EXPECT_EQ(Slurp(backup), "[OTHERS]\r\nUTF8LISTING=0\r\nSAVED=stale\r\n");
  EXPECT_FALSE(Contains(r.notes, "Restored")) << testing::PrintToString(r.notes);
  EXPECT_TRUE(Contains(r.notes, "Kept")) << testing::PrintToString(r.notes);
}

// Only a second name of the original that proves itself (the file ID its
// name records is its own, its run is gone) is put back, and only when the
// settings file is still missing after a wait; anything else is kept and the
// folder FAILs naming it. The dry run says exactly what the real run does.
TEST(ServerTest, RestoreOnlyWhatIsProvablyOursAndPredictIt) {
  struct Case {
    const char* name;
    // Makes the folder's leftovers; returns the names that must be kept.
    std::function<std::vector<fs::path>(const fs::path& folder)> make;
    FolderOutcome outcome;
    const char* said;  // in the notes or the reason
    const char* content;  // of userinfo.txt afterwards
  };
  auto plant = [](const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  };
  const std::string saved = "[OTHERS]\r\nUTF8LISTING=0\r\nUSER=mine\r\n";
  const std::vector<Case> cases = {
      {"old-style backup alone",
       [&](const fs::path& folder) {
         return std::vector<fs::path>{plant(folder / "userinfo.txt.tmp-99999-1-1.old", saved)};
       },
       FolderOutcome::kFailed, "userinfo.txt.tmp-99999-1-1.old", "<missing>"},
      {"provable backup alone",
       [&](const fs::path& folder) {
         fs::path made = plant(folder / "made", saved);
         fs::path backup = DeadRunBackup(folder / "userinfo.txt", 0, FileId(made), saved);
         fs::rename(made, backup);
         return std::vector<fs::path>{};
       },
       FolderOutcome::kChanged, "Restored", "[OTHERS]\r\nUTF8LISTING=1\r\nUSER=mine\r\n"},
      {"two provable backups",
       [&](const fs::path& folder) {
         std::vector<fs::path> kept;
         for (int i = 0; i < 2; ++i) {
           fs::path made = plant(folder / "made", saved);
           kept.push_back(DeadRunBackup(folder / "userinfo.txt", i, FileId(made), saved));
           fs::rename(made, kept.back());
         }
         return kept;
       },
       FolderOutcome::kFailed, "userinfo.txt.tmp-4000000000-1-1-", "<missing>"},
      {"file ID not its own",
       [&](const fs::path& folder) {
         return std::vector<fs::path>{plant(DeadRunBackup(folder / "userinfo.txt", 0, 12345, saved), saved)};
       },
       FolderOutcome::kFailed, "userinfo.txt.tmp-4000000000-1-0-12345-", "<missing>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    std::vector<fs::path> kept = c.make(tree.Folder("u"));
    Result dry = SweepAt(tree.base(), true);
    EXPECT_EQ(Slurp(tree.root() / "u" / "userinfo.txt"), "") << "the dry run wrote";
    EXPECT_FALSE(fs::exists(tree.root() / "u" / "userinfo.txt"));
    Result real = SweepAt(tree.base());
    EXPECT_EQ(real.outcomes, std::vector<FolderOutcome>{c.outcome}) << testing::PrintToString(real.reasons);
    EXPECT_EQ(dry.outcomes, real.outcomes) << testing::PrintToString(dry.reasons);
    EXPECT_EQ(dry.reasons, real.reasons);
    EXPECT_TRUE(Contains(real.notes, c.said) || Contains(real.reasons, c.said))
        << testing::PrintToString(real.notes) << testing::PrintToString(real.reasons);
    EXPECT_EQ(dry.notes.size(), real.notes.size()) << testing::PrintToString(dry.notes);
    for (const fs::path& path : kept) EXPECT_EQ(Slurp(path), saved) << path;
    EXPECT_EQ(ReadVerbatim(Verbatim(tree.root() / "u" / "userinfo.txt")), c.content);
  }
}

// A server writing its file in place with the INI functions at every step
// of the sweep's visit, once per run: its write is never lost (the edit
// lands on it), and is refused only inside the windows that keep writers
// out: the write in place, from its open to its close, for a value of the
// same length; for one to add, from the last look to the rename and, where
// the rename is the classic one (Wine), from the rename to the check of
// what it replaced.
TEST(ServerTest, InPlaceWriteAtEveryStepIsNeitherLostNorRefusedOutsideTheWindows) {
  // The steps made while the replace's window is open: its check, the second
  // name given to the file, and the POSIX rename, which Wine refuses (then
  // the classic one follows, after the window).
  const std::set<std::string> writers_out = {"GetFileInformationByHandleEx(last look)", "CreateHardLinkW",
                                             "GetFileInformationByHandleEx(second name)",
                                             "SetFileInformationByHandle(FileRenameInfoEx)"};
  // The steps made with the write in place's handle open, after its open.
  const std::set<std::string, std::less<>> in_place = {
      "GetFileInformationByHandleEx", "NtQueryInformationFile", "ReadFile", "WriteFile(in place)",
      "FlushFileBuffers(in place)", "GetFileInformationByHandleEx(after the write)"};
  for (const char* before : {"[OTHERS]\r\nUTF8LISTING=0\r\nCOUNT=0\r\n", "[OTHERS]\r\nCOUNT=0\r\n"}) {
    int steps = 0, refusals = 0, in_place_steps = 0;
    for (int n = 1;; ++n) {
      SCOPED_TRACE(testing::Message() << before << "server writes at step " << n);
      TempTree tree;
      fs::path file = tree.Settings("u", before);
      int seen = 0;
      std::string at;
      DWORD refused = 0;
      bool wrote = false, held = false, renamed = false, inside = false;
      Result r;
      {
        HookGuard guard([&](std::string_view step) {
          if (held && !in_place.count(step)) held = false;
          if (step == "FlushFileBuffers") renamed = false;
          if (++seen == n) {
            at = step;
            inside = held || renamed || writers_out.count(at);
            in_place_steps += held;
            wrote = ::WritePrivateProfileStringW(L"OTHERS", L"COUNT", L"1", file.c_str());
            if (!wrote) refused = ::GetLastError();
          }
          if (step == "CreateFileW(in place)") held = true;
          if (step == "SetFileInformationByHandle(FileRenameInfo)") renamed = true;
          return 0;
        });
        r = SweepAt(tree.base());
      }
      if (seen < n) break;
      steps = n;
      SCOPED_TRACE("at " + at);
      if (inside) {
        refusals += !wrote;
        EXPECT_TRUE(wrote || refused == ERROR_SHARING_VIOLATION) << refused;
      } else {
        EXPECT_TRUE(wrote) << "the server's write was refused: " << refused;
      }
      EXPECT_THAT(r.lines, UnorderedElementsAre("u  ------  OK!")) << testing::PrintToString(r.reasons);
      std::string content = Slurp(file);
      if (wrote) {
        EXPECT_THAT(content, HasSubstr("COUNT=1")) << "the server's write was lost";
      }
      EXPECT_THAT(content, HasSubstr("UTF8LISTING=1"));
      EXPECT_THAT(Leftovers(tree.root()), IsEmpty());
    }
    std::printf("figure: %s: a server's write at each of %d steps, %d with the write in place's handle open, "
                "refused at %d\n",
                std::string_view(before).find("UTF8LISTING") == std::string::npos ? "a value to add" : "same length",
                steps, in_place_steps, refusals);
    EXPECT_GT(steps, 10);
  }
}

// A reader that shares nothing holds the file all through the visit: FAIL,
// intact, and the reason says what was seen, not a writer.
TEST(ServerTest, ReaderSharingNothingIsNamedForWhatItIs) {
  TempTree tree;
  fs::path file = tree.Settings("u", kZero);
  HANDLE held = ::CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  Result r = SweepAt(tree.base());
  ::CloseHandle(held);
  EXPECT_THAT(r.lines, UnorderedElementsAre(FailLine("u")));
  ASSERT_EQ(r.reasons.size(), 1u);
  EXPECT_THAT(r.reasons[0], HasSubstr("another process has the file open"));
  EXPECT_THAT(r.reasons[0], Not(HasSubstr("for writing")));
  EXPECT_EQ(Slurp(file), kZero);
  EXPECT_THAT(Leftovers(tree.root()), IsEmpty());
}

// Every form of FOLDER the README lists, and `\\.\`, reaches the folder it
// names with its names protected: `eve.` is edited, not `eve`.
TEST(ServerTest, EveryFormOfFolderKeepsNamesIntact) {
  TempTree tree;
  std::wstring inb = Verbatim(tree.root()) + L"\\Inb";
  ASSERT_TRUE(::CreateDirectoryW(inb.c_str(), nullptr));
  const std::vector<std::string> names = {"eve", "eve.", "ann ", "CON"};
  for (const std::string& name : names) {
    ASSERT_TRUE(::CreateDirectoryW((inb + L"\\" + fs::u8path(name).wstring()).c_str(), nullptr)) << name;
  }
  const std::string root = tree.root().string();  // C:\...\utf8listing-test-N
  const std::string drive = root.substr(0, 2);    // C:
  struct Form {
    std::string folder;
    std::wstring cwd;        // the current folder while it runs
    std::wstring drive_cwd;  // drive C's current folder (its `=C:` variable)
  };
  const std::wstring wroot = tree.root().wstring();
  std::string slashed = root + "/Inb/";
  for (char& c : slashed) c = c == '\\' ? '/' : c;
  const std::vector<Form> forms = {
      {root + "\\Inb\\", wroot, L""},
      {slashed, wroot, L""},
      {"\\\\?\\" + root + "\\Inb\\", wroot, L""},
      {"\\\\.\\" + root + "\\Inb\\", wroot, L""},
      {"\\\\.\\" + root + "\\Inb\\eve\\..", wroot, L""},
      {"..\\..\\Inb", wroot + L"\\Inb\\eve", L""},
      {"Inb\\eve\\..\\", wroot, L""},
      {root.substr(2) + "\\Inb", wroot, L""},  // from the root of the current drive
      {drive, L"Z:\\", wroot + L"\\Inb"},      // drive C's current folder, from drive Z
      {drive + "Inb\\", L"Z:\\", wroot},
      {drive + "eve\\..", L"Z:\\", wroot + L"\\Inb"},
  };
  wchar_t saved_cwd[4096];
  ::GetCurrentDirectoryW(4096, saved_cwd);
  const std::wstring drive_var = L"=" + fs::u8path(drive).wstring();
  for (const Form& form : forms) {
    SCOPED_TRACE(form.folder);
    WriteVerbatim(inb + L"\\eve\\userinfo.txt", kEdited);
    for (size_t i = 1; i < names.size(); ++i) {
      WriteVerbatim(inb + L"\\" + fs::u8path(names[i]).wstring() + L"\\userinfo.txt", kZero);
    }
    if (!form.drive_cwd.empty()) {
      ASSERT_TRUE(::SetEnvironmentVariableW(drive_var.c_str(), form.drive_cwd.c_str()));
    }
    ASSERT_TRUE(::SetCurrentDirectoryW(form.cwd.c_str()));
    Result r = SweepAt(form.folder);
    ::SetCurrentDirectoryW(saved_cwd);
    EXPECT_THAT(r.lines, UnorderedElementsAre("eve  ------  PASS!", "eve.  ------  OK!", "ann   ------  OK!",
                                              "CON  ------  OK!"))
        << testing::PrintToString(r.reasons);
    for (size_t i = 1; i < names.size(); ++i) {
      EXPECT_EQ(ReadVerbatim(inb + L"\\" + fs::u8path(names[i]).wstring() + L"\\userinfo.txt"), kEdited) << names[i];
    }
    EXPECT_EQ(ReadVerbatim(inb + L"\\eve\\userinfo.txt"), kEdited);
  }
  RemoveVerbatim(Verbatim(tree.root()));
}

// The name LockRun gives the base folder's semaphore.
std::wstring RunLockName(const fs::path& folder) {
  HANDLE h = ::CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  BY_HANDLE_FILE_INFORMATION info{};
  ::GetFileInformationByHandle(h, &info);
  ::CloseHandle(h);
  wchar_t id[64];
  std::swprintf(id, 64, L"Global\\utf8listing-sweep-%08lx-%08lx%08lx", info.dwVolumeSerialNumber, info.nFileIndexHigh,
                info.nFileIndexLow);
  return id;
}

std::string SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return "?";
  std::string out = fs::path(text).string();
  ::LocalFree(text);
  return out;
}

// The run lock lets only administrators and the sweep's own user in; a
// semaphore of that name made by another owner is not taken for a running
// sweep, and the message says what it is.
TEST(ServerTest, RunLockIsOursAndASquatterIsNamed) {
  TempTree tree;
  tree.Settings("u", kZero);
  std::wstring name = RunLockName(tree.root());
  {
    std::unique_ptr<platform::Folder> base;
    ASSERT_TRUE(platform::Default().OpenFolder(tree.base(), platform::Mode::kReal, &base).ok());
    ASSERT_TRUE(base->LockRun().ok());
    HANDLE lock = ::OpenSemaphoreW(READ_CONTROL, FALSE, name.c_str());
    ASSERT_NE(lock, nullptr) << ::GetLastError();
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(::GetSecurityInfo(lock, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                                &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    ::CloseHandle(lock);
    ASSERT_NE(dacl, nullptr) << "no DACL: everyone may open it";
    std::vector<std::string> allowed;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      ACE_HEADER* ace = nullptr;
      ASSERT_TRUE(::GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
      ASSERT_EQ(ace->AceType, ACCESS_ALLOWED_ACE_TYPE);
      allowed.push_back(SidText(&reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart));
    }
    ::LocalFree(sd);
    HANDLE token = nullptr;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
    alignas(8) char buffer[256];
    DWORD size = 0;
    ASSERT_TRUE(::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size));
    ::CloseHandle(token);
    const std::string user = SidText(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
    EXPECT_THAT(allowed, UnorderedElementsAre("S-1-5-32-544", user));
  }
  // Someone else's semaphore of that name, at count 0.
  PSECURITY_DESCRIPTOR other = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:S-1-5-21-1-2-3-1001D:(A;;GA;;;WD)",
                                                                     SDDL_REVISION_1, &other, nullptr));
  SECURITY_ATTRIBUTES security{sizeof security, other, FALSE};
  HANDLE squatter = ::CreateSemaphoreW(&security, 0, 1, name.c_str());
  ::LocalFree(other);
  ASSERT_NE(squatter, nullptr);
  Result r = SweepAt(tree.base());
  ::CloseHandle(squatter);
  EXPECT_THAT(r.lines, testing::ElementsAre(FailLine(DisplayText(tree.base()))));
  ASSERT_EQ(r.reasons.size(), 1u);
  EXPECT_THAT(r.reasons[0], HasSubstr("S-1-5-21-1-2-3-1001"));
  EXPECT_THAT(r.reasons[0], Not(HasSubstr("another sweep is running")));
  EXPECT_EQ(Slurp(tree.root() / "u" / "userinfo.txt"), kZero);
  EXPECT_THAT(SweepAt(tree.base()).lines, UnorderedElementsAre("u  ------  OK!")) << "free again once it is gone";
}

Child StartServer(const std::string& mode, const fs::path& file, int ms) {
  return Start(L"\"" + WinePath(SERVER_STANDIN_PROGRAM) + L"\" " + fs::path(mode).wstring() + L" \"" +
               file.wstring() + L"\" " + std::to_wstring(ms));
}

long Count(const std::string& report, const std::string& name) {
  size_t at = report.find(name + "=");
  return at == std::string::npos ? -1 : std::stol(report.substr(at + name.size() + 1));
}

// Servers saving every way the README's table lists (the INI functions in
// place, MoveFileExW, ReplaceFileW), 0 to 2 ms apart, beside sweeps at the
// default K and at K = 1, with a backup of an earlier version planted before
// every run. The servers leave a 0 to edit in place and a value to add in
// turn, so that both the write in place and the replace are taken (each
// counted). Never a write lost in place (stale reads, a write missing for a
// moment and back, are counted apart); no run restores the backup or
// takes a save in progress for a folder without a file. Writes refused, and
// renames by the server lost, are printed for the README.
TEST(StandInServerTest, ServersSavingEveryWay) {
  for (unsigned jobs : {kDefaultJobs, 1u}) {
    TempTree tree;
    const char* modes[] = {"ini", "ini", "ini", "move", "move", "replace", "replace", "replace"};
    std::vector<Child> servers;
    std::vector<fs::path> files;
    for (size_t i = 0; i < std::size(modes); ++i) {
      files.push_back(tree.Settings("u" + std::to_string(i), "[OTHERS]\r\nUTF8LISTING=0\r\nCOUNT=0\r\n"));
    }
    const int ms = 4000;
    for (size_t i = 0; i < files.size(); ++i) servers.push_back(StartServer(modes[i], files[i], ms));
    ULONGLONG end = ::GetTickCount64() + ms - 300;
    int runs = 0, ok = 0, no_file = 0, restored = 0, failed = 0;
    // The edits that went in place, and those by the replace.
    std::atomic<int> in_place{0}, replaced{0};
    auto guard = std::make_unique<HookGuard>([&](std::string_view step) {
      in_place += step == "WriteFile(in place)";
      replaced += step == "SetFileInformationByHandle(FileRenameInfoEx)" ||
                  step == "SetFileInformationByHandle(FileRenameInfo)";
      return 0;
    });
    std::vector<std::string> reasons;
    while (::GetTickCount64() < end) {
      for (const fs::path& file : files) {
        std::ofstream(file.parent_path() / "userinfo.txt.tmp-99999-1-1.old", std::ios::binary) << kZero;
      }
      VectorLines lines;
      SweepOptions options = TestOptions();
      options.jobs = jobs;
      options.on_result = [&](const FolderResult& result) {
        ok += result.outcome == FolderOutcome::kChanged;
        no_file += result.outcome == FolderOutcome::kNoSettingsFile;
        if (result.outcome == FolderOutcome::kFailed) {
          ++failed;
          // The server outpacing every attempt is expected of servers this
          // busy; anything else is shown.
          if (result.reason.find("kept changing") == std::string::npos && reasons.size() < 10) {
            reasons.push_back(result.name + ": " + result.reason);
          }
        }
      };
      options.on_note = [&](const std::string& note) { restored += note.find("Restored") != std::string::npos; };
      SweepUserFolders(platform::Default(), tree.base(), lines, options);
      ++runs;
    }
    long lost_in_place = 0, lost_by_rename = 0, refused = 0, writes = 0, gone = 0, stale = 0;
    guard.reset();
    for (size_t i = 0; i < servers.size(); ++i) {
      std::string report = Finish(servers[i]);
      std::printf("  %s server: %s", modes[i], report.c_str());
      writes += Count(report, "writes");
      refused += Count(report, "refused");
      gone += Count(report, "gone");
      stale += Count(report, "stale");
      (std::string_view(modes[i]) == "ini" ? lost_in_place : lost_by_rename) += Count(report, "lost");
    }
    std::printf("figure: K=%u: %d runs, %d folder visits, %d OK, %d FAIL (%d writes in place, %d renames); server "
                "writes %ld, lost in place %ld, lost by the server's rename %ld, stale reads %ld, refused %ld, saw no "
                "file %ld; restores %d, no file %d\n",
                jobs, runs, runs * static_cast<int>(files.size()), ok, failed, in_place.load(), replaced.load(),
                writes, lost_in_place, lost_by_rename, stale, refused, gone, restored, no_file);
    for (const std::string& reason : reasons) std::printf("  FAIL: %s\n", reason.c_str());
    EXPECT_GT(ok, 0);
    EXPECT_GT(in_place.load(), 0);
    // Whether the replace gets as far as its rename beside servers this busy
    // depends on the machine's pace (at K = 1 on a loaded one, none did): a
    // figure, not a check. StandInTest (win32_sweep_test) makes the replace
    // beside a server on every run.
    EXPECT_EQ(lost_in_place, 0);
    EXPECT_EQ(gone, 0);
    EXPECT_EQ(restored, 0);
    EXPECT_EQ(no_file, 0);
  }
}

// A scanner opening every file for reading without sharing, beside sweeps
// at the default K: a folder it holds is waited out or FAILs with what was
// seen; a changed file is never left with a failed flush after the swap.
TEST(StandInServerTest, ScannerSharingNothing) {
  TempTree tree;
  const int folders = 16;
  for (int i = 0; i < folders; ++i) tree.Settings("u" + std::to_string(i), kZero);
  Child scanner = StartServer("scan", tree.root(), 3000);
  ULONGLONG end = ::GetTickCount64() + 2700;
  int runs = 0, ok = 0, failed = 0, flush = 0, writer = 0;
  std::vector<std::string> reasons;
  while (::GetTickCount64() < end) {
    for (int i = 0; i < folders; ++i) {
      fs::path file = tree.root() / ("u" + std::to_string(i)) / "userinfo.txt";
      if (Slurp(file) == kEdited) std::ofstream(file, std::ios::binary) << kZero;
    }
    Result r = SweepAt(tree.base());
    ++runs;
    for (FolderOutcome o : r.outcomes) ok += o == FolderOutcome::kChanged;
    for (const std::string& reason : r.reasons) {
      ++failed;
      flush += reason.find("flushing it after the swap failed") != std::string::npos;
      writer += reason.find("for writing") != std::string::npos;
      if (reasons.size() < 5) reasons.push_back(reason);
    }
  }
  std::string report = Finish(scanner);
  std::printf("figure: %d runs over %d folders beside a scanner (%s): %d OK, %d FAIL, %d after the swap, %d "
              "\"for writing\"\n",
              runs, folders, report.substr(0, report.size() - 1).c_str(), ok, failed, flush, writer);
  for (const std::string& reason : reasons) std::printf("  FAIL: %s\n", reason.c_str());
  EXPECT_GT(ok, 0);
  EXPECT_EQ(flush, 0);
  EXPECT_EQ(writer, 0);
  for (int i = 0; i < folders; ++i) {
    std::string content = Slurp(tree.root() / ("u" + std::to_string(i)) / "userinfo.txt");
    EXPECT_TRUE(content == kZero || content == kEdited) << content;
  }
  EXPECT_THAT(Leftovers(tree.root()), IsEmpty());
}

}  // namespace
