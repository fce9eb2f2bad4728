// What the plughost tests read out of a run: lines, CSV numbers, the
// temporary files an output leaves, and how this system names a memory fault.
#pragma once

#include "plughost_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace testing_support {

// The line of `output` that holds `text`, or "" when there is none.
inline std::string lineWith(const std::string &output, const std::string &text) {
  for (const std::string &line : lines(output)) {
    if (line.find(text) != std::string::npos)
      return line;
  }
  return "";
}

// Every field of a CSV line without quotes, read back as doubles.
inline std::vector<double> numbers(const std::string &line) {
  std::vector<double> values;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = std::min(line.find(',', begin), line.size());
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(line.data() + begin, line.data() + end, value);
    EXPECT_TRUE(ec == std::errc() && ptr == line.data() + end) << line;
    values.push_back(value);
    if (end == line.size())
      return values;
    begin = end + 1;
  }
}

// Names of the files in `folder` that a run of plughost left behind while
// writing an output there.
inline std::vector<std::string> temporaryFilesIn(const std::filesystem::path &folder) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".plughost-") != std::string::npos)
      names.push_back(name);
  }
  return names;
}

#if defined(_WIN32)
inline const std::string memoryFault = "exception 0xC0000005 (access violation)";
#else
inline const std::string memoryFault = "SIGSEGV (Segmentation fault)";
#endif

// A library that crashes while Windows loads it does not end the process
// there: the loader catches the exception and LoadLibrary fails, so it is a
// load error (status 2) with the loader's reason.
#if defined(_WIN32)
inline constexpr bool loaderCatchesCrashes = true;
#else
inline constexpr bool loaderCatchesCrashes = false;
#endif

} // namespace testing_support
