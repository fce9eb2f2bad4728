/*
 * Reads ELF and PE headers straight from the file's bytes, turning fixed offsets into small
 * structs. Each format has an "of" function that checks the signature and works out once where the
 * section table starts. Lookups by index, name or address then compute their offsets from that
 * stored start. A field that cannot be read makes the lookup answer nullopt, and the searches by
 * name give up at the first section header they cannot read.
 */
#include "library_headers.hpp"

#include <algorithm>
#include <cstring>

namespace plughost {

std::optional<std::string> textAt(Bytes bytes, std::uint64_t offset) {
  if (offset >= bytes.size())
    return std::nullopt;
  const auto *begin = reinterpret_cast<const char *>(bytes.data() + offset);
  const std::size_t room = bytes.size() - offset;
  // The search stops after room bytes, so a length equal to room means no NUL was met. If the last
  // two bytes are "ab", both are 2 and the text is refused; "a" and a NUL give length 1.
  const std::size_t length = strnlen(begin, room);
  if (length == room)
    return std::nullopt;
  return std::string(begin, length);
}

std::optional<ElfIdentity> elfIdentity(Bytes bytes) {
  // Twenty bytes reach just past the two-byte machine field at 18, which is why the readAt below
  // goes untested. The magic is two literals because an E right after \x7f would be taken as
  // another hex digit.
  if (bytes.size() < 20 || std::memcmp(bytes.data(),
                                       "\x7f"
                                       "ELF",
                                       4) != 0)
    return std::nullopt;
  ElfIdentity identity;
  identity.wide = bytes[4] == 2;
  identity.littleEndian = bytes[5] == 1;
  readAt(bytes, 18, identity.machine);
  return identity;
}

namespace {

constexpr std::uint64_t elfSectionHeaderSize = 64;

std::optional<PeFile::Optional> readOptionalHeader(Bytes bytes, std::uint64_t at) {
  std::uint16_t magic = 0;
  if (!readAt(bytes, at, magic) || (magic != 0x10b && magic != 0x20b))
    return std::nullopt;
  PeFile::Optional header;
  header.plus = magic == 0x20b;
  // The headers' size sits at 60 in both kinds, but the wider fields of PE32+ move the directory
  // count from 92 to 108. The directories follow that four-byte count, at 96 or 112.
  if (!readAt(bytes, at + 60, header.headersSize) ||
      !readAt(bytes, at + (header.plus ? 108 : 92), header.directoryCount))
    return std::nullopt;
  header.directories = at + (header.plus ? 112 : 96);
  return header;
}

} // namespace

std::optional<ElfSections> ElfSections::of(Bytes bytes) {
  const std::optional<ElfIdentity> identity = elfIdentity(bytes);
  if (!identity || !identity->wide || !identity->littleEndian || bytes.size() < 64)
    return std::nullopt;
  std::uint64_t table = 0;
  std::uint16_t entrySize = 0, count16 = 0, names16 = 0;
  if (!readAt(bytes, 0x28, table) || !readAt(bytes, 0x3a, entrySize) ||
      !readAt(bytes, 0x3c, count16) || !readAt(bytes, 0x3e, names16))
    return std::nullopt;
  // at() steps through the table in units of 64 bytes, so another entry size would make it read
  // the wrong fields.
  if (table == 0 || entrySize != elfSectionHeaderSize)
    return std::nullopt;
  ElfSections sections(bytes, table, count16, names16);
  // Many sections: the count and the names' index move into section 0.
  if (count16 == 0 && !readAt(bytes, table + 32, sections.count_))
    return std::nullopt;
  if (names16 == 0xffff) {
    std::uint32_t link = 0;
    if (!readAt(bytes, table + 40, link))
      return std::nullopt;
    sections.names_ = link;
  }
  // Dividing the remaining room avoids an overflow in count times 64, and lets at() multiply any
  // index below the count. With the table at 808 in a 1000-byte file, 192 bytes remain, so three
  // headers fit and a count of 4 is refused.
  if (table > bytes.size() || sections.count_ > (bytes.size() - table) / elfSectionHeaderSize)
    return std::nullopt;
  return sections;
}

std::optional<ElfSections::Section> ElfSections::at(std::uint64_t index) const {
  if (index >= count_)
    return std::nullopt;
  const std::uint64_t header = table_ + index * elfSectionHeaderSize;
  Section section;
  if (!readAt(bytes_, header, section.name) || !readAt(bytes_, header + 4, section.type) ||
      !readAt(bytes_, header + 24, section.offset) || !readAt(bytes_, header + 32, section.size) ||
      !readAt(bytes_, header + 40, section.link) || !readAt(bytes_, header + 56, section.entrySize))
    return std::nullopt;
  return section;
}

std::optional<ElfSections::Section> ElfSections::named(std::string_view name) const {
  const std::optional<Section> names = at(names_);
  if (!names)
    return std::nullopt;
  for (std::uint64_t s = 0; s < count_; ++s) {
    const std::optional<Section> section = at(s);
    if (!section)
      return std::nullopt;
    // The name and its NUL must fit in the name table, and below also in the file. ".text" needs 6
    // bytes: in a table of 20 it fits at 14 but not at 15. A section that fails is skipped, as a
    // later one may still match.
    if (section->name >= names->size || names->size - section->name < name.size() + 1)
      continue;
    const std::uint64_t where = names->offset + section->name;
    if (where > bytes_.size() || bytes_.size() - where < name.size() + 1)
      continue;
    // Testing the NUL as well keeps ".text" from matching ".text.hot".
    if (std::memcmp(bytes_.data() + where, name.data(), name.size()) == 0 &&
        bytes_[where + name.size()] == 0)
      return section;
  }
  return std::nullopt;
}

std::optional<PeFile> PeFile::of(Bytes bytes) {
  std::uint32_t peOffset = 0, signature = 0;
  if (bytes.size() < 64 || bytes[0] != 'M' || bytes[1] != 'Z' || !readAt(bytes, 0x3c, peOffset) ||
      !readAt(bytes, peOffset, signature) || signature != 0x00004550) // "PE\0\0"
    return std::nullopt;
  PeFile file(bytes);
  file.coff_ = std::uint64_t{peOffset} + 4;
  std::uint16_t count = 0;
  if (!readAt(bytes, file.coff_, file.machine_) || !readAt(bytes, file.coff_ + 2, count) ||
      !readAt(bytes, file.coff_ + 16, file.optionalSize_) ||
      !readAt(bytes, file.coff_ + 18, file.characteristics_))
    return std::nullopt;
  file.sectionCount_ = count;
  // The section table follows the 20-byte COFF header and an optional header of the size the file
  // states. With the signature at 0x80 and a size of 0xf0, coff_ is 0x84 and the table starts at
  // 0x188.
  file.sections_ = file.coff_ + 20 + file.optionalSize_;
  // An unknown optional header does not refuse the file: sections can still be read, while
  // directory() answers nullopt.
  file.optional_ = readOptionalHeader(bytes, file.coff_ + 20);
  return file;
}

// The table's extent is not checked in of(), so even an index below the count can give nullopt.
std::optional<PeFile::Section> PeFile::section(std::uint32_t index) const {
  if (index >= sectionCount_)
    return std::nullopt;
  const std::uint64_t header = sections_ + std::uint64_t{index} * 40;
  Section section;
  if (!readAt(bytes_, header, section.name) || !readAt(bytes_, header + 8, section.virtualSize) ||
      !readAt(bytes_, header + 12, section.address) ||
      !readAt(bytes_, header + 16, section.rawSize) ||
      !readAt(bytes_, header + 20, section.rawOffset) ||
      !readAt(bytes_, header + 36, section.characteristics))
    return std::nullopt;
  return section;
}

std::optional<PeFile::Section> PeFile::named(std::string_view name) const {
  for (std::uint32_t s = 0; s < sectionCount_; ++s) {
    const std::optional<Section> found = section(s);
    if (!found)
      return std::nullopt;
    const std::string_view field(found->name, sizeof found->name);
    if (field.substr(0, std::min(field.find('\0'), field.size())) == name)
      return found;
  }
  return std::nullopt;
}

std::optional<PeFile::Directory> PeFile::directory(std::uint32_t index) const {
  if (!optional_ || index >= optional_->directoryCount)
    return std::nullopt;
  const std::uint64_t at = optional_->directories + std::uint64_t{index} * 8;
  Directory found;
  if (!readAt(bytes_, at, found.rva) || !readAt(bytes_, at + 4, found.size))
    return std::nullopt;
  return found;
}

std::optional<std::uint64_t> PeFile::offsetOf(std::uint32_t rva) const {
  for (std::uint32_t s = 0; s < sectionCount_; ++s) {
    const std::optional<Section> found = section(s);
    if (!found)
      return std::nullopt;
    // For a section at 0x2000 with virtual size 0x600, raw size 0x400 and raw offset 0x1200,
    // address 0x2100 maps to 0x1300. Address 0x2500 is inside the section but past its raw data,
    // so it has no offset.
    if (rva >= found->address &&
        rva - found->address < std::max(found->virtualSize, found->rawSize)) {
      if (rva - found->address >= found->rawSize)
        return std::nullopt; // zero-filled at load time: nothing in the file
      return std::uint64_t{found->rawOffset} + (rva - found->address);
    }
  }
  if (optional_ && rva < optional_->headersSize)
    return rva;
  return std::nullopt;
}

} // namespace plughost
