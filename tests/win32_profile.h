// The Windows INI functions as the conformance tests ask them, and our
// values put the way they hand values back. Windows only.
#pragma once

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "ini/ini.h"

namespace win32_profile {

namespace fs = std::filesystem;

constexpr char kMissing[] = "<default>";

inline std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void Put(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

inline std::vector<std::string> Split(const std::vector<char>& buffer, DWORD n) {
  std::vector<std::string> items;
  for (DWORD at = 0; at < n && buffer[at];) {
    std::string item(&buffer[at]);
    at += static_cast<DWORD>(item.size()) + 1;
    items.push_back(item);
  }
  return items;
}

inline std::string Get(const std::string& path, const char* section, const char* key) {
  std::vector<char> buffer(1 << 16);
  DWORD n = ::GetPrivateProfileStringA(section, key, kMissing, buffer.data(), static_cast<DWORD>(buffer.size()),
                                       path.c_str());
  return std::string(buffer.data(), n);
}

inline std::string Trimmed(std::string s) {
  const char* blanks = " \t\v\f\x1A";
  s.erase(0, s.find_first_not_of(blanks));
  s.erase(s.find_last_not_of(blanks) + 1);
  return s;
}

// Every section and key as Windows reads them; OTHERS/UTF8LISTING left out.
inline std::map<std::string, std::string> Dump(const std::string& path) {
  std::map<std::string, std::string> all;
  std::vector<char> buffer(1 << 20);
  DWORD n = ::GetPrivateProfileSectionNamesA(buffer.data(), static_cast<DWORD>(buffer.size()), path.c_str());
  for (const std::string& section : Split(buffer, n)) {
    std::vector<char> keys(1 << 20);
    DWORD k = ::GetPrivateProfileStringA(section.c_str(), nullptr, "", keys.data(), static_cast<DWORD>(keys.size()),
                                         path.c_str());
    for (const std::string& key : Split(keys, k)) {
      // A name is looked up trimmed: "UTF8LISTING " finds UTF8LISTING.
      if (_stricmp(Trimmed(section).c_str(), "OTHERS") == 0 && _stricmp(Trimmed(key).c_str(), "UTF8LISTING") == 0) {
        continue;
      }
      all["[" + section + "] " + key] = Get(path, section.c_str(), key.c_str());
    }
  }
  return all;
}

// `text` in code page `from` as Windows hands it back in the system code page.
inline std::string Convert(const std::string& text, UINT from) {
  if (text.empty()) return text;
  int n = ::MultiByteToWideChar(from, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(n, L'\0');
  ::MultiByteToWideChar(from, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  int m = ::WideCharToMultiByte(CP_ACP, 0, wide.data(), n, nullptr, 0, nullptr, nullptr);
  std::string out(m, '\0');
  ::WideCharToMultiByte(CP_ACP, 0, wide.data(), n, out.data(), m, nullptr, nullptr);
  return out;
}

inline bool Utf16(const std::string& f) { return f.rfind("\xFF\xFE", 0) == 0 || f.rfind("\xFE\xFF", 0) == 0; }

// Our value as GetPrivateProfileStringA returns it: ours are the file's own
// bytes (UTF-8 for UTF-16 files, as for a UTF-8 marked one).
inline std::string Ours(const std::string& file, const char* section, const char* key, unsigned codepage) {
  auto value = ini::ReadValueAs(ini::Reading::kTested, file, section, key, codepage);
  if (!value) return kMissing;
  bool utf8 = Utf16(file) || file.rfind("\xEF\xBB\xBF", 0) == 0;
  return Convert(*value, utf8 ? CP_UTF8 : CP_ACP);
}

// Printable, with long runs of one byte shortened.
inline std::string Shown(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    unsigned char c = value[i];
    size_t end = value.find_first_not_of(value[i], i);
    size_t run = (end == std::string::npos ? value.size() : end) - i;
    if (run > 8) {
      out += std::string(1, c >= 0x20 && c < 0x7F ? c : '.') + "{" + std::to_string(run) + "}";
      i += run - 1;
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace win32_profile
