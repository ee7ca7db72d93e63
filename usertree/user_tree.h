// Trees of user folders for the tests, the benchmarks and the sample Inboxes
// folder, written from a short description: how many folders, of which
// kinds, and what else their settings files hold. One place, so that every
// kind of folder is made the same way wherever it is needed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace usertree {

namespace fs = std::filesystem;

// A user folder as the sweep meets it, and the line it gets.
enum class Kind {
  kZero,            // UTF8LISTING=0 in OTHERS: OK
  kOne,             // already 1: PASS
  kKeyMissing,      // OTHERS without the key: OK
  kSectionMissing,  // no section OTHERS: OK
  kNoFile,          // no settings file: PASS
  kReadOnly,        // value 0 in a file no one may write: FAIL
};

// The server's mix: the first five kinds in turn.
inline const std::vector<Kind> kMix = {Kind::kZero, Kind::kOne, Kind::kKeyMissing, Kind::kSectionMissing,
                                       Kind::kNoFile};

// What a settings file holds besides the value, in whole CRLF lines: the
// sections ahead of OTHERS, and the keys of OTHERS before and after the value.
struct Keys {
  std::string head, before, after;
};

struct Folder {
  Folder(std::string folder_name, Kind folder_kind = Kind::kZero, Keys folder_keys = {})
      : name(std::move(folder_name)), kind(folder_kind), keys(std::move(folder_keys)) {}
  std::string name;
  Kind kind;
  Keys keys;
};

// The settings file of `kind` with `keys` around its value; empty for kNoFile.
inline std::string SettingsText(Kind kind, const Keys& keys = {}) {
  if (kind == Kind::kNoFile) return {};
  if (kind == Kind::kSectionMissing) return keys.head;
  std::string text = keys.head + "[OTHERS]\r\n" + keys.before;
  if (kind == Kind::kOne) {
    text += "UTF8LISTING=1\r\n";
  } else if (kind != Kind::kKeyMissing) {
    text += "UTF8LISTING=0\r\n";
  }
  return text + keys.after;
}

// Makes `folder` inside `root`. Returns the path of its settings file, which
// exists unless the kind is kNoFile.
inline fs::path Write(const fs::path& root, const Folder& folder) {
  fs::path file = root / folder.name / "userinfo.txt";
  fs::create_directories(file.parent_path());
  if (folder.kind == Kind::kNoFile) return file;
  {
    std::ofstream out(file, std::ios::binary);
    out << SettingsText(folder.kind, folder.keys);
    // A tree short of a file would make a test fail for the wrong reason.
    if (!out.flush()) throw std::runtime_error(file.string() + ": cannot write");
  }
  if (folder.kind == Kind::kReadOnly) {
    fs::permissions(file, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  }
  return file;
}

inline void Write(const fs::path& root, const std::vector<Folder>& folders) {
  fs::create_directories(root);
  for (const Folder& folder : folders) Write(root, folder);
}

// Many folders alike: `count` of them named prefix0, prefix1, ..., the i-th
// of kind kinds[i % kinds.size()], holding keys(i) (nothing else if unset).
struct Tree {
  explicit Tree(size_t how_many, std::vector<Kind> kind_cycle = {Kind::kZero},
                std::function<Keys(size_t i)> keys_of = {}, std::string name_prefix = "user")
      : count(how_many), kinds(std::move(kind_cycle)), keys(std::move(keys_of)), prefix(std::move(name_prefix)) {}
  size_t count;
  std::vector<Kind> kinds;
  std::function<Keys(size_t i)> keys;
  std::string prefix;

  std::string Name(size_t i) const { return prefix + std::to_string(i); }
};

inline void Write(const fs::path& root, const Tree& tree) {
  fs::create_directories(root);
  for (size_t i = 0; i < tree.count; ++i) {
    Write(root, Folder{tree.Name(i), tree.kinds[i % tree.kinds.size()], tree.keys ? tree.keys(i) : Keys{}});
  }
}

// `root` holding the tree and nothing else, whatever was there before.
template <class Description>
void Remake(const fs::path& root, const Description& tree) {
  fs::remove_all(root);
  Write(root, tree);
}

}  // namespace usertree
