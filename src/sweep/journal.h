// The journal of a sweep: one JSON object per line, each line written and
// flushed before the change it describes is made, so that a killed run's
// journal covers every change that may have landed. Undo reads it back.
//
//   {"journal":"utf8listing-sweep","version":1,"run":R,"base":PATH,"base_device":D,"base_inode":I,"check":C}
//   {"seq":1,"folder":NAME,"file":"userinfo.txt","device":D,"inode":I,"codepage":CP,
//    "section":"OTHERS","key":"UTF8LISTING","value":"1","form":F,"edit":E,"offset":N,
//    "removed":BYTES,"inserted":BYTES,"before":SHA256,"after":SHA256,"check":C}
//   ... one such line per change ...
//   {"end":COUNT,"check":C}          (only when the run ended; not after a kill)
//
// Strings are JSON strings of the exact bytes (strings/json_string.h): valid
// UTF-8 as it is, a byte that is not part of valid UTF-8 as \udcXX, controls
// and the characters that break lines as \uXXXX. Each
// line's "check" is the SHA-256 of the previous line's check and this line
// up to ',"check"', so that a line changed, dropped or moved is seen. No I/O
// here: the lines are made and read as text.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ini/ini.h"

namespace journal {

// Which run, over which base folder.
struct Header {
  std::string run;  // unique to the run
  std::string base;  // the base folder's path as the sweep was given it
  std::uint64_t base_device = 0, base_inode = 0;  // its identity (volume, file ID on Windows)
  bool operator==(const Header&) const = default;
};

// One change, as the engine made it.
struct Record {
  std::uint64_t seq = 0;  // 1, 2, ... in the order written
  std::string folder;     // the user folder's exact name
  std::string file;       // the settings file's name in it
  std::uint64_t device = 0, inode = 0;  // the file's identity when it was read
  unsigned codepage = 0;
  std::string section, key, value;
  ini::Change change;
  std::string before, after;  // SHA-256 of the whole file before and after
  bool operator==(const Record&) const = default;
};

// Turns records into lines, chaining each line's check to the last.
class Writer {
 public:
  std::string Line(const Header& header);
  std::string Line(const Record& record);
  // The last line, once every record is written.
  std::string End(std::uint64_t records);

 private:
  std::string Checked(std::string line);
  std::string last_check_;
};

// A journal read back.
struct Journal {
  Header header;
  std::vector<Record> records;
  bool ended = false;  // the end line is there: the run was not killed
};

// Thrown by Parse: the journal is cut off, corrupt, changed by hand or not a
// journal at all. The message says which line and what is wrong.
class BadJournal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Every line as Writer writes it, checks chained, records numbered 1, 2, ...
// and nothing after the end line; else BadJournal.
Journal Parse(std::string_view text);

}  // namespace journal
