/*
 * Finds the description section in a library's bytes, parses its text line by line, and compares
 * the result with what the loaded library does. readDescription picks the ELF or PE headers, cuts
 * the section out as a view and hands it to parseDescription, which copies what it keeps, so the
 * result outlives the bytes. Problems with the section or its text travel back as a state and one
 * line of text, while the functions that return a library's bytes throw LoadError. libraryKind
 * judges the headers alone; foreignLibraryProblem turns its verdict into the message
 * readLibraryBytes throws.
 */
#include "description_reader.hpp"

#include "file_bytes.hpp"
#include "library_headers.hpp"
#include "message_text.hpp"
#include "number_text.hpp"
#include "path_text.hpp"
#include "plugin_library.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace plughost {
namespace {

constexpr std::string_view sectionName = ".plugdsc";

DescriptionRead invalid(std::string problem) {
  DescriptionRead read;
  read.state = DescriptionRead::State::invalid;
  read.problem = std::move(problem);
  return read;
}

// The section's bytes, or why they cannot be had; nullopt and no problem
// when the file has no such section.
struct Section {
  std::optional<Bytes> data;
  std::string problem;
};

// Returns a view into bytes, which must outlive it. The end is tested by subtraction, since offset
// + size could wrap around: in a file of 1000 bytes, offset 990 leaves 10, so a size of 20 is
// refused. A size of 0 passes here and is later refused by parseDescription as empty.
Section sectionBytes(Bytes bytes, std::uint64_t offset, std::uint64_t size) {
  if (size > largestDescription)
    return {std::nullopt, "its .plugdsc section holds " + std::to_string(size) +
                              " bytes, more than the 65536 a description may have"};
  if (offset > bytes.size() || bytes.size() - offset < size)
    return {std::nullopt, "its .plugdsc section lies outside the file"};
  return {bytes.subspan(offset, size), {}};
}

// The ".plugdsc" section of an ELF64 file.
Section elfSection(const ElfSections &sections, Bytes bytes) {
  const std::optional<ElfSections::Section> found = sections.named(sectionName);
  if (!found)
    return {};
  // A section of this type takes up no room in the file, so its offset and size do not describe
  // bytes that could be read.
  if (found->type == ElfSections::noBits)
    return {std::nullopt, "its .plugdsc section holds no data in the file"};
  return sectionBytes(bytes, found->offset, found->size);
}

// The same of a PE file: the raw data is padded to the file alignment; the
// virtual size is the section's own, where it is set.
Section peSection(const PeFile &file, Bytes bytes) {
  const std::optional<PeFile::Section> found = file.named(sectionName);
  if (!found)
    return {};
  // The smaller size drops the padding without reading beyond the raw data: virtual 300 and raw
  // 512 give 300, virtual 600 and raw 512 give 512, and virtual 0 gives the raw 512.
  const std::uint32_t size =
      found->virtualSize ? std::min(found->virtualSize, found->rawSize) : found->rawSize;
  return sectionBytes(bytes, found->rawOffset, size);
}

bool validName(std::string_view name) {
  if (name.empty())
    return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    // Compared as unsigned, or the bytes of a UTF-8 letter would be negative where char is signed
    // and count as control characters.
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f || c == ',' || c == '|';
  });
}

// A finite number, the whole field: hexadecimal as the kit writes it
// ("-0x1.8p+1"), or C-locale decimal as older libraries carry it.
std::optional<double> readNumber(std::string_view text) {
  // Tested ahead of both branches, so that hexadecimal and decimal fields are refused for the same
  // stray spaces and plus sign.
  if (text.empty() || text.front() == ' ' || text.back() == ' ' || text.front() == '+')
    return std::nullopt;
  const bool negative = text.front() == '-';
  const std::string_view magnitude = text.substr(negative ? 1 : 0);
  double value = 0.0;
  if (magnitude.starts_with("0x") || magnitude.starts_with("0X")) {
    // from_chars takes hexadecimal digits without "0x", so sign and prefix are cut off and the
    // sign is put back afterwards: "-0x1.8p+1" is read as "1.8p+1", which is 1.5 times 2, and
    // becomes -3. As from_chars accepts a minus sign itself, "0x-1" has to be refused here.
    const std::string_view digits = magnitude.substr(2);
    if (digits.empty() || digits.front() == '-' || digits.front() == '+')
      return std::nullopt;
    const char *end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, value, std::chars_format::hex);
    // Stopping short of the end means trailing text, so "0x1z" is refused instead of being read as
    // 1.
    if (ec != std::errc() || ptr != end)
      return std::nullopt;
    value = negative ? -value : value;
  } else {
    const ParsedNumber parsed = parseDouble(text);
    if (parsed.error != NumberError::none)
      return std::nullopt;
    value = parsed.value;
  }
  if (!std::isfinite(value))
    return std::nullopt;
  return value;
}

} // namespace

