// Where the tests find the built plug-ins, and how they load them.
#pragma once

#include "call_block.hpp"
#include "plugin_directory.hpp"
#include "plugin_library.hpp"

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace testing_support {

inline std::filesystem::path pluginDirectory() { return pluginDirectory(PLUGIN_BUILD_DIR); }

inline std::filesystem::path pluginPath(const std::string &identifier) {
  return pluginDirectory() / plughost::pluginFileName(identifier);
}

// A freshly loaded plug-in: every test gets its own load, so the last-error
// slot starts out null.  dlclose/FreeLibrary of the only handle unloads it.
inline plughost::Plugin loadPlugin(const std::string &identifier) {
  return plughost::Plugin(pluginPath(identifier));
}

inline std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// A value no plug-in computes, to tell written elements from untouched ones.
inline const double &sentinel = plughost::untouched;

} // namespace testing_support
