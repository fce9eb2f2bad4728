// Where the tests and benchmarks find the plug-ins.
#pragma once

#include <cstdlib>
#include <filesystem>

namespace testing_support {

// The folder that the environment variable PLUGIN_DIR names when it is set
// and not empty (an installed or moved set), else `built`, the build's own
// plug-in folder.
inline std::filesystem::path pluginDirectory(const std::filesystem::path &built) {
  if (const char *dir = std::getenv("PLUGIN_DIR"); dir && *dir)
    return dir;
  return built;
}

} // namespace testing_support
