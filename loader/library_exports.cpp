/*
 * Lists the symbols a library exports and the libraries it depends on, straight from its bytes and
 * without loading it. readLibraryFile gives a PE file to PeReader, which follows the export and
 * import directories, and an ELF file to readElf, which walks the section headers. Both return
 * sorted exports, while the dependencies stay in the file's order. A table that cannot be read in
 * full makes the whole result nullopt, so a caller does not get a partial list.
 */
#include "library_exports.hpp"

#include "file_bytes.hpp"
#include "library_headers.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace plughost {
namespace {

// The ELF64 records of the dynamic tables, as the ELF specification lays
// them out (no system header: plughost.exe reads a Linux library's tables
// too).
namespace elf {
struct Dynamic {
  std::int64_t tag;
  std::uint64_t value;
};
struct Symbol {
  std::uint32_t name;
  unsigned char info, other;
  std::uint16_t section;
  std::uint64_t value, size;
};
// readAt copies these structs straight from the file, so any padding or changed field would shift
// the later values.
static_assert(sizeof(Dynamic) == 16 && sizeof(Symbol) == 24);
constexpr std::int64_t tagEnd = 0, tagNeeded = 1;
constexpr unsigned bindGlobal = 1, bindWeak = 2, bindUnique = 10;
constexpr unsigned typeSection = 3, typeFile = 4;
constexpr unsigned visibilityDefault = 0, visibilityProtected = 3;
constexpr std::uint16_t undefinedSection = 0, absoluteSection = 0xfff1;
} // namespace elf

// Windows DLLs: the export directory and the import directory, their
// addresses (RVAs) mapped to file offsets by PeFile.
class PeReader {
public:
  PeReader(Bytes bytes, const PeFile &file) : bytes_(bytes), file_(file) {}

  // Directory 0 holds the exports and directory 1 the imports. One that is absent or has size 0 is
  // no error and leaves its list empty; one that is present but unreadable fails the file.
  std::optional<LibraryFile> read() {
    if (!file_.optionalHeader())
      return std::nullopt;
    LibraryFile file;
    const std::optional<PeFile::Directory> exports = file_.directory(0);
    if (exports && exports->size > 0 && !readExports(*exports, file.exports))
      return std::nullopt;
    const std::optional<PeFile::Directory> imports = file_.directory(1);
    if (imports && imports->size > 0 && !readImports(*imports, file.dependencies))
      return std::nullopt;
    std::sort(file.exports.begin(), file.exports.end());
    return file;
  }

private:
  using Directory = PeFile::Directory;

  template <typename T> bool readRva(std::uint32_t rva, T &value) const {
    const auto offset = file_.offsetOf(rva);
    return offset && readAt(bytes_, *offset, value);
  }
  std::optional<std::string> textAtRva(std::uint32_t rva) const {
    const auto offset = file_.offsetOf(rva);
    return offset ? textAt(bytes_, *offset) : std::nullopt;
  }

  // Every entry of the export address table that is in use, by its name if
  // it has one; forwarders (an address inside the export directory, which
  // holds the "OTHER.name" text) named as such.
  bool readExports(const Directory &directory, std::vector<std::string> &names) const {
    std::uint32_t base = 0, functionCount = 0, nameCount = 0;
    std::uint32_t functions = 0, nameTable = 0, ordinalTable = 0;
    const std::uint32_t at = directory.rva;
    // The header fields at 16 to 36 are the first ordinal, the two entry counts, and the addresses
    // of the function, name and ordinal tables.
    if (!readRva(at + 16, base) || !readRva(at + 20, functionCount) ||
        !readRva(at + 24, nameCount) || !readRva(at + 28, functions) ||
        !readRva(at + 32, nameTable) || !readRva(at + 36, ordinalTable))
      return false;
    // Each entry takes at least four bytes of the file: larger counts are damage.
    if (functionCount > bytes_.size() / 4 || nameCount > bytes_.size() / 4)
      return false;
    std::vector<std::string> nameOf(functionCount);
    // The name and ordinal tables run in parallel: entry i of the second gives the function table
    // index for name i. That index does not include base, so with base 1 and index 2 the name goes
    // to nameOf[2], which is ordinal 3.
    for (std::uint32_t i = 0; i < nameCount; ++i) {
      std::uint32_t nameRva = 0;
      std::uint16_t index = 0;
      if (!readRva(nameTable + 4 * i, nameRva) || !readRva(ordinalTable + 2 * i, index) ||
          index >= functionCount)
        return false;
      const auto name = textAtRva(nameRva);
      if (!name)
        return false;
      nameOf[index] = *name;
    }
    for (std::uint32_t i = 0; i < functionCount; ++i) {
      std::uint32_t address = 0;
      if (!readRva(functions + 4 * i, address))
        return false;
      if (address == 0)
        continue; // a gap in the ordinals
      // An entry still without a name is shown by its ordinal: base 5 and i 2 give "ordinal 7 (no
      // name)". The sum is made in 64 bits so that a large base cannot wrap.
      std::string entry = nameOf[i].empty()
                              ? "ordinal " + std::to_string(std::uint64_t{base} + i) + " (no name)"
                              : nameOf[i];
      // With the directory at 0x1000 and size 0x200, address 0x1180 lies inside and is the text of
      // a forwarder, while 0x1200 is just past the end and is an ordinary export.
      if (address >= directory.rva && address - directory.rva < directory.size) {
        const auto target = textAtRva(address);
        if (!target)
          return false;
        entry += " (forwarded to " + *target + ")";
      }
      names.push_back(std::move(entry));
    }
    return true;
  }

