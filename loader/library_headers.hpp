// The headers of a library file, walked from its bytes without loading it:
// ELF (Linux) and PE/COFF (Windows), little-endian, on every platform, so
// that a library built for another system can still be read and named.
// Every field is read through readAt, against the end of the file: a file
// may be cut short or made to mislead, and then a walker answers "nothing
// here" (nullopt) instead of reading past it.
#pragma once

#include "byte_reading.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plughost {

// The NUL-terminated text at `offset`; nullopt when it runs past the end.
std::optional<std::string> textAt(Bytes bytes, std::uint64_t offset);

// The ELF identification: the magic, then the class and the machine, in
// every ELF file (32-bit too: enough to name a library for another
// processor).
struct ElfIdentity {
  bool wide = false;         // ELF64
  bool littleEndian = false; // the byte order of every later field
  std::uint16_t machine = 0; // e_machine: 62 x86-64, 183 aarch64, ...
};
std::optional<ElfIdentity> elfIdentity(Bytes bytes);

// The section headers of an ELF64 little-endian file, with the extended
// numbering of a file of many sections (the count and the names' index in
// section 0).
class ElfSections {
public:
  struct Section {
    std::uint32_t name = 0, type = 0;
    std::uint64_t offset = 0, size = 0;
    std::uint32_t link = 0;
    std::uint64_t entrySize = 0;
  };
  static constexpr std::uint32_t noBits = 8, dynamicSection = 6, dynamicSymbols = 11;

  // nullopt for another kind of file, or headers that cannot all lie in it.
  static std::optional<ElfSections> of(Bytes bytes);

  std::uint64_t count() const { return count_; }
  std::optional<Section> at(std::uint64_t index) const;
  // The section named `name` (by the section-name table); nullopt where
  // there is none or the table cannot be read.
  std::optional<Section> named(std::string_view name) const;

private:
  ElfSections(Bytes bytes, std::uint64_t table, std::uint64_t count, std::uint64_t names)
      : bytes_(bytes), table_(table), count_(count), names_(names) {}
  Bytes bytes_;
  std::uint64_t table_ = 0, count_ = 0, names_ = 0;
};

// A PE file: the COFF header and the section table behind the optional
// header, addresses of the loaded image (RVAs) mapped to file offsets.  The
// headers of a loaded image are laid out as in the file, so the same walk
// reads a DLL's sections in memory.
class PeFile {
public:
  struct Section {
    char name[8] = {}; // eight characters fill the field without a NUL
    std::uint32_t virtualSize = 0, address = 0, rawSize = 0, rawOffset = 0;
    std::uint32_t characteristics = 0;
    bool writable() const { return (characteristics & 0x80000000U) != 0; } // IMAGE_SCN_MEM_WRITE
  };
  // The optional header's facts read here (PE32 and PE32+).
  struct Optional {
    bool plus = false; // PE32+ (64-bit)
    std::uint32_t headersSize = 0;
    std::uint32_t directoryCount = 0;
    std::uint64_t directories = 0; // the offset of the data directories
  };
  struct Directory {
    std::uint32_t rva = 0, size = 0;
  };

  // nullopt for a file without the MZ stub and the "PE\0\0" signature.
  static std::optional<PeFile> of(Bytes bytes);

  std::uint16_t machine() const { return machine_; } // 0x8664 x64, 0xaa64 ARM64, ...
  bool isDll() const { return (characteristics_ & 0x2000) != 0; }
  std::uint32_t sectionCount() const { return sectionCount_; }
  std::optional<Section> section(std::uint32_t index) const;
  std::optional<Section> named(std::string_view name) const;
  // nullopt where the optional header is not PE32 or PE32+.
  const std::optional<Optional> &optionalHeader() const { return optional_; }
  std::optional<Directory> directory(std::uint32_t index) const;
  // The file offset of an address of the loaded image; nullopt where it
  // lies in no section's data (or in the part zero-filled at load time).
  std::optional<std::uint64_t> offsetOf(std::uint32_t rva) const;

private:
  explicit PeFile(Bytes bytes) : bytes_(bytes) {}
  Bytes bytes_;
  std::uint64_t coff_ = 0, sections_ = 0;
  std::uint16_t machine_ = 0, characteristics_ = 0, optionalSize_ = 0;
  std::uint32_t sectionCount_ = 0;
  std::optional<Optional> optional_;
};

} // namespace plughost