DescriptionRead parseDescription(std::string_view text) {
  // The text ends at the first NUL, which drops any padding behind it; without a NUL the whole
  // text is kept.
  text = text.substr(0, text.find('\0'));
  if (text.size() > largestDescription)
    return invalid("it is longer than the 65536 bytes a description may have");
  Description description;
  bool identifierSeen = false;
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    // The last line may have no newline. Then end equals the size, and removing end + 1 characters
    // would go past the text.
    text.remove_prefix(std::min(end + 1, text.size()));
    ++lineNumber;
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    const std::string where = "line " + std::to_string(lineNumber) + ": ";
    if (lineNumber == 1) {
      // This comes before the skipping of blank lines, so a blank line ahead of the header is an
      // error, not ignored.
      if (line != "plugin-description 1")
        return invalid("its first line is " + quoteForMessage(line) +
                       ", not \"plugin-description 1\"");
      continue;
    }
    if (line.empty())
      continue;
    // A line without a space is all key with an empty value. A bare "message" thus still adds an
    // empty message, and those after it keep their positions, on which the wrong-identifier and
    // wrong-count lookups depend.
    const std::size_t space = line.find(' ');
    const std::string_view key = line.substr(0, space);
    const std::string_view value =
        space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    if (key == "identifier") {
      // A repeated identifier is an error, unlike a repeated result, output-check or test-yaml
      // line, where the first accepted value stays.
      if (identifierSeen)
        return invalid(where + "a second identifier");
      if (value.empty())
        return invalid(where + "an empty identifier");
      identifierSeen = true;
      description.identifier = value;
    } else if (key == "result") {
      if (!description.resultUnit)
        description.resultUnit = std::string(value);
    } else if (key == "argument") {
      std::vector<std::string_view> fields;
      // Splits at each bar and keeps empty fields, so "x|m||" gives the four fields x, m, empty
      // and empty, which is an argument without a range, while "x|m" gives two and is refused.
      for (std::string_view rest = value;;) {
        const std::size_t bar = rest.find('|');
        fields.push_back(rest.substr(0, bar));
        if (bar == std::string_view::npos)
          break;
        rest.remove_prefix(bar + 1);
      }
      if (fields.size() != 4)
        return invalid(where + "an argument with " + std::to_string(fields.size()) +
                       " fields, not NAME|UNIT|MIN|MAX");
      if (!validName(fields[0]))
        return invalid(where + "the argument name " + quoteForMessage(fields[0]) +
                       " is empty or holds a space, comma or control character");
      Description::Argument argument{std::string(fields[0]), std::string(fields[1]), {}};
      // One filled end is enough to require both: "x|m|0|" fails because readNumber refuses the
      // empty fourth field.
      if (!fields[2].empty() || !fields[3].empty()) {
        const std::optional<double> low = readNumber(fields[2]), high = readNumber(fields[3]);
        if (!low || !high)
          return invalid(where + "the range of " + argument.name + " is not two finite numbers: " +
                         quoteForMessage(fields[2]) + ", " + quoteForMessage(fields[3]));
        argument.ordinary = plugin::Range{*low, *high};
      }
      description.arguments.push_back(std::move(argument));
    } else if (key == "message") {
      description.messages.emplace_back(value);
    } else if (key == "output-check") {
      // A value other than yes or no is passed over and leaves the setting open for a later line.
      if (!description.outputCheck && (value == "yes" || value == "no"))
        description.outputCheck = value == "yes";
    } else if (key == "test-yaml") {
      if (!description.testYaml)
        description.testYaml = std::string(value);
    }
    // Other keys are for later versions of the format.
  }
  // No line was read at all, as when the section begins with a NUL.
  if (lineNumber == 0)
    return invalid("it is empty");
  if (!identifierSeen)
    return invalid("it names no identifier");
  DescriptionRead read;
  read.state = DescriptionRead::State::valid;
  read.description = std::move(description);
  return read;
}

