// The reader of a DLL's export and import directories, on images built here
// byte by byte, so that entries MinGW does not produce (forwarders, exports
// by ordinal only, gaps) and damaged tables are tried on every platform.
#include "library_exports.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using plughost::LibraryFile;
using plughost::readLibraryFile;

// A PE32+ image with one section at RVA 0x1000 (file offset 0x200) holding
// an export directory and an import directory.
class PeImage {
public:
  // A gap needs an empty name as well as used = false, because build() lists every named entry in
  // the name table without looking at used.
  struct Export {
    std::string name;      // empty: by ordinal only
    std::string forwarder; // non-empty: "OTHER.name"
    bool used = true;      // false: a zero entry, a gap in the ordinals
  };

  // The position of an entry fixes its ordinal: index 5 with ordinalBase 7 is ordinal 12.
  // Inserting an entry shifts the ordinals of those after it.
  std::vector<Export> exports;
  std::vector<std::string> imports;
  std::uint32_t ordinalBase = 7;

  // Fills the section first and writes the headers last, since they record sizes and addresses
  // known only once everything is reserved. Can be called again: it starts from an empty section
  // each time.
  std::vector<unsigned char> build() {
    // The zeros matter: gaps, unset directory fields, string ends and the closing import
    // descriptor are never written explicitly.
    section_.assign(sectionCapacity, 0);
    used_ = 0;
    const std::uint32_t exportDirectory = reserve(40);
    const auto count = static_cast<std::uint32_t>(exports.size());
    const std::uint32_t functions = reserve(4 * count);
    // Indices of the exports that have a name. The name and ordinal tables are as long as this
    // list, the address table as long as exports.
    std::vector<std::uint32_t> named;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!exports[i].name.empty())
        named.push_back(i);
    }
    const auto nameCount = static_cast<std::uint32_t>(named.size());
    const std::uint32_t names = reserve(4 * nameCount);
    const std::uint32_t ordinals = reserve(2 * nameCount);
    for (std::uint32_t k = 0; k < nameCount; ++k) {
      put32(names + 4 * k, text(exports[named[k]].name));
      // The ordinal table holds the index into the address table, without ordinalBase added.
      put16(ordinals + 2 * k, static_cast<std::uint16_t>(named[k]));
    }
    // An export entry is a forwarder exactly when its address lies inside the export directory's
    // range. The section ends at 0x2000 at the latest, so 0x8000 and up reads as code.
    const std::uint32_t code = 0x8000; // an address outside the directory
    for (std::uint32_t i = 0; i < count; ++i) {
      if (exports[i].used)
        put32(functions + 4 * i,
              exports[i].forwarder.empty() ? code + i : text(exports[i].forwarder));
    }
    put32(exportDirectory + 16, ordinalBase);
    put32(exportDirectory + 20, count);
    put32(exportDirectory + 24, nameCount);
    put32(exportDirectory + 28, functions);
    put32(exportDirectory + 32, names);
    put32(exportDirectory + 36, ordinals);
    // Taken after the names and forwarder strings are stored and before the imports are reserved,
    // so the range covers every forwarder string and no import data.
    const std::uint32_t exportSize = used_ - offset(exportDirectory);

    // One 20-byte descriptor per DLL plus an all-zero one that ends the list: two imports take 60
    // bytes.
    const std::uint32_t importSize = 20 * static_cast<std::uint32_t>(imports.size() + 1);
    const std::uint32_t importDirectory = reserve(importSize);
    for (std::size_t i = 0; i < imports.size(); ++i) {
      const auto at = importDirectory + static_cast<std::uint32_t>(20 * i);
      put32(at, 0x9000);
      put32(at + 12, text(imports[i]));
      put32(at + 16, 0x9000);
    }

    std::vector<unsigned char> file(0x200 + used_, 0);
    file[0] = 'M';
    file[1] = 'Z';
    auto set32 = [&](std::size_t at, std::uint32_t value) { std::memcpy(&file[at], &value, 4); };
    auto set16 = [&](std::size_t at, std::uint16_t value) { std::memcpy(&file[at], &value, 2); };
    set32(0x3c, 0x40);
    std::memcpy(&file[0x40], "PE\0\0", 4);
    // The offsets come to 0x44, 0x58 and 0xc8. With 16 directories of 8 bytes the section header
    // starts at 0x148 and ends at 0x170, below the section data at 0x200.
    const std::size_t coff = 0x44, optional = coff + 20, directories = optional + 112;
    set16(coff, 0x8664);
    set16(coff + 2, 1);
    set16(coff + 16, 112 + 16 * 8);
    set16(optional, 0x20b);
    set32(optional + 60, 0x200);
    set32(optional + 108, 16);
    set32(directories, exportDirectory);
    set32(directories + 4, exportSize);
    set32(directories + 8, importDirectory);
    set32(directories + 12, importSize);
    const std::size_t header = directories + std::size_t{16} * 8;
    std::memcpy(&file[header], ".rdata\0\0", 8);
    // Virtual size and raw size are equal, so every address in the section has a byte in the file.
    set32(header + 8, used_);
    set32(header + 12, sectionRva);
    set32(header + 16, used_);
    set32(header + 20, 0x200);
    std::copy(section_.begin(), section_.begin() + used_, file.begin() + 0x200);
    return file;
  }

