// Several user folders in hand at once: the lines still in the order of the
// listing, each after its own file is on disk, a stop that finishes only the
// folders in hand, and a progress call that keeps coming.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "helpers.h"

namespace {

using namespace testing_helpers;
using testing::IsEmpty;

// The two differ in one digit only, so a swept file can be compared with kEdited byte for byte.
const char kZero[] = "[OTHERS]\r\nUTF8LISTING=0\r\n";
const char kEdited[] = "[OTHERS]\r\nUTF8LISTING=1\r\n";

// Notes the listing's order, delays each read by a pseudo-random time so
// that the folders finish out of order, and notes every replace that
// returned.
class ShufflingPlatform : public PlatformWrapper {
 public:
  using PlatformWrapper::PlatformWrapper;

  // The mutex guards listed and replaced, which the folder wrappers fill during a sweep. slow_read
  // and slow_folder are read without it, so a test sets them before the sweep starts and leaves
  // them alone until it returns.
  struct Shared {
    std::mutex mutex;
    std::vector<std::string> listed;
    std::set<std::string> replaced;
    std::chrono::milliseconds slow_read{0};
    std::string slow_folder;
  };

  class User : public FolderWrapper {
   public:
    User(std::unique_ptr<platform::Folder> target, Shared& shared, std::string name, int delay_us)
        : FolderWrapper(std::move(target)), shared_(shared), name_(std::move(name)), delay_us_(delay_us) {}
    platform::Status ReadFile(const std::string& name, std::uint64_t max_size, std::string* bytes,
                              platform::ReadState* read) override {
      // Both arms convert to microseconds. The sleep holds no lock, so one slow folder does not
      // hold up what the others record.
      std::this_thread::sleep_for(name_ == shared_.slow_folder ? shared_.slow_read
                                                               : std::chrono::microseconds(delay_us_));
      return target_->ReadFile(name, max_size, bytes, read);
    }
    platform::Status ReplaceFile(const std::string& name, platform::ReadState& read,
                                 std::string_view old_bytes, std::string_view bytes) override {
      // The name goes in after the replace has returned, and only on success. A line that finds
      // its folder's name in the set therefore proves that the new file was in place first.
      platform::Status s = target_->ReplaceFile(name, read, old_bytes, bytes);
      std::lock_guard<std::mutex> lock(shared_.mutex);
      if (s.ok()) shared_.replaced.insert(name_);
      return s;
    }

   private:
    Shared& shared_;
    std::string name_;
    int delay_us_;
  };

  class Base : public FolderWrapper {
   public:
    Base(std::unique_ptr<platform::Folder> target, Shared& shared) : FolderWrapper(std::move(target)), shared_(shared) {}
    platform::Status Next(std::uint32_t mask, platform::FolderEntry* entry) override {
      platform::Status s = target_->Next(mask, entry);
      // The dot entries get no line, so leaving them out lets a test compare this list directly
      // with the names of the lines. A plain file would be recorded too, which is why the trees
      // here have only folders at the top.
      if (s.ok() && entry->name != "." && entry->name != "..") {
        std::lock_guard<std::mutex> lock(shared_.mutex);
        shared_.listed.push_back(entry->name);
      }
      return s;
    }
    platform::Status OpenFolder(const std::string& name, std::unique_ptr<platform::Folder>* folder) override {
      platform::Status s = target_->OpenFolder(name, folder);
      // Gives 0 to 2999 microseconds, fixed for one name within a run, so neighbours in the
      // listing tend to finish in another order.
      int delay = static_cast<int>(std::hash<std::string>{}(name) % 3000);
      if (s.ok()) *folder = std::make_unique<User>(std::move(*folder), shared_, name, delay);
      return s;
    }

   private:
    Shared& shared_;
  };

  platform::Status OpenFolder(const std::string& path, platform::Mode mode,
                              std::unique_ptr<platform::Folder>* folder) override {
    platform::Status s = target_.OpenFolder(path, mode, folder);
    if (s.ok()) *folder = std::make_unique<Base>(std::move(*folder), shared);
    return s;
  }

