#include "sweep/journal.h"

#include <utility>
#include <optional>

#include "strings/json_string.h"
#include "sweep/sha256.h"

namespace journal {
namespace {

constexpr std::string_view kName = "utf8listing-sweep";
constexpr std::uint64_t kVersion = 1;
constexpr std::string_view kCheck = ",\"check\":";

bool IsDigest(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string Number(std::uint64_t n) { return std::to_string(n); }

// One line's names and values in order; a value is a string or a number.
struct Field {
  std::string name;
  bool is_string = false;
  std::string text;
  std::uint64_t number = 0;
};

// Reads the flat JSON objects Writer makes; a line of any other shape gives
// nullopt. Canonical form is checked by writing the line again.
std::optional<std::vector<Field>> Fields(std::string_view line) {
  size_t i = 0;
  auto eat = [&](char c) {
    if (i < line.size() && line[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  auto hex4 = [&](unsigned* code) {
    if (i + 4 > line.size()) return false;
    *code = 0;
    for (int k = 0; k < 4; ++k) {
      char c = line[i++];
      unsigned d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 16;
      if (d == 16) return false;
      *code = *code << 4 | d;
    }
    return true;
  };
  auto string = [&](std::string* out) {
    if (!eat('"')) return false;
    while (i < line.size() && line[i] != '"') {
      char c = line[i++];
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (eat('"')) {
        *out += '"';
      } else if (eat('\\')) {
        *out += '\\';
      } else if (eat('u')) {
        unsigned code = 0;
        if (!hex4(&code)) return false;
        if (code < 0x80) {
          *out += static_cast<char>(code);
        } else if (code <= 0x9F) {  // a C1 control
          *out += static_cast<char>(0xC2);
          *out += static_cast<char>(code);
        } else if (code == 0x2028 || code == 0x2029) {
          *out += "\xE2\x80";
          *out += static_cast<char>(code - 0x2000 + 0x80);
        } else if (code >= 0xDC80 && code <= 0xDCFF) {
          *out += static_cast<char>(code - 0xDC00);
        } else {
          return false;
        }
      } else {
        return false;
      }
    }
    return eat('"');
  };
  std::vector<Field> fields;
  if (!eat('{')) return std::nullopt;
  do {
    Field f;
    if (!string(&f.name) || !eat(':')) return std::nullopt;
    if (i < line.size() && line[i] == '"') {
      f.is_string = true;
      if (!string(&f.text)) return std::nullopt;
    } else {
      size_t start = i;
      while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
        std::uint64_t digit = static_cast<std::uint64_t>(line[i++] - '0');
        if (f.number > (UINT64_MAX - digit) / 10) return std::nullopt;
        f.number = f.number * 10 + digit;
      }
      if (i == start) return std::nullopt;
    }
    fields.push_back(std::move(f));
  } while (eat(','));
  if (!eat('}') || i != line.size()) return std::nullopt;
  return fields;
}

// The names of edits and forms in a line; arrays, not maps, so that lines can
// be made while other files' statics are being set up.
constexpr std::pair<ini::Change::Kind, std::string_view> kEdits[] = {
    {ini::Change::Kind::kValueReplaced, "value_replaced"}, {ini::Change::Kind::kValueAdded, "value_added"},
    {ini::Change::Kind::kLineInserted, "line_inserted"},   {ini::Change::Kind::kSectionAppended, "section_appended"},
    {ini::Change::Kind::kWholeFile, "whole_file"},
};
constexpr std::pair<ini::Change::Form, std::string_view> kForms[] = {
    {ini::Change::Form::kBytes, "bytes"},
    {ini::Change::Form::kUtf8Marked, "utf-8 marked"},
    {ini::Change::Form::kUtf16Le, "utf-16le"},
};

template <class E, size_t N>
std::optional<E> Named(const std::pair<E, std::string_view> (&names)[N], std::string_view name) {
  for (const auto& [e, n] : names) {
    if (n == name) return e;
  }
  return std::nullopt;
}

template <class E, size_t N>
std::string NameOf(const std::pair<E, std::string_view> (&names)[N], E e) {
  for (const auto& [k, n] : names) {
    if (k == e) return std::string(n);
  }
  return "none";
}

// Values by name, for one line; what is missing or of the wrong type throws.
class Values {
 public:
  Values(const std::vector<Field>& fields, size_t line) : fields_(fields), line_(line) {}

  const std::string& Text(std::string_view name) const {
    const Field& f = Get(name);
    if (!f.is_string) Fail(name);
    return f.text;
  }
  std::uint64_t Num(std::string_view name) const {
    const Field& f = Get(name);
    if (f.is_string) Fail(name);
    return f.number;
  }

 private:
  const Field& Get(std::string_view name) const {
    for (const Field& f : fields_) {
      if (f.name == name) return f;
    }
    Fail(name);
  }
  [[noreturn]] void Fail(std::string_view name) const {
    throw BadJournal("line " + std::to_string(line_) + " of the journal lacks a valid \"" + std::string(name) +
                     "\": it is not as the sweep writes it");
  }
  const std::vector<Field>& fields_;
  size_t line_;
};

}  // namespace

std::string Writer::Checked(std::string line) {
  last_check_ = Sha256Hex(last_check_ + line);
  return line + std::string(kCheck) + "\"" + last_check_ + "\"}\n";
}

std::string Writer::Line(const Header& h) {
  return Checked("{\"journal\":" + JsonString(kName) + ",\"version\":" + Number(kVersion) + ",\"run\":" + JsonString(h.run) +
                 ",\"base\":" + JsonString(h.base) + ",\"base_device\":" + Number(h.base_device) +
                 ",\"base_inode\":" + Number(h.base_inode));
}

std::string Writer::Line(const Record& r) {
  return Checked("{\"seq\":" + Number(r.seq) + ",\"folder\":" + JsonString(r.folder) + ",\"file\":" + JsonString(r.file) +
                 ",\"device\":" + Number(r.device) + ",\"inode\":" + Number(r.inode) +
                 ",\"codepage\":" + Number(r.codepage) + ",\"section\":" + JsonString(r.section) +
                 ",\"key\":" + JsonString(r.key) + ",\"value\":" + JsonString(r.value) +
                 ",\"form\":" + JsonString(NameOf(kForms, r.change.form)) +
                 ",\"edit\":" + JsonString(NameOf(kEdits, r.change.kind)) + ",\"offset\":" + Number(r.change.offset) +
                 ",\"removed\":" + JsonString(r.change.removed) + ",\"inserted\":" + JsonString(r.change.inserted) +
                 ",\"before\":" + JsonString(r.before) + ",\"after\":" + JsonString(r.after));
}

std::string Writer::End(std::uint64_t records) { return Checked("{\"end\":" + Number(records)); }

Journal Parse(std::string_view text) {
  if (text.empty()) throw BadJournal("the journal is empty: not a journal of " + std::string(kName));
  Journal journal;
  Writer writer;
  size_t number = 0;
  for (size_t pos = 0; pos < text.size();) {
    ++number;
    const std::string at = "line " + std::to_string(number) + " of the journal";
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      throw BadJournal(at + " is cut off (no line end): the journal is truncated or was still being written");
    }
    std::string_view line = text.substr(pos, end - pos + 1);
    pos = end + 1;
    if (journal.ended) throw BadJournal(at + " follows the end line");
    auto fields = Fields(line.substr(0, line.size() - 1));
    if (!fields || fields->empty()) {
      if (number == 1) throw BadJournal("not a journal of " + std::string(kName));
      throw BadJournal(at + " is not a JSON line as the sweep writes it: the journal is corrupt");
    }
    Values v(*fields, number);
    const std::string& first = fields->front().name;
    std::string expected;
    if (number == 1) {
      if (first != "journal" || !fields->front().is_string || fields->front().text != kName) {
        throw BadJournal("not a journal of " + std::string(kName));
      }
      if (v.Num("version") != kVersion) {
        throw BadJournal("version " + std::to_string(v.Num("version")) + " of the journal is not known to this program");
      }
      journal.header = {v.Text("run"), v.Text("base"), v.Num("base_device"), v.Num("base_inode")};
      expected = writer.Line(journal.header);
    } else if (first == "seq") {
      Record r;
      r.seq = v.Num("seq");
      if (r.seq != journal.records.size() + 1) {
        throw BadJournal(at + " is record " + std::to_string(r.seq) + " where record " +
                         std::to_string(journal.records.size() + 1) + " belongs: the journal was changed");
      }
      r.folder = v.Text("folder");
      r.file = v.Text("file");
      r.device = v.Num("device");
      r.inode = v.Num("inode");
      if (v.Num("codepage") > 65535) throw BadJournal(at + " has no valid code page");
      r.codepage = static_cast<unsigned>(v.Num("codepage"));
      r.section = v.Text("section");
      r.key = v.Text("key");
      r.value = v.Text("value");
      auto form = Named(kForms, v.Text("form"));
      auto kind = Named(kEdits, v.Text("edit"));
      if (!form || !kind) throw BadJournal(at + " names an edit the sweep does not make");
      r.change = {*kind, *form, static_cast<size_t>(v.Num("offset")), v.Text("removed"), v.Text("inserted")};
      r.before = v.Text("before");
      r.after = v.Text("after");
      if (!IsDigest(r.before) || !IsDigest(r.after)) throw BadJournal(at + " has no valid SHA-256 hashes");
      expected = writer.Line(r);
      journal.records.push_back(std::move(r));
    } else if (first == "end") {
      if (v.Num("end") != journal.records.size()) {
        throw BadJournal(at + " counts " + std::to_string(v.Num("end")) + " records where the journal holds " +
                         std::to_string(journal.records.size()) + ": records were removed");
      }
      expected = writer.End(journal.records.size());
      journal.ended = true;
    } else {
      throw BadJournal(at + " is not a line of the journal");
    }
    // Written again from what was read, the line must come out the same:
    // first without its check (the form), then with it (the chain).
    size_t cut = line.rfind(kCheck);
    if (cut == std::string_view::npos || expected.compare(0, expected.rfind(kCheck), line.substr(0, cut)) != 0) {
      throw BadJournal(at + " is not as the sweep writes it: the journal was edited");
    }
    if (expected != line) {
      throw BadJournal(at + " does not match its check: the journal was changed after it was written");
    }
  }
  return journal;
}

}  // namespace journal
