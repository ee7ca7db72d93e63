#include "sweep/sweep.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "sweep/ini_file.h"
#include "sweep/text.h"

namespace {

using sweep_text::Escaped;
using sweep_text::IsSeparator;
using sweep_text::RelativeTo;

// What one user folder comes to: its line, and what goes with it. Made on a
// worker thread, delivered on the calling thread.
struct Outcome {
  std::vector<std::string> notes;
  FolderOutcome outcome = FolderOutcome::kFailed;
  std::string reason;  // for a failure, as the platform gave it
  std::pair<std::string, std::string> edit;  // with keep_edits: the bytes before and after
};

// One user folder, steps in the order the line depends on them: the line is
// made only after the write it reports is on disk.
void HandleUserFolder(platform::Folder& folder, const SweepOptions& options, Outcome& out) {
  const std::string file(kSettingsFileName);
  platform::Status found;
  platform::Status recovery = folder.Recover(file, &out.notes, &found);
  if (!recovery.ok()) {
    out.reason = recovery.message();
    return;
  }
  if (found.code() == platform::Status::Code::kNotFound) {
    out.outcome = FolderOutcome::kNoSettingsFile;
    return;
  }
  if (!found.ok()) {
    out.reason = found.message();
    return;
  }
  TIniFile ini(folder, file, options.codepage);
  if (ini.ReadString("OTHERS", "UTF8LISTING", "0") == "1") {
    out.outcome = FolderOutcome::kAlreadyOne;
    return;
  }
  auto* edit = options.keep_edits ? &out.edit : nullptr;
  if (options.dry_run) {
    ini.CheckWritable("OTHERS", "UTF8LISTING", "1", edit);
  } else {
    ini.WriteString("OTHERS", "UTF8LISTING", "1", edit);
    ini.UpdateFile();
  }
  out.outcome = FolderOutcome::kChanged;
}

std::string_view SuffixOf(FolderOutcome outcome, bool dry_run) {
  switch (outcome) {
    case FolderOutcome::kChanged:
      return dry_run ? kWouldChangeSuffix : kOkSuffix;
    case FolderOutcome::kAlreadyOne:
    case FolderOutcome::kNoSettingsFile:
      return dry_run ? kWouldPassSuffix : kPassSuffix;
    case FolderOutcome::kFailed:
      break;
  }
  return dry_run ? kWouldFailSuffix : kFailSuffix;
}

const std::string kNoReason;

// Tells on_result, then adds the line.
void Add(TStrings& lines, const SweepOptions& options, const FolderResult& result) {
  if (options.on_result) options.on_result(result);
  std::string line = result.base ? DisplayText(result.name) : DisplayName(result.name);
  line += SuffixOf(result.outcome, options.dry_run);
  if (result.outcome == FolderOutcome::kFailed) line += "  (" + DisplayText(result.reason) + ")";
  lines.Add(line);
}

// The base folder's FAIL line; never throws, as nothing is left to handle.
void ReportBase(TStrings& lines, const SweepOptions& options, const std::string& base_folder,
                const platform::Status& s) {
  try {
    std::string reason = RelativeTo(s.message(), base_folder, false);
    Add(lines, options, {base_folder, FolderOutcome::kFailed, reason, true});
  } catch (...) {
  }
}

// A user folder from the moment the listing gives it until its line is
// delivered.
struct Job {
  std::string name;
  std::unique_ptr<platform::Folder> folder;
  Outcome outcome;
  bool done = false;  // guarded by the run's mutex
};

// One ordered walk of the listing on the calling thread; up to `jobs` user
// folders in hand, handled by as many worker threads; lines delivered in the
// order of the listing, each once its own folder is done. The workers touch
// only their own folder; the base folder and every callback stay on the
// calling thread.
class Run final : public SweepRun {
 public:
  Run(platform::Folder& base, const std::string& base_path, char separator, TStrings& lines,
      const SweepOptions& options)
      : base_(base), base_path_(base_path), separator_(separator), lines_(lines), options_(options),
        capacity_(options.jobs == 0 ? 1 : options.jobs) {}

