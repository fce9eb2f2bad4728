// The one reader of a library file's bytes (the description, the export
// tables and the kind of a file go through it): the whole file at every
// size around its buffer, and nothing, without blocking, for what is not
// a regular file.
#include "file_bytes.hpp"
#include "plughost_run.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace {

using testing_support::scratchPath;
using testing_support::writeFile;

TEST(FileBytes, ReadsTheWholeFileAtEverySizeAroundItsBuffer) {
  const std::string path = scratchPath("file_bytes.bin");
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535},
                                 std::size_t{65536}, std::size_t{65537}, std::size_t{200000}}) {
    SCOPED_TRACE(size);
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
      text[i] = static_cast<char>(i * 7 + i / 256);
    writeFile(path, text);
    const auto bytes = plughost::readFileBytes(path);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), text);
  }
  std::filesystem::remove(path);
}

TEST(FileBytes, GivesNothingForWhatIsNotARegularFile) {
  const std::filesystem::path folder = scratchPath("file_bytes_folder");
  std::filesystem::create_directory(folder);
  EXPECT_FALSE(plughost::readFileBytes(folder));
  EXPECT_FALSE(plughost::readFileBytes(folder / "missing.so"));
#if !defined(_WIN32)
  // A pipe nobody writes to: opening it would wait for ever.
  const std::filesystem::path pipe = folder / "pipe";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_FALSE(plughost::readFileBytes(pipe));
#endif
  std::filesystem::remove_all(folder);
}

} // namespace
