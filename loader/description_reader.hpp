// The description a plug-in carries in its own file (the ".plugdsc" section
// that the kit's frame writes, see plugin_api/plugin_description.hpp), read
// from the file's bytes without loading the library: ELF (x86-64, aarch64)
// and PE (Windows DLLs) on every platform.  Also what kind of library a file
// is, so that a library for another system or processor is named as such
// instead of being handed to a loader that cannot read it.
#pragma once

#include "description.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plughost {

// What a file says about itself.
struct DescriptionRead {
  enum class State { none, invalid, valid };
  State state = State::none;
  std::optional<Description> description; // when valid
  std::string problem;                    // when invalid: why, one line
};

// The largest section a reader accepts.
inline constexpr std::size_t largestDescription = 65536;

// Parses a description's text (up to its first NUL).
DescriptionRead parseDescription(std::string_view text);

// Finds the ".plugdsc" section in the bytes of an ELF64 or PE file and parses it.
DescriptionRead readDescription(std::span<const unsigned char> bytes);
DescriptionRead readDescription(const std::filesystem::path &library);

// The kind of library in a file, from its headers.
struct LibraryKind {
  enum class Format { unknown, elf, pe };
  Format format = Format::unknown;
  std::string what;       // "a Windows x64 DLL", "a Linux aarch64 shared library"...
  bool loadsHere = false; // this program's own system and processor
  std::string advice;     // for a library of another kind: where to check it
};
LibraryKind libraryKind(std::span<const unsigned char> bytes);

// The bytes of a library file; throws LoadError ("cannot load FILE: ...")
// for a missing file, a folder, an unreadable file, and a library for
// another system or processor, the same in every command.
std::vector<unsigned char> readLibraryBytes(const std::filesystem::path &library);
// The same, a library for another system or processor included.
std::vector<unsigned char> readAnyLibraryBytes(const std::filesystem::path &library);
// The LoadError readLibraryBytes throws for `bytes`, a library for another
// system or processor; nullopt for a file this program may load.
std::optional<std::string> foreignLibraryProblem(std::span<const unsigned char> bytes,
                                                 const std::string &name);

// The differences between a description and what the library is seen to do:
// the identifier in use, the argument count it accepts (negative: unknown),
// its wrong-identifier and wrong-count messages (null: not seen).  Empty
// when they agree.
std::vector<std::string> descriptionDisagreements(const Description &description,
                                                  const std::string &identifier, int count,
                                                  const char *wrongIdMessage,
                                                  const char *wrongCountMessage);

} // namespace plughost
