#include "sweep/ini_file.h"

#include "ini/ini.h"
#include "ini/reverse.h"
#include "sweep/sha256.h"

namespace {

// A server rewriting the file while we edit it gets this many fresh starts
// before the folder is given up as busy.
constexpr int kAttempts = 5;

}  // namespace

TIniFile::TIniFile(platform::Folder& folder, std::string name, unsigned codepage)
    : folder_(folder), name_(std::move(name)), codepage_(codepage) {}

void TIniFile::Load() {
  if (loaded_) return;
  platform::Status s = folder_.ReadFile(name_, kMaxSize, &bytes_, &read_);
  if (s.code() == platform::Status::Code::kNotFound) {
    missing_ = true;
    missing_reason_ = s.message();
    bytes_.clear();
  } else if (!s.ok()) {
    throw EIniFileException(s.message());
  }
  loaded_ = true;
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& default_value) {
  Load();
  return ini::ReadValue(bytes_, section, key, codepage_).value_or(default_value);
}

void TIniFile::Fail(const std::string& message) const {
  throw EIniFileException(folder_.path() + "/" + name_ + ": " + message);
}

ini::Edited TIniFile::Edited(const std::string& section, const std::string& key, const std::string& value) {
  ini::Edited edited;
  try {
    edited = ini::SetValueWithChange(bytes_, section, key, value, codepage_);
  } catch (const ini::EditRefused& e) {
    Fail(e.what());
  }
  // The next run must be able to read what this one writes.
  if (edited.file.size() > kMaxSize) Fail("the edit would make it larger than " + std::to_string(kMaxSize) + " bytes");
  return edited;
}

void TIniFile::WriteString(const std::string& section, const std::string& key, const std::string& value,
                           std::pair<std::string, std::string>* edit) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    Load();
    // Creating a missing file is not ours to do: it belongs to the server.
    if (missing_) throw EIniFileException(missing_reason_);
    ini::Edited edited = Edited(section, key, value);
    if (edited.file == bytes_) return;
    if (before_write_) before_write_(edited.change, bytes_, edited.file, read_.stamp);
    platform::Status s = folder_.ReplaceFile(name_, read_, bytes_, edited.file);
    if (s.ok()) {
      if (edit) *edit = {std::move(bytes_), edited.file};
      bytes_ = std::move(edited.file);
      loaded_ = false;  // the stamp is the old file's
      return;
    }
    if (s.code() != platform::Status::Code::kChanged) throw EIniFileException(s.message());
    loaded_ = false;
  }
  throw EIniFileException(folder_.path() + "/" + name_ + " kept changing while being edited");
}

TIniFile::Undone TIniFile::Undo(const journal::Record& record, bool dry_run,
                                std::pair<std::string, std::string>* edit) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    Load();
    if (missing_) Fail("no such file; the sweep's edit cannot be undone");
    const std::string now = Sha256Hex(bytes_);
    if (now == record.before) return Undone::kNothingToUndo;
    ini::Reversal r = ini::Reverse(bytes_, record.change, record.section, record.key, record.value, record.codepage);
    if (r.outcome == ini::Reversal::Outcome::kNothingToUndo) return Undone::kNothingToUndo;
    if (r.outcome == ini::Reversal::Outcome::kRefused) Fail(r.reason + "; left as it is");
    // On the file exactly as the sweep left it, the undo must give back
    // exactly the file the sweep read.
    if (now == record.after && Sha256Hex(r.file) != record.before) {
      Fail("undoing the recorded edit does not give back the file the journal says was there; left as it is");
    }
    if (r.file.size() > kMaxSize) Fail("the undo would make it larger than " + std::to_string(kMaxSize) + " bytes");
    if (dry_run) {
      platform::Status s = folder_.CheckReplaceable(name_, bytes_, r.file);
      if (!s.ok()) throw EIniFileException(s.message());
      if (edit) *edit = {bytes_, std::move(r.file)};
      return Undone::kUndone;
    }
    platform::Status s = folder_.ReplaceFile(name_, read_, bytes_, r.file);
    loaded_ = false;
    if (s.ok()) {
      if (edit) *edit = {std::move(bytes_), std::move(r.file)};
      return Undone::kUndone;
    }
    if (s.code() != platform::Status::Code::kChanged) throw EIniFileException(s.message());
  }
  Fail("kept changing while being edited");
}

void TIniFile::CheckWritable(const std::string& section, const std::string& key, const std::string& value,
                             std::pair<std::string, std::string>* edit) {
  // In the order WriteString meets them, so that the reason is the same.
  Load();
  if (missing_) throw EIniFileException(missing_reason_);
  std::string edited = Edited(section, key, value).file;
  platform::Status s = folder_.CheckReplaceable(name_, bytes_, edited);
  if (!s.ok()) throw EIniFileException(s.message());
  if (edit) *edit = {bytes_, std::move(edited)};
}