DescriptionRead readDescription(std::span<const unsigned char> bytes) {
  Section section;
  if (const std::optional<ElfSections> sections = ElfSections::of(bytes))
    section = elfSection(*sections, bytes);
  else if (const std::optional<PeFile> file = PeFile::of(bytes))
    section = peSection(*file, bytes);
  // Tested before the data, because a section with a problem and a file without the section both
  // lack data; only the latter is State::none.
  if (!section.problem.empty())
    return invalid(section.problem);
  if (!section.data)
    return {};
  const Bytes data = *section.data;
  const auto *begin = reinterpret_cast<const char *>(data.data());
  return parseDescription(std::string_view(begin, data.size()));
}

DescriptionRead readDescription(const std::filesystem::path &library) {
  const std::optional<std::vector<unsigned char>> bytes = readFileBytes(library);
  // A file that cannot be read gives State::none, the same as one without a description.
  return bytes ? readDescription(*bytes) : DescriptionRead{};
}

std::vector<std::string> Description::domainMessages() const {
  std::vector<std::string> domain;
  // The first two messages are skipped by position. With the output check on, the list A, B, "x <
  // 0", "Output is nan", "Output is inf" gives only "x < 0"; with it off or not stated, the last
  // two stay as domain messages.
  for (std::size_t i = 2; i < messages.size(); ++i) {
    const std::string &message = messages[i];
    if (outputCheck.value_or(false) && (message == "Output is nan" || message == "Output is inf"))
      continue;
    domain.push_back(message);
  }
  return domain;
}

std::vector<plugin::Range> Description::ordinaryRanges(int count, plugin::Range fallback) const {
  // Starts with the fallback everywhere and replaces it where a usable range is given. For two
  // arguments with ranges 0 to 1 and 5 to 2, the result is 0 to 1 and the fallback. A negative
  // count gives an empty list.
  std::vector<plugin::Range> ranges(static_cast<std::size_t>(std::max(0, count)), fallback);
  if (std::ssize(arguments) != count)
    return ranges;
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    const std::optional<plugin::Range> &given = arguments[k].ordinary;
    if (given && given->low <= given->high)
      ranges[k] = *given;
  }
  return ranges;
}

// Tries the ELF header first, then PE; with neither, the format stays unknown and the texts empty.
// The advice is filled in even for a library that loads here, so loadsHere has to be looked at
// first.
LibraryKind libraryKind(std::span<const unsigned char> bytes) {
#if defined(_WIN32)
  constexpr bool windows = true;
#else
  constexpr bool windows = false;
#endif
#if defined(__aarch64__) || defined(_M_ARM64)
  constexpr std::uint16_t elfMachineHere = 183, peMachineHere = 0xaa64;
  const std::string processorHere = "aarch64";
#else
  constexpr std::uint16_t elfMachineHere = 62, peMachineHere = 0x8664;
  const std::string processorHere = "x86-64";
#endif
  LibraryKind kind;
  if (const std::optional<ElfIdentity> identity = elfIdentity(bytes)) {
    kind.format = LibraryKind::Format::elf;
    const std::uint16_t machine = identity->machine;
    const bool wide = identity->wide;
    std::string processor;
    switch (machine) {
    case 62:
      processor = "x86-64";
      break;
    case 183:
      processor = "aarch64";
      break;
    case 3:
      processor = "32-bit x86";
      break;
    case 40:
      processor = "32-bit ARM";
      break;
    case 243:
      processor = "RISC-V";
      break;
    default:
      processor = "machine " + std::to_string(machine);
    }
    // The names for machines 3 and 40 already say "32-bit"; for the others a file of the narrow
    // class gets it in front, so machine 243 becomes "32-bit RISC-V".
    if (!wide && machine != 3 && machine != 40)
      processor = "32-bit " + processor;
    kind.what = "a Linux " + processor + " shared library";
    kind.loadsHere = !windows && wide && machine == elfMachineHere;
    if (windows)
      kind.advice = "check it with plughost on Linux";
    else if (machine == 62 || machine == 183)
      kind.advice = "check it with the " + processor + " plughost" +
                    (machine == 183 ? " (e.g. under qemu-aarch64)" : "");
    else
      kind.advice = "this plughost loads " + processorHere + " libraries only";
    return kind;
  }
  if (const std::optional<PeFile> file = PeFile::of(bytes)) {
    kind.format = LibraryKind::Format::pe;
    const std::uint16_t machine = file->machine();
    const bool dll = file->isDll();
    std::string processor = machine == 0x8664   ? "x64"
                            : machine == 0x14c  ? "32-bit x86"
                            : machine == 0xaa64 ? "ARM64"
                                                : "machine " + std::to_string(machine);
    kind.what = "a Windows " + processor + (dll ? " DLL" : " program, not a DLL");
    kind.loadsHere = windows && dll && machine == peMachineHere;
    if (!windows)
      kind.advice = machine == 0x8664 ? "check it with plughost.exe, e.g. under Wine"
                                      : "check it with a plughost.exe for " + processor;
    else if (!dll)
      kind.advice = "a plug-in is a DLL";
    else
      kind.advice = "this plughost loads " + processorHere + " DLLs only";
    return kind;
  }
  return kind;
}