  ~Run() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& t : workers_) t.join();
  }

  void Sweep() {
    platform::FolderEntry entry;
    while (!Stopping()) {
      if (in_hand_.size() >= capacity_) {
        WaitForFirst(true);
        continue;
      }
      platform::Status next = base_.Next(platform::kUserFolderMask, &entry);
      if (next.code() == platform::Status::Code::kNotFound) break;
      if (!next.ok()) {
        // Folders after the break were never seen: the run is not complete.
        listing_broke_ = true;
        listing_error_ = next;
        break;
      }
      if (!(entry.attributes & platform::kDirectory)) continue;
      if (entry.name == "." || entry.name == "..") continue;
      Begin(entry.name);
      Deliver(true);
    }
    Finish(true);
    if (listing_broke_) ReportBase(lines_, options_, base_path_, listing_error_);
  }

  size_t lines() const override { return delivered_; }

  void FinishInHand() override {
    finishing_ = true;
    Finish(false);
  }

 private:
  bool Stopping() const { return finishing_ || (options_.stop && options_.stop->load()); }

  void Begin(const std::string& name) {
    auto job = std::make_unique<Job>();
    job->name = name;
    if (platform::Status s = base_.OpenFolder(name, &job->folder); !s.ok()) {
      job->outcome.reason = s.message();
      job->done = true;
    }
    Job* queued = job->done ? nullptr : job.get();
    in_hand_.push_back(std::move(job));
    if (!queued) return;
    // A thread per folder in hand, started as the folders come, so that a
    // small tree costs no more threads than folders.
    if (workers_.size() < in_hand_.size() && !no_more_threads_) {
      try {
        workers_.emplace_back([this] { Work(); });
      } catch (const std::system_error&) {
        // Fewer threads than asked for; with none, the calling thread works.
        no_more_threads_ = true;
      }
    }
    if (workers_.empty()) {
      Handle(*queued);
      queued->done = true;
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(queued);
    }
    work_ready_.notify_one();
  }

  void Work() {
    for (;;) {
      Job* job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        work_ready_.wait(lock, [this] { return quit_ || !queue_.empty(); });
        if (queue_.empty()) return;
        job = queue_.front();
        queue_.pop_front();
      }
      Handle(*job);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        job->done = true;
      }
      job_done_.notify_one();
    }
  }

  void Handle(Job& job) const {
    Outcome& out = job.outcome;
    try {
      HandleUserFolder(*job.folder, options_, out);
    } catch (const std::exception& e) {
      out.outcome = FolderOutcome::kFailed;
      out.reason = e.what();
    } catch (...) {
      out.outcome = FolderOutcome::kFailed;
      out.reason = "unknown error";
    }
    // The folder's handle is not kept past its line's making.
    job.folder.reset();
  }

  // Delivers the lines of the folders done, in order, up to the first one
  // still in hand.
  void Deliver(bool progress) {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (in_hand_.empty() || !in_hand_.front()->done) break;
      }
      std::unique_ptr<Job> job = std::move(in_hand_.front());
      in_hand_.pop_front();
      Deliver(*job);
    }
    if (progress) Progress(false);
  }

  void Deliver(Job& job) {
    const Outcome& out = job.outcome;
    try {
      if (options_.on_note) {
        for (const std::string& note : out.notes) options_.on_note(note);
      }
      if (out.outcome == FolderOutcome::kFailed) {
        Report(job.name, out.reason);
      } else {
        FolderResult result{job.name, out.outcome, kNoReason};
        if (options_.keep_edits && out.outcome == FolderOutcome::kChanged) {
          result.before = &out.edit.first;
          result.after = &out.edit.second;
        }
        Add(lines_, options_, result);
        ++delivered_;
      }
    } catch (const std::exception& e) {
      // The sink itself may be what failed; a second failure is dropped so
      // that the remaining folders are still handled.
      try {
        Report(job.name, e.what());
      } catch (...) {
      }
    } catch (...) {
      try {
        Report(job.name, "unknown error");
      } catch (...) {
      }
    }
  }

  void Report(const std::string& name, const std::string& reason) {
    // The platform names the user folder's files by the folder's path (the
    // base folder's joined with the name, as the platform joins them), and
    // the folder itself as an entry of the base folder.
    std::string folder = base_.path();
    if (folder.empty() || !IsSeparator(folder.back())) folder += separator_;
    folder += name;
    std::string shown = RelativeTo(reason, folder, true);
    if (shown == reason) shown = RelativeTo(reason, base_.path(), false);
    Add(lines_, options_, {name, FolderOutcome::kFailed, shown});
    ++delivered_;
  }

  // Waits until the first folder in hand is done, calling on_progress on
  // the way, then delivers what is ready.
  void WaitForFirst(bool progress) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      while (!in_hand_.front()->done) {
        auto interval = progress && options_.on_progress ? options_.progress_interval : std::chrono::milliseconds(1000);
        if (job_done_.wait_for(lock, interval, [this] { return in_hand_.front()->done; })) break;
        if (progress) {
          lock.unlock();
          Progress(true);
          lock.lock();
          // A nested FinishInHand may have delivered everything.
          if (in_hand_.empty()) return;
        }
      }
    }
    Deliver(progress);
  }

  void Finish(bool progress) {
    while (!in_hand_.empty()) WaitForFirst(progress);
  }

  void Progress(bool due) {
    if (!options_.on_progress || in_progress_) return;
    auto now = std::chrono::steady_clock::now();
    if (!due && now - last_progress_ < options_.progress_interval) return;
    in_progress_ = true;
    try {
      options_.on_progress(*this);
    } catch (...) {
      in_progress_ = false;
      throw;
    }
    in_progress_ = false;
    last_progress_ = std::chrono::steady_clock::now();
  }

  platform::Folder& base_;
  const std::string& base_path_;
  const char separator_;
  TStrings& lines_;
  const SweepOptions& options_;
  const unsigned capacity_;

  // The calling thread's: the folders in hand in the order of the listing.
  std::deque<std::unique_ptr<Job>> in_hand_;
  size_t delivered_ = 0;
  bool finishing_ = false, in_progress_ = false, listing_broke_ = false, no_more_threads_ = false;
  platform::Status listing_error_;
  std::chrono::steady_clock::time_point last_progress_ = std::chrono::steady_clock::now();

  std::mutex mutex_;
  std::condition_variable work_ready_, job_done_;
  std::deque<Job*> queue_;  // begun, not yet taken by a worker
  bool quit_ = false;
  std::vector<std::thread> workers_;
};


}  // namespace

