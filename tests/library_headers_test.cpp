// The one ELF and the one PE walker that the description reader, the
// export reader and the kind of a file share: the corners a linker may
// produce (many ELF sections, an eight-character PE name, data zero-filled
// at load time), and where a field points past the end.
#include "description_reader.hpp"
#include "library_headers.hpp"
#include "library_images.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using testing_support::elfWithDescription;
using testing_support::putAt;

const std::string descriptionText = "plugin-description 1\nidentifier PLUG_x_v1\n";

TEST(LibraryHeaders, ElfSectionsInTheHeaderOrInSectionZero) {
  for (const bool extended : {false, true}) {
    SCOPED_TRACE(extended ? "extended numbering" : "counted in the header");
    const std::vector<unsigned char> bytes = elfWithDescription(descriptionText, extended);
    const auto sections = plughost::ElfSections::of(bytes);
    ASSERT_TRUE(sections);
    EXPECT_EQ(sections->count(), 3U);
    const auto found = sections->named(".plugdsc");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->size, descriptionText.size());
    EXPECT_FALSE(sections->named(".plugds"));
    const plughost::DescriptionRead read = plughost::readDescription(bytes);
    ASSERT_EQ(read.state, plughost::DescriptionRead::State::valid) << read.problem;
    EXPECT_EQ(read.description->identifier, "PLUG_x_v1");
  }
}

TEST(LibraryHeaders, ElfHeadersThatDoNotFitAreNoSections) {
  struct Damage {
    const char *what;
    std::size_t at;
    std::uint64_t value;
    int width;
  };
  const Damage cases[] = {
      {"the table past the end", 0x28, 1U << 30, 8},
      {"a section header size other than 64", 0x3a, 40, 2},
      {"more sections than the file holds", 0x3c, 0xfff0, 2},
      {"a 32-bit file", 4, 1, 1},
      {"big-endian", 5, 2, 1},
  };
  for (const Damage &damage : cases) {
    SCOPED_TRACE(damage.what);
    std::vector<unsigned char> bytes = elfWithDescription(descriptionText);
    std::memcpy(bytes.data() + damage.at, &damage.value, static_cast<std::size_t>(damage.width));
    EXPECT_FALSE(plughost::ElfSections::of(bytes));
    EXPECT_EQ(plughost::readDescription(bytes).state, plughost::DescriptionRead::State::none);
    // The kind of file is still told from its identification.
    EXPECT_TRUE(plughost::elfIdentity(bytes));
  }
}

// A PE file of one section at RVA 0x1000, raw size 0x200 of virtual size
// 0x400: the rest is zero-filled at load time and lies in no file byte.
std::vector<unsigned char> peFile(const char (&name)[9]) {
  const std::size_t pe = 0x40, optional = pe + 24, table = optional + 0xf0, rawAt = 0x200;
  std::vector<unsigned char> bytes(rawAt + 0x200, 0);
  bytes[0] = 'M';
  bytes[1] = 'Z';
  putAt<std::uint32_t>(bytes, 0x3c, pe);
  putAt<std::uint32_t>(bytes, pe, 0x00004550);
  putAt<std::uint16_t>(bytes, pe + 4, 0xaa64);
  putAt<std::uint16_t>(bytes, pe + 6, 1);
  putAt<std::uint16_t>(bytes, pe + 20, 0xf0);
  putAt<std::uint16_t>(bytes, pe + 22, 0x2022);
  putAt<std::uint16_t>(bytes, optional, 0x20b);
  putAt<std::uint32_t>(bytes, optional + 60, 0x200); // SizeOfHeaders
  putAt<std::uint32_t>(bytes, optional + 108, 16);
  std::memcpy(bytes.data() + table, name, 8);
  putAt<std::uint32_t>(bytes, table + 8, 0x400);
  putAt<std::uint32_t>(bytes, table + 12, 0x1000);
  putAt<std::uint32_t>(bytes, table + 16, 0x200);
  putAt<std::uint32_t>(bytes, table + 20, rawAt);
  return bytes;
}

TEST(LibraryHeaders, PeNamesAndAddresses) {
  const std::vector<unsigned char> bytes = peFile(".plugdsc");
  const auto file = plughost::PeFile::of(bytes);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->machine(), 0xaa64);
  EXPECT_TRUE(file->isDll());
  ASSERT_TRUE(file->optionalHeader());
  EXPECT_TRUE(file->optionalHeader()->plus);
  EXPECT_TRUE(file->named(".plugdsc")); // eight characters, no NUL
  EXPECT_FALSE(file->named(".plugds"));
  EXPECT_TRUE(plughost::PeFile::of(peFile(".text\0\0\0"))->named(".text"));
  const struct {
    std::uint32_t rva;
    std::optional<std::uint64_t> offset;
  } addresses[] = {
      {0x1000, 0x200},        // the section's first file byte
      {0x11ff, 0x3ff},        // its last
      {0x1200, std::nullopt}, // zero-filled at load time
      {0x1400, std::nullopt}, // past the section
      {0x80, 0x80},           // in the headers
      {0x200, std::nullopt},  // past the headers, before the section
  };
  for (const auto &address : addresses) {
    SCOPED_TRACE(address.rva);
    EXPECT_EQ(file->offsetOf(address.rva), address.offset);
  }
  std::vector<unsigned char> cut(bytes.begin(), bytes.begin() + 0x50);
  EXPECT_FALSE(plughost::PeFile::of(cut)); // the COFF header past the end
  std::vector<unsigned char> stub = bytes;
  stub[0x40] = 'X';
  EXPECT_FALSE(plughost::PeFile::of(stub)); // no "PE\0\0"
}

} // namespace
