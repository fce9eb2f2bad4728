// What a shared library declares in its own file, read without loading it:
// the symbols it exports and the libraries it needs.  Windows DLLs (the PE
// export and import directories) and Linux libraries (ELF64: the dynamic
// symbol table and DT_NEEDED) are read on every platform.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace plughost {

struct LibraryFile {
  // The exported names, sorted.  A DLL entry that the loader would resolve
  // elsewhere or that has no name is still an export and is listed as such:
  // "name (forwarded to OTHER.name)", "ordinal 7 (no name)".
  std::vector<std::string> exports;
  // The libraries the loader must find before the library can load, in the
  // file's order: the DLL names of the import directory, or DT_NEEDED.
  std::vector<std::string> dependencies;
};

// nullopt when the bytes are not a library this reader understands (another
// format, or tables that point outside the file).
std::optional<LibraryFile> readLibraryFile(std::span<const unsigned char> bytes);
std::optional<LibraryFile> readLibraryFile(const std::filesystem::path &library);

// The exports alone, as above.
std::optional<std::vector<std::string>> exportedSymbols(const std::filesystem::path &library);

} // namespace plughost