private:
  static constexpr std::uint32_t sectionRva = 0x1000;
  static constexpr std::uint32_t sectionCapacity = 0x1000;
  std::vector<unsigned char> section_;
  std::uint32_t used_ = 0;

  static std::uint32_t offset(std::uint32_t rva) { return rva - sectionRva; }
  // Hands out the next free bytes of the section and returns their RVA. The capacity check comes
  // before the caller writes, so an oversized image throws instead of overrunning section_.
  // Nothing is aligned, which is why the put functions use memcpy.
  std::uint32_t reserve(std::uint32_t size) {
    const std::uint32_t rva = sectionRva + used_;
    used_ += size;
    if (used_ > sectionCapacity)
      throw std::length_error("test image too large");
    return rva;
  }
  // Stores the string with its terminating NUL and returns its RVA, ready to be put into a table.
  std::uint32_t text(const std::string &value) {
    const std::uint32_t rva = reserve(static_cast<std::uint32_t>(value.size() + 1));
    std::memcpy(&section_[offset(rva)], value.c_str(), value.size() + 1);
    return rva;
  }
  void put32(std::uint32_t rva, std::uint32_t value) {
    std::memcpy(&section_[offset(rva)], &value, 4);
  }
  void put16(std::uint32_t rva, std::uint16_t value) {
    std::memcpy(&section_[offset(rva)], &value, 2);
  }
};

// Returned unbuilt, so that a test can change exports and imports before calling build().
PeImage pluginImage() {
  PeImage image;
  image.exports = {{"eval", "", true},
                   {"getLastError", "", true},
                   {"init", "", true},
                   {"return_test_yaml", "", true}};
  image.imports = {"KERNEL32.dll", "msvcrt.dll"};
  return image;
}

TEST(LibraryFile, ReadsTheExportAndImportDirectoriesOfADll) {
  const std::vector<unsigned char> bytes = pluginImage().build();
  const auto file = readLibraryFile(bytes);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->exports,
            (std::vector<std::string>{"eval", "getLastError", "init", "return_test_yaml"}));
  EXPECT_EQ(file->dependencies, (std::vector<std::string>{"KERNEL32.dll", "msvcrt.dll"}));
}

TEST(LibraryFile, CountsForwardedAndUnnamedExportsAndSkipsGaps) {
  PeImage image = pluginImage();
  image.exports.push_back({"", "", false});                        // ordinal 11: unused
  image.exports.push_back({"", "", true});                         // ordinal 12: no name
  image.exports.push_back({"helper", "KERNEL32.HeapAlloc", true}); // resolved elsewhere
  image.imports = {"libgone.dll"};
  const std::vector<unsigned char> bytes = image.build();
  const auto file = readLibraryFile(bytes);
  ASSERT_TRUE(file);
  // The expected list is in alphabetical order, not table order: helper was added last yet stands
  // third. Ordinal 11, the gap, does not appear.
  EXPECT_EQ(file->exports, (std::vector<std::string>{
                               "eval", "getLastError", "helper (forwarded to KERNEL32.HeapAlloc)",
                               "init", "ordinal 12 (no name)", "return_test_yaml"}));
  EXPECT_EQ(file->dependencies, std::vector<std::string>{"libgone.dll"});
}

TEST(LibraryFile, RefusesDamagedOrForeignFiles) {
  const std::vector<unsigned char> good = pluginImage().build();
  // Each damaged case changes its own copy of an image that is otherwise good, so the refusal
  // comes from that one change.
  const struct {
    const char *what;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {"empty", {}},
      {"text", std::vector<unsigned char>(4096, 'T')},
      {"cut inside the export directory", {good.begin(), good.begin() + 0x210}},
      {"no PE signature",
       [&] {
         auto bytes = good;
         bytes[0x41] = 'X';
         return bytes;
       }()},
      {"a name outside the file",
       [&] {
         auto bytes = good;
         const std::uint32_t far = 0x7fff0000;
         // The name table follows the 40-byte directory and four 4-byte addresses, hence 40 + 16.
         // The offset holds only while pluginImage() has four exports.
         std::memcpy(&bytes[0x200 + 40 + 16], &far, 4); // the first entry of the name table
         return bytes;
       }()},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.what);
    EXPECT_FALSE(readLibraryFile(test.bytes));
  }
}

} // namespace
