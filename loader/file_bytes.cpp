/*
 * Reads a regular file into memory in blocks of 64 KiB and gives up once the total would pass
 * largestLibraryFile.
 */
#include "file_bytes.hpp"

#include "path_text.hpp"

#include <cstdio>
#include <memory>
#include <system_error>

namespace plughost {

std::optional<std::vector<unsigned char>> readFileBytes(const std::filesystem::path &path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error))
    return std::nullopt;
  const auto close = [](std::FILE *file) { std::fclose(file); };
  const std::unique_ptr<std::FILE, decltype(close)> file(openFile(utf8Text(path), "rb"), close);
  if (!file)
    return std::nullopt;
  std::vector<unsigned char> bytes;
  // The size only saves reallocations; the limit itself is enforced in the loop.
  if (const std::uintmax_t size = std::filesystem::file_size(path, error);
      !error && size <= largestLibraryFile)
    bytes.reserve(static_cast<std::size_t>(size));
  // To the end, whatever the size said: the file may change meanwhile.
  unsigned char buffer[1 << 16];
  for (;;) {
    const std::size_t read = std::fread(buffer, 1, sizeof buffer, file.get());
    if (bytes.size() + read > largestLibraryFile)
      return std::nullopt;
    bytes.insert(bytes.end(), buffer, buffer + read);
    if (read < sizeof buffer)
      break;
  }
  // A short block ends the loop both at the end of the file and on a read error, so this test
  // keeps a partly read file from passing as whole.
  if (std::ferror(file.get()))
    return std::nullopt;
  return bytes;
}

} // namespace plughost
