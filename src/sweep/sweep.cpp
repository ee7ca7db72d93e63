#include "sweep/sweep.h"

#include <exception>
#include <memory>
#include <vector>

#include "sweep/ini_file.h"

namespace {

void Report(TStrings& lines, const SweepOptions& options, const std::string& name,
            const std::string& reason) {
  if (options.on_failure) options.on_failure(name, reason);
  lines.Add(DisplayName(name) + std::string(kFailSuffix));
}

// One user folder, steps in the order the line depends on them: the line is
// made only after the write it reports is on disk.
void HandleUserFolder(platform::Folder& base, const std::string& name, TStrings& lines,
                      const SweepOptions& options) {
  std::unique_ptr<platform::Folder> folder;
  if (platform::Status s = base.OpenFolder(name, &folder); !s.ok()) {
    Report(lines, options, name, s.message());
    return;
  }
  const std::string file(kSettingsFileName);
  const std::string shown = DisplayName(name);
  std::vector<std::string> recovered;
  platform::Status recovery = folder->Recover(file, &recovered);
  if (options.on_note) {
    for (const std::string& note : recovered) options.on_note(note);
  }
  if (!recovery.ok()) {
    Report(lines, options, name, recovery.message());
    return;
  }
  if (!folder->FileExists(file)) {
    lines.Add(shown + std::string(options.dry_run ? kWouldPassSuffix : kPassSuffix));
    return;
  }
  TIniFile ini(*folder, file, options.codepage);
  if (ini.ReadString("OTHERS", "UTF8LISTING", "0") == "1") {
    lines.Add(shown + std::string(options.dry_run ? kWouldPassSuffix : kPassSuffix));
    return;
  }
  if (options.dry_run) {
    ini.CheckWritable("OTHERS", "UTF8LISTING", "1");
    lines.Add(shown + std::string(kWouldChangeSuffix));
    return;
  }
  ini.WriteString("OTHERS", "UTF8LISTING", "1");
  ini.UpdateFile();
  lines.Add(shown + std::string(kOkSuffix));
}

}  // namespace

std::string BaseFolderOf(std::string_view executable_path, char separator) {
  size_t cut = executable_path.find_last_of(separator == '\\' ? std::string_view("\\:")
                                                              : std::string_view(&separator, 1));
  std::string base(cut == std::string_view::npos ? std::string_view()
                                                 : executable_path.substr(0, cut + 1));
  if (base.empty() || base.back() != separator) base += separator;
  return base;
}

std::string DisplayName(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string shown;
  shown.reserve(name.size());
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\\') {
      shown += "\\\\";
    } else if (u < 0x20 || u == 0x7F) {
      shown += "\\x";
      shown += kHex[u >> 4];
      shown += kHex[u & 0xF];
    } else {
      shown += c;
    }
  }
  return shown;
}

void SweepUserFolders(platform::Platform& platform, const std::string& base_folder,
                      TStrings& lines, const SweepOptions& options) {
  auto base_failed = [&](const platform::Status& s) {
    try {
      Report(lines, options, base_folder, s.message());
    } catch (...) {
    }
  };
  std::unique_ptr<platform::Folder> base;
  if (platform::Status s = platform.OpenFolder(base_folder, &base); !s.ok()) {
    base_failed(s);
    return;
  }
  if (platform::Status s = base->LockRun(); !s.ok()) {
    base_failed(s);
    return;
  }
  platform::FolderEntry entry;
  for (;;) {
    if (options.stop && options.stop->load()) break;
    platform::Status next = base->Next(platform::kUserFolderMask, &entry);
    if (next.code() == platform::Status::Code::kNotFound) break;
    if (!next.ok()) {
      // Folders after the break were never seen: the run is not complete.
      base_failed(next);
      break;
    }
    if (!(entry.attributes & platform::kDirectory)) continue;
    if (entry.name == "." || entry.name == "..") continue;
    try {
      HandleUserFolder(*base, entry.name, lines, options);
    } catch (const std::exception& e) {
      // The sink itself may be what failed; a second failure is dropped so
      // that the remaining folders are still handled.
      try {
        Report(lines, options, entry.name, e.what());
      } catch (...) {
      }
    } catch (...) {
      try {
        Report(lines, options, entry.name, "unknown error");
      } catch (...) {
      }
    }
  }
}
