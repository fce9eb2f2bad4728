// File names as UTF-8 text on every platform.  The command line, messages
// and CSV text of plughost are UTF-8; Windows names files in UTF-16, and
// there std::filesystem::path converts plain char strings through the ANSI
// code page, which cannot spell every name.  char8_t strings are UTF-8
// everywhere.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace plughost {

#if defined(_WIN32)
// UTF-8 to UTF-16 and back; bytes that are not UTF-8 become U+FFFD.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
#endif

inline std::filesystem::path pathFromUtf8(const std::string &text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string utf8Text(const std::filesystem::path &path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// std::fopen of a file named in UTF-8 (_wfopen on Windows), never inherited
// by a child process (close-on-exec; not inheritable on Windows).
inline std::FILE *openFile(const std::string &name, const char *mode) {
#if defined(_WIN32)
  std::wstring wideMode(mode, mode + std::char_traits<char>::length(mode));
  wideMode += L'N';
  return _wfopen(pathFromUtf8(name).c_str(), wideMode.c_str());
#else
  return std::fopen(name.c_str(), (std::string(mode) + "e").c_str());
#endif
}

} // namespace plughost