std::vector<unsigned char> readLibraryBytes(const std::filesystem::path &library) {
  std::vector<unsigned char> bytes = readAnyLibraryBytes(library);
  if (const std::optional<std::string> problem = foreignLibraryProblem(bytes, utf8Text(library)))
    throw LoadError(*problem);
  return bytes;
}

std::optional<std::string> foreignLibraryProblem(std::span<const unsigned char> bytes,
                                                 const std::string &name) {
  const LibraryKind kind = libraryKind(bytes);
  // An unknown format is no problem at this point: only a recognised library of another kind is
  // refused.
  if (kind.format == LibraryKind::Format::unknown || kind.loadsHere)
    return std::nullopt;
  return name + " is " + kind.what + ": " + kind.advice;
}

std::vector<unsigned char> readAnyLibraryBytes(const std::filesystem::path &library) {
  const std::string name = utf8Text(library);
  std::error_code error;
  // This overload reports failure through error and does not throw filesystem_error, so the caller
  // sees a LoadError instead.
  const std::filesystem::file_status status = std::filesystem::status(library, error);
  if (!std::filesystem::exists(status))
    throw LoadError("cannot load " + name + ": no such file");
  refuseIrregularFile(library);
  std::optional<std::vector<unsigned char>> bytes = readFileBytes(library);
  // When file_size fails it returns the largest uintmax_t, which would pass for a huge file. The
  // comparison runs first and sets error, which the second operand then tests.
  if (!bytes)
    throw LoadError("cannot load " + name + ": the file cannot be read" +
                    (std::filesystem::file_size(library, error) > largestLibraryFile && !error
                         ? " (it is larger than 1 GiB, more than any library)"
                         : ""));
  // The function returns a vector, not the optional, so without the explicit move the whole file
  // would be copied.
  return std::move(*bytes);
}

std::vector<std::string> descriptionDisagreements(const Description &description,
                                                  const std::string &identifier, int count,
                                                  const char *wrongIdMessage,
                                                  const char *wrongCountMessage) {
  std::vector<std::string> differences;
  if (description.identifier != identifier)
    differences.push_back("it names the identifier " + quoteForMessage(description.identifier) +
                          ", not " + quoteForMessage(identifier));
  const auto listed = static_cast<int>(description.arguments.size());
  // With one argument listed and a count of 2 this reads "it lists 1 argument, the library takes
  // 2".
  if (count >= 0 && listed != count)
    differences.push_back("it lists " + std::to_string(listed) + " argument" +
                          (listed == 1 ? "" : "s") + ", the library takes " +
                          std::to_string(count));
  // Compares the message at a fixed position with the one seen from the library. A null seen
  // message is no evidence either way and adds nothing, even if the description lists none.
  auto compareMessage = [&](std::size_t index, const char *seen, const char *what) {
    if (!seen)
      return;
    if (description.messages.size() <= index)
      differences.push_back(std::string("it lists no ") + what + " message; the library says " +
                            quotePluginMessage(seen));
    else if (description.messages[index] != seen)
      differences.push_back("its " + std::string(what) + " message is " +
                            quoteForMessage(description.messages[index]) + ", the library says " +
                            quotePluginMessage(seen));
  };
  compareMessage(0, wrongIdMessage, "wrong-identifier");
  compareMessage(1, wrongCountMessage, "wrong-count");
  return differences;
}

} // namespace plughost
