// The facts of the band relax function (plugin_descriptor.hpp).
#pragma once

#include "plugin_descriptor.hpp"

#include <array>

namespace band_relax {

// Compile-time constants that band_relax::Function inherits, so templates over a function read its
// name, argument count and output check without an instance.
struct Descriptor {
  static constexpr const char *identifier = "PLUG_bandRelax_v1";
  // Entry k describes columns[k] of the block kernels and parameter k of compute, so the order
  // here must match both.
  static constexpr std::array arguments = {plugin::Argument{"x", "any", {-10.0, 10.0}},
                                           plugin::Argument{"target", "that of x", {-10.0, 10.0}},
                                           plugin::Argument{"prev", "that of x", {-10.0, 10.0}},
                                           plugin::Argument{"halfWidth", "that of x", {0.0, 2.0}},
                                           plugin::Argument{"wTarget", "1", {0.1, 1.0}},
                                           plugin::Argument{"wBand", "1", {0.1, 1.0}}};
  static constexpr int argCount = static_cast<int>(arguments.size());
  static constexpr const char *resultUnit = "that of x";
  static constexpr const char *unknownFunctionMessage = "Function not found";
  // The count is spelled out by hand, unlike argCount, so it must change along with arguments.
  static constexpr const char *argCountMessage = "Six arguments expected";
  static constexpr std::array<const char *, 0> domainMessages = {};
  // With false, the benchmark loops accept a NaN or infinite result: both weights 0 give 0 / 0, a
  // NaN, and the loop goes on.
  static constexpr bool checksOutput = false;
  static constexpr const char *testYaml = "";
};

} // namespace band_relax