std::string BaseFolderOf(std::string_view executable_path, char separator) {
  size_t cut = executable_path.find_last_of(separator == '\\' ? std::string_view("\\:")
                                                              : std::string_view(&separator, 1));
  std::string base(cut == std::string_view::npos ? std::string_view()
                                                 : executable_path.substr(0, cut + 1));
  if (base.empty() || base.back() != separator) base += separator;
  return base;
}

std::string DisplayName(std::string_view name) { return Escaped(name, true); }

std::string DisplayText(std::string_view text) { return Escaped(text, false); }

void SweepUserFolders(platform::Platform& platform, const std::string& base_folder,
                      TStrings& lines, const SweepOptions& options) {
  // Also what a dry run's recovery may do: only say.
  const platform::Mode mode = options.dry_run ? platform::Mode::kDryRun : platform::Mode::kReal;
  std::unique_ptr<platform::Folder> base;
  if (platform::Status s = platform.OpenFolder(base_folder, mode, &base); !s.ok()) {
    ReportBase(lines, options, base_folder, s);
    return;
  }
  if (platform::Status s = base->LockRun(); !s.ok()) {
    ReportBase(lines, options, base_folder, s);
    return;
  }
  Run run(*base, base_folder, platform.Separator(), lines, options);
  run.Sweep();
}
