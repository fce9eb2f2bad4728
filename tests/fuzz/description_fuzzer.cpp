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
#include "library_images.hpp"
#include "message_text.hpp"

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
    // One line: control bytes escaped, TAB kept as every message keeps it.
    for (const char c : read.problem) {
      if (plughost::isControlByte(static_cast<unsigned char>(c)))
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

// A PE header and one section, .plugdsc, padded as a linker pads raw data.
std::vector<unsigned char> peAround(std::string_view text) {
  const std::size_t pe = 0x40, table = pe + 24 + 0xf0, rawAt = 0x200;
  const std::size_t rawSize = (text.size() + 0x1ff) & ~std::size_t{0x1ff};
  std::vector<unsigned char> bytes(rawAt + rawSize, 0);
  bytes[0] = 'M';
  bytes[1] = 'Z';
  testing_support::putAt<std::uint32_t>(bytes, 0x3c, pe);
  testing_support::putAt<std::uint32_t>(bytes, pe, 0x00004550);
  testing_support::putAt<std::uint16_t>(bytes, pe + 4, 0x8664);
  testing_support::putAt<std::uint16_t>(bytes, pe + 6, 1);
  testing_support::putAt<std::uint16_t>(bytes, pe + 20, 0xf0);
  testing_support::putAt<std::uint16_t>(bytes, pe + 22, 0x2022);
  std::memcpy(bytes.data() + table, ".plugdsc", 8);
  testing_support::putAt<std::uint32_t>(bytes, table + 8, static_cast<std::uint32_t>(text.size()));
  testing_support::putAt<std::uint32_t>(bytes, table + 16, static_cast<std::uint32_t>(rawSize));
  testing_support::putAt<std::uint32_t>(bytes, table + 20, rawAt);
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
    const plughost::DescriptionRead read =
        plughost::readDescription(testing_support::elfWithDescription(text));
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
