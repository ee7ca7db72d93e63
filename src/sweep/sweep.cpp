#include "sweep/sweep.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "sweep/ini_file.h"
#include "sweep/sha256.h"
#include "sweep/text.h"

namespace {

using sweep_text::Escaped;
using sweep_text::IsSeparator;
using sweep_text::RelativeTo;

constexpr char kSection[] = "OTHERS";
constexpr char kKey[] = "UTF8LISTING";
constexpr char kValue[] = "1";

// Folders whose old file is watched after a replace (platform::Folder::
// EndWatch) may be in hand beside the `jobs` being worked on, each holding
// two descriptors; the watch of one beyond that is waited for by its worker.
constexpr size_t kMostWatched = 128;
// A folder whose watch saw a server's save is done again, as often as an
// edit is redone for a file that changed.
constexpr int kRedos = 5;

// What one user folder comes to: its line, and what goes with it. Made on a
// worker thread, delivered on the calling thread.
struct Outcome {
  std::vector<std::string> notes;
  FolderOutcome outcome = FolderOutcome::kFailed;
  std::string reason;  // for a failure, as the platform gave it
  std::pair<std::string, std::string> edit;  // with keep_edits: the bytes before and after
};

// The journal of a run: lines in the order their changes are begun, each on
// disk before its change is made. Shared by the workers: one of them appends
// every line queued so far and flushes once for all (group commit), the
// others wait for that flush.
class JournalWriter {
 public:
  explicit JournalWriter(std::unique_ptr<platform::AppendFile> file) : file_(std::move(file)) {}

  // The first line, before any change.
  platform::Status Begin(const journal::Header& header) {
    std::lock_guard<std::mutex> lock(mutex_);
    return AppendNow(writer_.Line(header));
  }

  // Records a change about to be made to `file` in user folder `folder`;
  // returns once the record is on disk, or throws, so that the change is not
  // made, when it cannot be written.
  void Record(const std::string& folder, const std::string& file, unsigned codepage, const ini::Change& change,
              const std::string& before, const std::string& after, const platform::FileStamp& stamp) {
    journal::Record r;
    r.folder = folder;
    r.file = file;
    r.device = stamp.device;
    r.inode = stamp.inode;
    r.codepage = codepage;
    r.section = kSection;
    r.key = kKey;
    r.value = kValue;
    r.change = change;
    r.before = Sha256Hex(before);
    r.after = Sha256Hex(after);
    std::unique_lock<std::mutex> lock(mutex_);
    if (broken_.ok()) {
      r.seq = ++records_;
      queued_ += writer_.Line(r);
    }
    while (broken_.ok() && durable_ < r.seq) {
      if (appending_) {
        flushed_.wait(lock);
        continue;
      }
      appending_ = true;
      std::string lines = std::move(queued_);
      queued_.clear();
      std::uint64_t last = records_;
      lock.unlock();
      platform::Status s = file_->Append(lines);
      lock.lock();
      appending_ = false;
      if (s.ok()) {
        durable_ = last;
      } else {
        broken_ = s;
      }
      flushed_.notify_all();
    }
    if (r.seq == 0 || durable_ < r.seq) {
      throw EIniFileException("cannot write the journal, so the change was not made: " + broken_.message());
    }
  }

  // The last line, once no change is in hand.
  platform::Status End() {
    std::lock_guard<std::mutex> lock(mutex_);
    return AppendNow(writer_.End(records_));
  }

  // A line could not be written; the folders it stopped say so.
  bool broken() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !broken_.ok();
  }

 private:
  platform::Status AppendNow(const std::string& line) {
    // After a failure the chain of checks has a gap: no line may follow.
    if (!broken_.ok()) return broken_;
    platform::Status s = file_->Append(line);
    if (!s.ok()) broken_ = s;
    return s;
  }

  std::unique_ptr<platform::AppendFile> file_;
  std::mutex mutex_;
  std::condition_variable flushed_;
  journal::Writer writer_;
  std::string queued_;             // lines made, not yet appended
  std::uint64_t records_ = 0;      // records made
  std::uint64_t durable_ = 0;      // records on disk
  bool appending_ = false;
  platform::Status broken_;
};

// One user folder, steps in the order the line depends on them: the line is
// made only after the write it reports is on disk.
void HandleUserFolder(platform::Folder& folder, const std::string& name, const SweepOptions& options,
                      JournalWriter* journal, Outcome& out) {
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
  if (ini.ReadString(kSection, kKey, "0") == kValue) {
    out.outcome = FolderOutcome::kAlreadyOne;
    return;
  }
  auto* edit = options.keep_edits ? &out.edit : nullptr;
  if (options.dry_run) {
    ini.CheckWritable(kSection, kKey, kValue, edit);
  } else {
    if (journal) {
      ini.SetBeforeWrite([&](const ini::Change& change, const std::string& before, const std::string& after,
                             const platform::FileStamp& stamp) {
        journal->Record(name, file, options.codepage, change, before, after, stamp);
      });
    }
    ini.WriteString(kSection, kKey, kValue, edit);
    ini.UpdateFile();
  }
  out.outcome = FolderOutcome::kChanged;
}

