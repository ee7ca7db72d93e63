// A settings file, opened by name inside an open folder: reads and writes
// single values, as the served product's own settings code does.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include "ini/ini.h"
#include "platform/platform.h"
#include "sweep/journal.h"

// A read or write the platform refused. The message names the file and why.
class EIniFileException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TIniFile {
 public:
  // Larger files are refused rather than loaded: real settings files are a
  // few kilobytes, and memory must stay bounded whatever lies in a folder.
  static constexpr std::uint64_t kMaxSize = 16 * 1024 * 1024;

  // Binds to `name` inside `folder`; reads nothing yet. `codepage` is the
  // system code page the file is read with (0: byte by byte).
  TIniFile(platform::Folder& folder, std::string name, unsigned codepage = 0);

  // The value, or `default_value` when the file, section or key is missing.
  // Throws EIniFileException when the file exists but cannot be read.
  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& default_value);

  // Sets the value and makes it durable before returning: afterwards the
  // section holds the key with that value and every other byte is as it was.
  // Throws EIniFileException when refused; the file is then unchanged.
  // `edit`, when given, receives the bytes replaced and those written.
  void WriteString(const std::string& section, const std::string& key, const std::string& value,
                   std::pair<std::string, std::string>* edit = nullptr);

  // Writes are durable when WriteString returns, so there is nothing left to
  // flush; kept so that callers can say where the value must be on disk.
  void UpdateFile() {}

  // Called by WriteString with each edit it is about to make, before the
  // replace: the change, the file as read and as it will be. What it throws
  // stops the write; the file is then unchanged.
  using BeforeWrite = std::function<void(const ini::Change& change, const std::string& before,
                                         const std::string& after, const platform::FileStamp& stamp)>;
  void SetBeforeWrite(BeforeWrite before_write) { before_write_ = std::move(before_write); }

  // What Undo found.
  enum class Undone {
    kUndone,         // the edit `record` describes was undone and is on disk (dry run: would be)
    kNothingToUndo,  // the file reads as before that edit
  };

  // Undoes the edit `record` describes where the file still shows it, by the
  // same durable, checked replace as WriteString; every other byte stays as
  // the file has it now. With `dry_run` it writes nothing. Throws
  // EIniFileException, naming the file and why, when the file is gone or no
  // longer shows the edit; the file is then unchanged.
  // `edit`, when given, receives the bytes replaced and those written.
  Undone Undo(const journal::Record& record, bool dry_run, std::pair<std::string, std::string>* edit = nullptr);

  // Throws EIniFileException, with the reason WriteString would give, when
  // writing `value` to `key` would be refused: by the platform, by the size
  // limit, or because no edit reads `value` as Windows may. Writes nothing;
  // `edit`, when given, receives the bytes and those WriteString would write.
  void CheckWritable(const std::string& section, const std::string& key, const std::string& value,
                     std::pair<std::string, std::string>* edit = nullptr);

 private:
  // Loads the file once; `missing_` when it does not exist.
  void Load();
  // The loaded bytes with the value set; throws EIniFileException when no
  // edit may be made or its result would be too large to read again.
  ini::Edited Edited(const std::string& section, const std::string& key, const std::string& value);
  // `message` about this file, as the platform words its own.
  [[noreturn]] void Fail(const std::string& message) const;

  platform::Folder& folder_;
  std::string name_;
  unsigned codepage_;
  bool loaded_ = false;
  bool missing_ = false;
  // What the platform said of the missing file, which names it.
  std::string missing_reason_;
  std::string bytes_;
  platform::ReadState read_;
  BeforeWrite before_write_;
};