  // The DLL names of the import descriptors, up to the all-zero one.
  bool readImports(const Directory &directory, std::vector<std::string> &dlls) const {
    constexpr std::uint32_t descriptorSize = 20;
    // The list is ended by its zero descriptor and not by the directory's size.
    for (std::uint32_t at = directory.rva;; at += descriptorSize) {
      std::uint32_t lookup = 0, name = 0, thunks = 0;
      if (!readRva(at, lookup) || !readRva(at + 12, name) || !readRva(at + 16, thunks))
        return false;
      if (lookup == 0 && name == 0 && thunks == 0)
        return true;
      const auto dll = textAtRva(name);
      // The file has no room for more descriptors than its size divided by 20, so a list without
      // an end cannot grow beyond that.
      if (!dll || dlls.size() > bytes_.size() / descriptorSize)
        return false;
      dlls.push_back(*dll);
    }
  }

  Bytes bytes_;
  // Held by reference, so the PeFile must outlive the reader; readLibraryFile uses the reader
  // within one expression.
  const PeFile &file_;
};

// ELF64 libraries: the dynamic symbol table and the DT_NEEDED entries of
// the dynamic section, found through the section headers.
std::optional<LibraryFile> readElf(Bytes bytes, const ElfSections &sections) {
  // The index counts from the start of the string table, so it is checked against the table's size
  // before the file offset is added.
  auto stringAt = [&](const ElfSections::Section &strings,
                      std::uint64_t index) -> std::optional<std::string> {
    if (index >= strings.size)
      return std::nullopt;
    return textAt(bytes, strings.offset + index);
  };
  LibraryFile file;
  bool symbolsFound = false;
  for (std::uint64_t s = 0; s < sections.count(); ++s) {
    const std::optional<ElfSections::Section> found = sections.at(s);
    if (!found ||
        (found->type != ElfSections::dynamicSymbols && found->type != ElfSections::dynamicSection))
      continue;
    const ElfSections::Section &table = *found;
    // The link field of both table types is the section number of the string table that holds
    // their names.
    const std::optional<ElfSections::Section> strings = sections.at(table.link);
    if (!strings)
      return std::nullopt;
    if (table.type == ElfSections::dynamicSection) {
      for (std::uint64_t at = table.offset; at + sizeof(elf::Dynamic) <= table.offset + table.size;
           at += sizeof(elf::Dynamic)) {
        elf::Dynamic entry;
        if (!readAt(bytes, at, entry))
          return std::nullopt;
        if (entry.tag == elf::tagEnd)
          break;
        if (entry.tag != elf::tagNeeded)
          continue;
        const auto name = stringAt(*strings, entry.value);
        if (!name)
          return std::nullopt;
        file.dependencies.push_back(*name);
      }
      continue;
    }
    // The loop below steps by the size of Symbol, so a table with entries of another size would be
    // read out of step.
    if (table.entrySize != sizeof(elf::Symbol))
      return std::nullopt;
    symbolsFound = true;
    // Entry 0 is the reserved empty symbol. A table of 72 bytes holds three entries of 24, of
    // which 1 and 2 are looked at.
    for (std::uint64_t i = 1; i < table.size / sizeof(elf::Symbol); ++i) {
      elf::Symbol symbol;
      if (!readAt(bytes, table.offset + i * sizeof(elf::Symbol), symbol))
        return std::nullopt;
      // The binding is in the high four bits and the type in the low four: info 0x12 is binding 1,
      // global, and type 2, so the symbol can count as an export.
      const unsigned bind = symbol.info >> 4U;
      const unsigned type = symbol.info & 0xfU;
      const unsigned visibility = symbol.other & 0x3U;
      const bool visible =
          bind == elf::bindGlobal || bind == elf::bindWeak || bind == elf::bindUnique;
      // Version names appear as absolute symbols of value 0; they are not exports.
      const bool versionName = symbol.section == elf::absoluteSection && symbol.value == 0;
      // An undefined symbol is one the library itself needs from elsewhere. Hidden and internal
      // symbols cannot be reached from outside, whatever their binding.
      if (symbol.section == elf::undefinedSection || !visible || versionName ||
          type == elf::typeSection || type == elf::typeFile ||
          (visibility != elf::visibilityDefault && visibility != elf::visibilityProtected))
        continue;
      const auto name = stringAt(*strings, symbol.name);
      if (!name)
        return std::nullopt;
      file.exports.push_back(*name);
    }
  }
  // Without a symbol table nothing is known about the exports, which differs from a table that has
  // none and gives an empty list.
  if (!symbolsFound)
    return std::nullopt;
  std::sort(file.exports.begin(), file.exports.end());
  return file;
}

} // namespace

std::optional<LibraryFile> readLibraryFile(std::span<const unsigned char> bytes) {
  if (const std::optional<PeFile> file = PeFile::of(bytes))
    return PeReader(bytes, *file).read();
  if (const std::optional<ElfSections> sections = ElfSections::of(bytes))
    return readElf(bytes, *sections);
  return std::nullopt;
}

std::optional<LibraryFile> readLibraryFile(const std::filesystem::path &library) {
  const std::optional<std::vector<unsigned char>> bytes = readFileBytes(library);
  return bytes ? readLibraryFile(*bytes) : std::nullopt;
}

std::optional<std::vector<std::string>> exportedSymbols(const std::filesystem::path &library) {
  auto file = readLibraryFile(library);
  if (!file)
    return std::nullopt;
  return std::move(file->exports);
}

} // namespace plughost