  Shared shared;
};

// The name a line is for.
std::string NameOf(const std::string& line) { return line.substr(0, line.find("  ------  ")); }

// Each line, as it arrives, is for a folder whose replace has returned.
class CheckingLines final : public TStrings {
 public:
  explicit CheckingLines(ShufflingPlatform::Shared& shared) : shared_(shared) {}
  void Add(const std::string& line) override {
    std::lock_guard<std::mutex> lock(shared_.mutex);
    // Only OK lines are checked, as a PASS line has no replace behind it. For "u0  ------  OK!"
    // the lookup is "u0"; if that is not in the set yet, the line came too soon. The lock also
    // covers this lookup against a replace being recorded at the same moment.
    if (line.ends_with("OK!") && !shared_.replaced.count(NameOf(line))) early.push_back(line);
    lines.push_back(line);
  }
  std::vector<std::string> lines, early;

 private:
  ShufflingPlatform::Shared& shared_;
};

TEST(SweepJobsTest, LinesInTheListingsOrderEachAfterItsOwnFile) {
  TempTree tree;
  // Forty folders of each kind: remainder 0 needs the edit, 1 is already edited, 2 has no settings
  // file.
  for (int i = 0; i < 120; ++i) {
    if (i % 3 == 2) {
      tree.Folder("u" + std::to_string(i));  // no file: PASS
    } else {
      tree.Settings("u" + std::to_string(i), i % 3 ? kEdited : kZero);
    }
  }
  for (unsigned jobs : {1u, 2u, 7u, kDefaultJobs, 64u}) {
    SCOPED_TRACE("jobs " + std::to_string(jobs));
    // The round before has edited these forty files, so they are put back first. Otherwise the
    // later job counts would give PASS lines only, and the check for early lines would have
    // nothing to look at.
    for (int i = 0; i < 120; i += 3) std::ofstream(tree.root() / ("u" + std::to_string(i)) / "userinfo.txt") << kZero;
    ShufflingPlatform os(platform::Default());
    CheckingLines lines(os.shared);
    SweepOptions options;
    options.jobs = jobs;
    SweepUserFolders(os, tree.base(), lines, options);
    std::vector<std::string> names;
    for (const std::string& line : lines.lines) names.push_back(NameOf(line));
    // Compares order as well as content: the delays scramble the finish, so lines written on
    // completion would fail here once several jobs run.
    EXPECT_EQ(names, os.shared.listed);
    EXPECT_THAT(lines.early, IsEmpty()) << "an OK line before its file was replaced";
    for (int i = 0; i < 120; ++i) {
      fs::path file = tree.root() / ("u" + std::to_string(i)) / "userinfo.txt";
      if (i % 3 != 2) {
        EXPECT_EQ(Slurp(file), kEdited) << file;
      }
    }
    EXPECT_THAT(Leftovers(tree.root()), IsEmpty());
  }
}

// A stop, or a session ending inside the progress call, finishes the
// folders in hand and begins no other: the lines are the listing's first
// ones, their files edited, every other file untouched.
TEST(SweepJobsTest, StopFinishesTheFoldersInHandOnly) {
  enum class How { kStopFlag, kFinishInHand };
  for (How how : {How::kStopFlag, How::kFinishInHand}) {
    for (unsigned jobs : {1u, 4u, kDefaultJobs}) {
      SCOPED_TRACE("jobs " + std::to_string(jobs) + (how == How::kStopFlag ? ", stop flag" : ", FinishInHand"));
      TempTree tree;
      for (int i = 0; i < 200; ++i) tree.Settings("u" + std::to_string(i), kZero);
      ShufflingPlatform os(platform::Default());
      CheckingLines lines(os.shared);
      std::atomic<bool> stop{false};
      SweepOptions options;
      options.jobs = jobs;
      options.stop = &stop;
      options.progress_interval = std::chrono::milliseconds(1);
      size_t lines_at_stop = 0, listed_at_stop = 0;
      options.on_progress = [&](SweepRun& run) {
        // Acts once, at the first call that sees five lines or more. Later calls return early, so
        // both counts stay as they were at the stop.
        if (run.lines() < 5 || lines_at_stop) return;
        lines_at_stop = run.lines();
        {
          std::lock_guard<std::mutex> lock(os.shared.mutex);
          listed_at_stop = os.shared.listed.size();
        }
        if (how == How::kStopFlag) {
          stop = true;
        } else {
          run.FinishInHand();
          // By the time the call returns, the lines still owed must have been added, so the run's
          // count and the sink's agree.
          EXPECT_EQ(run.lines(), lines.lines.size()) << "FinishInHand returned before the lines were in";
        }
      };
      SweepUserFolders(os, tree.base(), lines, options);
      // Proves that the stop was really made; the checks below would mean nothing for a sweep that
      // ran to its end.
      ASSERT_GT(lines_at_stop, 0u);
      const size_t n = lines.lines.size();
      EXPECT_EQ(os.shared.listed.size(), listed_at_stop) << "a folder begun after the stop";
      // Each listed folder has its line: one begun before the stop is finished, not dropped.
      EXPECT_EQ(n, os.shared.listed.size());
      EXPECT_THAT(lines.early, IsEmpty());
      std::set<std::string> done;
      for (const std::string& line : lines.lines) {
        EXPECT_TRUE(line.ends_with("OK!")) << line;
        done.insert(NameOf(line));
      }
      for (int i = 0; i < 200; ++i) {
        std::string name = "u" + std::to_string(i);
        // The lines decide what each file must hold: a folder with a line is edited, one without
        // still has its old bytes.
        EXPECT_EQ(Slurp(tree.root() / name / "userinfo.txt"), done.count(name) ? kEdited : kZero) << name;
      }
      EXPECT_THAT(Leftovers(tree.root()), IsEmpty());
    }
  }
}

// A folder that takes long: the progress call keeps coming meanwhile.
TEST(SweepJobsTest, ProgressKeepsComingWhileAFolderTakesLong) {
  for (unsigned jobs : {1u, kDefaultJobs}) {
    TempTree tree;
    for (int i = 0; i < 4; ++i) tree.Settings("u" + std::to_string(i), kZero);
    ShufflingPlatform os(platform::Default());
    // With one job u2 holds up the whole sweep; with more, the other folders can finish and the
    // sweep waits for u2. The progress call must keep coming either way.
    os.shared.slow_folder = "u2";
    os.shared.slow_read = std::chrono::milliseconds(600);
    VectorLines lines;
    SweepOptions options;
    options.jobs = jobs;
    int calls = 0;
    options.on_progress = [&](SweepRun&) { ++calls; };
    SweepUserFolders(os, tree.base(), lines, options);
    EXPECT_EQ(lines.lines.size(), 4u);
    // 600 ms at one call per 50 ms; a loaded machine may lose a few.
    EXPECT_GE(calls, 5) << "jobs " << jobs;
  }
}

// The sink failing on one line leaves the other lines to come, in order.
TEST(SweepJobsTest, AFailingSinkCostsOnlyItsLine) {
  TempTree tree;
  for (int i = 0; i < 30; ++i) tree.Settings("u" + std::to_string(i), kZero);
  class Refusing final : public TStrings {
   public:
    void Add(const std::string& line) override {
      // Counts before it throws, so the tenth call fails and the eleventh, which brings the FAIL
      // line for the same folder, goes through.
      if (++calls == 10) throw std::runtime_error("sink full");
      lines.push_back(line);
    }
    int calls = 0;
    std::vector<std::string> lines;
  } lines;
  std::vector<std::string> failed;
  SweepOptions options = TestOptions();
  options.on_result = OnFailure([&](const std::string& name, const std::string&) { failed.push_back(name); });
  SweepUserFolders(platform::Default(), tree.base(), lines, options);
  EXPECT_EQ(failed.size(), 1u);
  // Nine lines before the failure, the FAIL line in place of the tenth and twenty after it make
  // 30.
  EXPECT_EQ(lines.lines.size(), 30u) << "the failed line is reported as FAIL, the others as OK";
}

}  // namespace