// One user folder of an undo: what a killed run left is handled first, as
// in the sweep, then the recorded edit undone where the file still shows it.
void UndoUserFolder(platform::Folder& folder, const journal::Record& record, const SweepOptions& options,
                    Outcome& out) {
  platform::Status found;
  platform::Status recovery = folder.Recover(record.file, &out.notes, &found);
  if (!recovery.ok()) {
    out.reason = recovery.message();
    return;
  }
  if (!found.ok()) {
    out.reason = found.code() == platform::Status::Code::kNotFound
                     ? record.file + ": no such file; the sweep's edit cannot be undone"
                     : found.message();
    return;
  }
  TIniFile ini(folder, record.file, record.codepage);
  auto* edit = options.keep_edits ? &out.edit : nullptr;
  out.outcome = ini.Undo(record, options.dry_run, edit) == TIniFile::Undone::kUndone ? FolderOutcome::kChanged
                                                                                     : FolderOutcome::kAlreadyOne;
}

std::string_view SuffixOf(FolderOutcome outcome, bool dry_run, bool undo) {
  switch (outcome) {
    case FolderOutcome::kChanged:
      if (undo) return dry_run ? kWouldUndoSuffix : kUndoneSuffix;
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
  line += SuffixOf(result.outcome, options.dry_run, options.undo != nullptr);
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
  const journal::Record* record = nullptr;  // in an undo
  std::unique_ptr<platform::Folder> folder;
  Outcome outcome;
  int redos = 0;  // after a watch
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
      const SweepOptions& options, JournalWriter* journal)
      : base_(base), base_path_(base_path), separator_(separator), lines_(lines), options_(options),
        capacity_(options.jobs == 0 ? 1 : options.jobs), journal_(journal) {}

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
      if (!HasRoom()) {
        WaitForFirst(true, true);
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

  // The user folders of `records` in their order, each with its record.
  void Undo(const std::vector<const journal::Record*>& records) {
    for (const journal::Record* record : records) {
      while (!Stopping() && !HasRoom()) WaitForFirst(true, true);
      if (Stopping()) break;
      Begin(record->folder, record);
      Deliver(true);
    }
    Finish(true);
  }

  size_t lines() const override { return delivered_; }

  void FinishInHand() override {
    finishing_ = true;
    Finish(false);
  }

 private:
  bool Stopping() const { return finishing_ || (options_.stop && options_.stop->load()); }

  // Room for one more folder: fewer than `jobs` being worked on, and the
  // folders in hand (done ones waiting for their turn, watched ones) bounded.
  bool HasRoom() {
    std::lock_guard<std::mutex> lock(mutex_);
    return RoomLocked();
  }
  bool RoomLocked() const { return working_ < capacity_ && in_hand_.size() < capacity_ + kMostWatched; }

  void Begin(const std::string& name, const journal::Record* record = nullptr) {
    auto job = std::make_unique<Job>();
    job->name = name;
    job->record = record;
    if (platform::Status s = base_.OpenFolder(name, &job->folder); !s.ok()) {
      job->outcome.reason = s.message();
      job->done = true;
    }
    Job* queued = job->done ? nullptr : job.get();
    in_hand_.push_back(std::move(job));
    if (!queued) return;
    // A thread per folder in hand, started as the folders come, so that a
    // small tree costs no more threads than folders.
    if (workers_.size() < std::min<size_t>(in_hand_.size(), capacity_) && !no_more_threads_) {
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
      ++working_;
    }
    work_ready_.notify_one();
  }

  // A worker takes a watch that is due first, then a folder begun. It leaves
  // a folder's watch to the run while fewer than kMostWatched are pending,
  // so that the folders after it need not wait for it.
  void Work() {
    for (;;) {
      Job* job = nullptr;
      bool watch_due = false, may_leave = false;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
          auto first = std::min_element(watched_.begin(), watched_.end(), [](const Job* a, const Job* b) {
            return a->folder->WatchEnds() < b->folder->WatchEnds();
          });
          if (first != watched_.end() && (*first)->folder->WatchEnds() <= std::chrono::steady_clock::now()) {
            job = *first;
            watched_.erase(first);
            watch_due = true;
            break;
          }
          if (!queue_.empty()) {
            job = queue_.front();
            queue_.pop_front();
            may_leave = watched_.size() < kMostWatched;
            break;
          }
          if (quit_ && watched_.empty()) return;
          if (first == watched_.end()) {
            work_ready_.wait(lock);
          } else {
            work_ready_.wait_until(lock, (*first)->folder->WatchEnds());
          }
        }
      }
      if (watch_due) {
        EndWatch(*job);
      } else {
        if (may_leave) job->folder->LeaveWatchToCaller();
        Handle(*job);
      }
      bool watched = job->folder && job->folder->WatchEnds() != std::chrono::steady_clock::time_point{};
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!watch_due) --working_;
        if (watched) {
          watched_.push_back(job);
        } else {
          job->done = true;
        }
      }
      // The calling thread waits for a line or for room; an idle worker, to
      // wait for the watch's end.
      job_done_.notify_one();
      if (watched) work_ready_.notify_one();
    }
  }

  // The end of a folder's watch: a server's save into the old file found
  // there is back at the name, and the folder is done again.
  void EndWatch(Job& job) const {
    Outcome& out = job.outcome;
    bool again = false;
    Failing(out, [&] {
      platform::Status s = job.folder->EndWatch();
      again = s.code() == platform::Status::Code::kChanged && out.outcome == FolderOutcome::kChanged &&
              ++job.redos < kRedos;
      if (!s.ok() && !again) {
        out.outcome = FolderOutcome::kFailed;
        out.reason = s.message();
      }
    });
    if (again) {
      out.outcome = FolderOutcome::kFailed;
      out.edit = {};
      Handle(job);
      return;
    }
    job.folder.reset();
  }

  // Runs `step`; what it throws fails the folder with its text.
  template <typename Step>
  static void Failing(Outcome& out, Step step) {
    try {
      step();
    } catch (const std::exception& e) {
      out.outcome = FolderOutcome::kFailed;
      out.reason = e.what();
    } catch (...) {
      out.outcome = FolderOutcome::kFailed;
      out.reason = "unknown error";
    }
  }

  void Handle(Job& job) const {
    Outcome& out = job.outcome;
    Failing(out, [&] {
      if (job.record) {
        UndoUserFolder(*job.folder, *job.record, options_, out);
      } else {
        HandleUserFolder(*job.folder, job.name, options_, journal_, out);
      }
    });
    // The folder's handle is not kept past its line's making, nor past its
    // watch.
    if (job.folder->WatchEnds() == std::chrono::steady_clock::time_point{}) job.folder.reset();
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

  // Waits until the first folder in hand is done (or, with `room`, until
  // there is room for one more), calling on_progress on the way, then
  // delivers what is ready.
  void WaitForFirst(bool progress, bool room = false) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      auto ready = [&] { return in_hand_.front()->done || (room && RoomLocked()); };
      while (!ready()) {
        auto interval = progress && options_.on_progress ? options_.progress_interval : std::chrono::milliseconds(1000);
        if (job_done_.wait_for(lock, interval, ready)) break;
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
  JournalWriter* const journal_;

  // The calling thread's: the folders in hand in the order of the listing.
  std::deque<std::unique_ptr<Job>> in_hand_;
  size_t delivered_ = 0;
  bool finishing_ = false, in_progress_ = false, listing_broke_ = false, no_more_threads_ = false;
  platform::Status listing_error_;
  std::chrono::steady_clock::time_point last_progress_ = std::chrono::steady_clock::now();

  std::mutex mutex_;
  std::condition_variable work_ready_, job_done_;
  std::deque<Job*> queue_;    // begun, not yet taken by a worker
  size_t working_ = 0;        // begun, not yet done nor watched
  std::vector<Job*> watched_;  // waiting for their watch to end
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

journal::Journal LoadJournal(platform::Platform& platform, const std::string& path) {
  // Its folder as the platform opens one, its name as one in it.
  const std::string_view separators = platform.Separator() == '\\' ? "\\/:" : "/";
  size_t cut = path.find_last_of(separators);
  std::string folder_path = cut == std::string::npos ? std::string(".") + platform.Separator() : path.substr(0, cut + 1);
  if (folder_path.back() == ':') folder_path += '.';  // a drive's current folder
  std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  if (name.empty()) throw journal::BadJournal(path + ": names a folder, not a journal");
  std::unique_ptr<platform::Folder> folder;
  std::string bytes;
  platform::ReadState read;
  platform::Status s = platform.OpenFolder(folder_path, platform::Mode::kDryRun, &folder);
  if (s.ok()) s = folder->ReadFile(name, kMaxJournalSize, &bytes, &read);
  if (!s.ok()) throw journal::BadJournal("cannot read the journal: " + s.message());
  try {
    return journal::Parse(bytes);
  } catch (const journal::BadJournal& e) {
    throw journal::BadJournal(path + ": " + e.what());
  }
}

std::string DisplayName(std::string_view name) { return Escaped(name, true); }

std::string DisplayText(std::string_view text) { return Escaped(text, false); }

namespace {

// Why a journal cannot be undone by this program, before anything is done;
// empty when it can. Its names come from a file: none may lead out of the
// base folder or to another file.
std::string UndoRefusal(const journal::Journal& j) {
  for (const journal::Record& r : j.records) {
    std::string at = "record " + std::to_string(r.seq) + " of the journal ";
    if (r.section != kSection || r.key != kKey || r.value != kValue || r.file != kSettingsFileName) {
      return at + "is not of an edit this program makes";
    }
    if (r.folder.empty() || r.folder == "." || r.folder == ".." ||
        r.folder.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
      return at + "names no user folder: '" + r.folder + "'";
    }
  }
  return {};
}

// The last record of each user folder, in the order the folders first
// appear: a run makes at most its last attempt on a file land (each earlier
// one ended with the file not replaced).
std::vector<const journal::Record*> LastPerFolder(const journal::Journal& j) {
  std::vector<const journal::Record*> last;
  std::vector<std::string> order;
  for (const journal::Record& r : j.records) {
    auto it = std::find(order.begin(), order.end(), r.folder);
    if (it == order.end()) {
      order.push_back(r.folder);
      last.push_back(&r);
    } else {
      last[static_cast<size_t>(it - order.begin())] = &r;
    }
  }
  return last;
}

std::string RunId() {
  std::random_device random;
  std::uint64_t a = (std::uint64_t{random()} << 32) ^ random();
  std::uint64_t b = (std::uint64_t{random()} << 32) ^ random() ^
                    static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  return Sha256Hex(std::to_string(a) + "-" + std::to_string(b)).substr(0, 32);
}

}  // namespace

void SweepUserFolders(platform::Platform& platform, const std::string& base_folder,
                      TStrings& lines, const SweepOptions& options) {
  // Also what a dry run's recovery may do: only say.
  const platform::Mode mode = options.dry_run ? platform::Mode::kDryRun : platform::Mode::kReal;
  if (options.undo) {
    if (std::string why = UndoRefusal(*options.undo); !why.empty()) {
      ReportBase(lines, options, base_folder, platform::Status::Error(why));
      return;
    }
  }
  std::unique_ptr<platform::Folder> base;
  if (platform::Status s = platform.OpenFolder(base_folder, mode, &base); !s.ok()) {
    ReportBase(lines, options, base_folder, s);
    return;
  }
  if (platform::Status s = base->LockRun(); !s.ok()) {
    ReportBase(lines, options, base_folder, s);
    return;
  }
  std::uint64_t device = 0, inode = 0;
  if (options.undo || (!options.journal.empty() && !options.dry_run)) {
    if (platform::Status s = base->Identity(&device, &inode); !s.ok()) {
      ReportBase(lines, options, base_folder, s);
      return;
    }
  }
  if (options.undo) {
    const journal::Header& h = options.undo->header;
    if (h.base_device != device || h.base_inode != inode) {
      ReportBase(lines, options, base_folder,
                 platform::Status::Error(base_folder + ": not the folder the journal is of (another folder now "
                                         "has its path, or the journal is of another server); nothing was done"));
      return;
    }
  }
  std::unique_ptr<JournalWriter> journal;
  if (!options.journal.empty() && !options.dry_run && !options.undo) {
    std::unique_ptr<platform::AppendFile> file;
    if (platform::Status s = platform.CreateJournal(options.journal, *base, &file); !s.ok()) {
      ReportBase(lines, options, base_folder, s);
      return;
    }
    journal = std::make_unique<JournalWriter>(std::move(file));
    if (platform::Status s = journal->Begin({RunId(), base_folder, device, inode}); !s.ok()) {
      ReportBase(lines, options, base_folder, platform::Status::Error("cannot write the journal: " + s.message()));
      return;
    }
  }
  {
    Run run(*base, base_folder, platform.Separator(), lines, options, journal.get());
    if (options.undo) {
      run.Undo(LastPerFolder(*options.undo));
    } else {
      run.Sweep();
    }
  }
  // Every change in hand is done: the journal can say the run ended.
  if (journal && !journal->broken()) {
    if (platform::Status s = journal->End(); !s.ok()) {
      ReportBase(lines, options, base_folder, platform::Status::Error("cannot end the journal: " + s.message()));
    }
  }
}
