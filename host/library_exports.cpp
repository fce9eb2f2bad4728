/*
 * Reads the library as plain bytes, without loading it, so none of its code runs. It walks the
 * section headers to the first dynamic symbol table, follows that table's link to its string
 * table, and collects the names that pass the export filter. A null result means the table could
 * not be read; an empty list means it was read and exports nothing.
 */
#include "library_exports.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#if defined(__linux__)
#include <elf.h>
#endif

namespace plughost {

#if defined(__linux__)
namespace {

// Copies a T out of `bytes` at `offset`; false when it does not fit.
template <typename T> bool readAt(const std::vector<char> &bytes, std::uint64_t offset, T &value) {
  // Subtracting, rather than adding sizeof(T) to the offset, avoids wraparound for huge offsets.
  // With 100 bytes and an 8-byte T, offset 92 fits and 93 does not.
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T))
    return false;
  // Copied because the offset may not be aligned for T.
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return true;
}

} // namespace

std::optional<std::vector<std::string>> exportedSymbols(const std::filesystem::path &library) {
  std::ifstream file(library, std::ios::binary);
  // A file that cannot be opened yields no bytes, so the header read below fails.
  const std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                                std::istreambuf_iterator<char>());
  Elf64_Ehdr header;
  if (!readAt(bytes, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
      header.e_shentsize != sizeof(Elf64_Shdr))
    return std::nullopt;
  auto section = [&](std::uint64_t index, Elf64_Shdr &out) {
    return index < header.e_shnum &&
           readAt(bytes, header.e_shoff + index * sizeof(Elf64_Shdr), out);
  };
  for (std::uint64_t s = 0; s < header.e_shnum; ++s) {
    Elf64_Shdr symbols;
    Elf64_Shdr strings;
    if (!section(s, symbols) || symbols.sh_type != SHT_DYNSYM)
      continue;
    if (!section(symbols.sh_link, strings) || symbols.sh_entsize != sizeof(Elf64_Sym))
      return std::nullopt;
    std::vector<std::string> names;
    // Entry 0 is the reserved null symbol: 72 bytes of 24-byte entries visit 1 and 2.
    for (std::uint64_t i = 1; i < symbols.sh_size / sizeof(Elf64_Sym); ++i) {
      Elf64_Sym symbol;
      if (!readAt(bytes, symbols.sh_offset + i * sizeof(Elf64_Sym), symbol))
        return std::nullopt;
      const unsigned bind = ELF64_ST_BIND(symbol.st_info);
      const unsigned type = ELF64_ST_TYPE(symbol.st_info);
      const unsigned visibility = ELF64_ST_VISIBILITY(symbol.st_other);
      const bool visible = bind == STB_GLOBAL || bind == STB_WEAK || bind == STB_GNU_UNIQUE;
      // Version names appear as absolute symbols of value 0; they are not exports.
      const bool versionName = symbol.st_shndx == SHN_ABS && symbol.st_value == 0;
      // Undefined symbols are imports; hidden and internal ones cannot be bound from outside.
      if (symbol.st_shndx == SHN_UNDEF || !visible || versionName || type == STT_SECTION ||
          type == STT_FILE || (visibility != STV_DEFAULT && visibility != STV_PROTECTED))
        continue;
      const std::uint64_t name = strings.sh_offset + symbol.st_name;
      if (symbol.st_name >= strings.sh_size || name >= bytes.size())
        return std::nullopt;
      // The length limit stops an unterminated name at the end of the file.
      names.emplace_back(bytes.data() + name, strnlen(bytes.data() + name, bytes.size() - name));
    }
    // Duplicates are kept.
    std::sort(names.begin(), names.end());
    return names;
  }
  return std::nullopt;
}
#else
std::optional<std::vector<std::string>> exportedSymbols(const std::filesystem::path &) {
  return std::nullopt;
}
#endif

} // namespace plughost
