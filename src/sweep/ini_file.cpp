#include "sweep/ini_file.h"

#include "ini/ini.h"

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

std::string TIniFile::Edited(const std::string& section, const std::string& key, const std::string& value) {
  std::string edited;
  try {
    edited = ini::SetValue(bytes_, section, key, value, codepage_);
  } catch (const ini::EditRefused& e) {
    throw EIniFileException(folder_.path() + "/" + name_ + ": " + e.what());
  }
  // The next run must be able to read what this one writes.
  if (edited.size() > kMaxSize) {
    throw EIniFileException(folder_.path() + "/" + name_ + ": the edit would make it larger than " +
                            std::to_string(kMaxSize) + " bytes");
  }
  return edited;
}

void TIniFile::WriteString(const std::string& section, const std::string& key, const std::string& value,
                           std::pair<std::string, std::string>* edit) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    Load();
    // Creating a missing file is not ours to do: it belongs to the server.
    if (missing_) throw EIniFileException(missing_reason_);
    std::string edited = Edited(section, key, value);
    if (edited == bytes_) return;
    platform::Status s = folder_.ReplaceFile(name_, read_, bytes_, edited);
    if (s.ok()) {
      if (edit) *edit = {std::move(bytes_), edited};
      bytes_ = std::move(edited);
      loaded_ = false;  // the stamp is the old file's
      return;
    }
    if (s.code() != platform::Status::Code::kChanged) throw EIniFileException(s.message());
    loaded_ = false;
  }
  throw EIniFileException(folder_.path() + "/" + name_ + " kept changing while being edited");
}

void TIniFile::CheckWritable(const std::string& section, const std::string& key, const std::string& value,
                             std::pair<std::string, std::string>* edit) {
  // In the order WriteString meets them, so that the reason is the same.
  Load();
  if (missing_) throw EIniFileException(missing_reason_);
  std::string edited = Edited(section, key, value);
  platform::Status s = folder_.CheckReplaceable(name_, bytes_, edited);
  if (!s.ok()) throw EIniFileException(s.message());
  if (edit) *edit = {bytes_, std::move(edited)};
}
