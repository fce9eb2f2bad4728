// Small library files built in memory, for the readers of a file's headers:
// an ELF64 file whose one section of data is a description.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

template <typename T> void putAt(std::vector<unsigned char> &bytes, std::size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

// An x86-64 ELF64 file of three sections (null, .shstrtab, .plugdsc holding
// `text`), its section count and name index in the header or, as in a file
// of many sections, in section 0 (extended numbering).
inline std::vector<unsigned char> elfWithDescription(std::string_view text,
                                                     bool extendedNumbering = false) {
  const std::string names = std::string("\0.shstrtab\0.plugdsc\0", 20);
  const std::size_t namesAt = 64, textAt = namesAt + names.size();
  const std::size_t headersAt = textAt + text.size();
  std::vector<unsigned char> bytes(headersAt + std::size_t{3} * 64, 0);
  const unsigned char ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
  std::memcpy(bytes.data(), ident, sizeof ident);
  putAt<std::uint16_t>(bytes, 16, 3); // ET_DYN
  putAt<std::uint16_t>(bytes, 18, 62);
  putAt<std::uint64_t>(bytes, 0x28, headersAt);
  putAt<std::uint16_t>(bytes, 0x3a, 64);
  putAt<std::uint16_t>(bytes, 0x3c, extendedNumbering ? 0 : 3);
  putAt<std::uint16_t>(bytes, 0x3e, extendedNumbering ? 0xffff : 1);
  if (extendedNumbering) {
    putAt<std::uint64_t>(bytes, headersAt + 32, 3); // sh_size of section 0: the count
    putAt<std::uint32_t>(bytes, headersAt + 40, 1); // sh_link of section 0: the names
  }
  std::memcpy(bytes.data() + namesAt, names.data(), names.size());
  std::memcpy(bytes.data() + textAt, text.data(), text.size());
  putAt<std::uint32_t>(bytes, headersAt + 64 + 0, 1);
  putAt<std::uint32_t>(bytes, headersAt + 64 + 4, 3); // SHT_STRTAB
  putAt<std::uint64_t>(bytes, headersAt + 64 + 24, namesAt);
  putAt<std::uint64_t>(bytes, headersAt + 64 + 32, names.size());
  putAt<std::uint32_t>(bytes, headersAt + 128 + 0, 11);
  putAt<std::uint32_t>(bytes, headersAt + 128 + 4, 1); // SHT_PROGBITS
  putAt<std::uint64_t>(bytes, headersAt + 128 + 24, textAt);
  putAt<std::uint64_t>(bytes, headersAt + 128 + 32, text.size());
  return bytes;
}

} // namespace testing_support
