// The bytes of a library file, for the readers of its headers and tables.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace plughost {

// No library of this interface comes near it; a file that does is not read.
inline constexpr std::uintmax_t largestLibraryFile = std::uintmax_t{1} << 30;

// The whole of a regular file, opened close-on-exec (not inheritable on
// Windows), so that a child process started meanwhile by another thread
// never holds it.  nullopt for a file that is not regular (a pipe or a
// device could feed it for ever), cannot be opened or read, or holds more
// than largestLibraryFile bytes.
std::optional<std::vector<unsigned char>> readFileBytes(const std::filesystem::path &path);

} // namespace plughost
