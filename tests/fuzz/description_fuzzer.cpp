// Fuzz target for the description reader: the text parser on its own, and
// the section lookup in ELF and PE files built around the input or taken
// from it whole.  Every input is read or refused with a one-line reason; a
// valid description holds what the format promises.  A violation aborts.
//
// Input layout: byte 0 chooses how the rest is read:
//   0  the text of a description
//   1  the text, as the .plugdsc section of a small ELF64 file
//   2  the text, as the .plugdsc section of a small PE file
//   3  a whole file (also asked what kind of library it is)
#include "description_reader.hpp"
#include "fuzz_target.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void violation(const char *what, std::string_view detail) {
  std::fprintf(stderr, "description fuzzer: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

void checkRead(const plughost::DescriptionRead &read) {
  using State = plughost::DescriptionRead::State;
  if (read.state == State::invalid) {
    if (read.problem.empty())
      violation("an invalid description without a reason", "");
    for (const char c : read.problem) {
      const auto byte = static_cast<unsigned char>(c);
      // One line: control bytes escaped, TAB kept as every message keeps it.
      if ((byte < 0x20 && byte != '\t') || byte == 0x7f)
        violation("a control byte in the reason", read.problem);
    }
    return;
  }
  if (read.state == State::none)
    return;
  if (!read.description)
    violation("a valid read without a description", "");
  const plughost::Description &description = *read.description;
  if (description.identifier.empty())
    violation("an empty identifier", "");
  for (const plughost::Description::Argument &argument : description.arguments) {
    if (argument.name.empty() || argument.name.find_first_of(" ,|") != std::string::npos)
      violation("an argument name the format does not allow", argument.name);
    if (argument.ordinary &&
        (!std::isfinite(argument.ordinary->low) || !std::isfinite(argument.ordinary->high)))
      violation("a range that is not finite", argument.name);
  }
}

template <typename T> void put(std::vector<unsigned char> &bytes, std::size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

// An ELF64 header and three section headers (null, .shstrtab, .plugdsc).
std::vector<unsigned char> elfAround(std::string_view text) {
  const std::string names = std::string("\0.shstrtab\0.plugdsc\0", 20);
  const std::size_t namesAt = 64, textAt = namesAt + names.size();
  const std::size_t headersAt = textAt + text.size();
  std::vector<unsigned char> bytes(headersAt + std::size_t{3} * 64, 0);
  const unsigned char ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
  std::memcpy(bytes.data(), ident, sizeof ident);
  put<std::uint16_t>(bytes, 16, 3);
  put<std::uint16_t>(bytes, 18, 62);
  put<std::uint64_t>(bytes, 0x28, headersAt);
  put<std::uint16_t>(bytes, 0x3a, 64);
  put<std::uint16_t>(bytes, 0x3c, 3);
  put<std::uint16_t>(bytes, 0x3e, 1);
  std::memcpy(bytes.data() + namesAt, names.data(), names.size());
  std::memcpy(bytes.data() + textAt, text.data(), text.size());
  put<std::uint32_t>(bytes, headersAt + 64 + 0, 1);
  put<std::uint32_t>(bytes, headersAt + 64 + 4, 3);
  put<std::uint64_t>(bytes, headersAt + 64 + 24, namesAt);
  put<std::uint64_t>(bytes, headersAt + 64 + 32, names.size());
  put<std::uint32_t>(bytes, headersAt + 128 + 0, 11);
  put<std::uint32_t>(bytes, headersAt + 128 + 4, 1);
  put<std::uint64_t>(bytes, headersAt + 128 + 24, textAt);
  put<std::uint64_t>(bytes, headersAt + 128 + 32, text.size());
  return bytes;
}

// A PE header and one section, .plugdsc, padded as a linker pads raw data.
std::vector<unsigned char> peAround(std::string_view text) {
  const std::size_t pe = 0x40, table = pe + 24 + 0xf0, rawAt = 0x200;
  const std::size_t rawSize = (text.size() + 0x1ff) & ~std::size_t{0x1ff};
  std::vector<unsigned char> bytes(rawAt + rawSize, 0);
  bytes[0] = 'M';
  bytes[1] = 'Z';
  put<std::uint32_t>(bytes, 0x3c, pe);
  put<std::uint32_t>(bytes, pe, 0x00004550);
  put<std::uint16_t>(bytes, pe + 4, 0x8664);
  put<std::uint16_t>(bytes, pe + 6, 1);
  put<std::uint16_t>(bytes, pe + 20, 0xf0);
  put<std::uint16_t>(bytes, pe + 22, 0x2022);
  std::memcpy(bytes.data() + table, ".plugdsc", 8);
  put<std::uint32_t>(bytes, table + 8, static_cast<std::uint32_t>(text.size()));
  put<std::uint32_t>(bytes, table + 16, static_cast<std::uint32_t>(rawSize));
  put<std::uint32_t>(bytes, table + 20, rawAt);
  std::memcpy(bytes.data() + rawAt, text.data(), text.size());
  return bytes;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::string_view text(reinterpret_cast<const char *>(data + 1), size - 1);
  switch (data[0] % 4) {
  case 0:
    checkRead(plughost::parseDescription(text));
    break;
  case 1: {
    const plughost::DescriptionRead read = plughost::readDescription(elfAround(text));
    checkRead(read);
    // Within the bound, the section reads as its text does on its own.
    if (text.size() <= plughost::largestDescription &&
        read.state != plughost::parseDescription(text).state)
      violation("the ELF section reads otherwise than its text", "");
    break;
  }
  case 2: {
    const plughost::DescriptionRead read = plughost::readDescription(peAround(text));
    checkRead(read);
    if (text.size() <= plughost::largestDescription &&
        read.state != plughost::parseDescription(text).state)
      violation("the PE section reads otherwise than its text", "");
    break;
  }
  default: {
    const std::span<const unsigned char> bytes(data + 1, size - 1);
    checkRead(plughost::readDescription(bytes));
    const plughost::LibraryKind kind = plughost::libraryKind(bytes);
    if (kind.format != plughost::LibraryKind::Format::unknown && kind.what.empty())
      violation("a library kind without words", "");
    break;
  }
  }
  return 0;
}
