// The facts of the ratio step function (plugin_descriptor.hpp).
#pragma once

#include "plugin_descriptor.hpp"

#include <array>

namespace ratio_step {

struct Descriptor {
  static constexpr const char *identifier = "PLUG_ratioStep_v1";
  static constexpr std::array arguments = {
      // Ranges over which |value| / |reference| runs from 0 to 1.5: the
      // step's whole curve and some of the flat 0 beyond it, so that points
      // across them (plughost demo, the contract's samples) show the curve.
      plugin::Argument{"reference", "any, shared with value", {2.0, 4.0}},
      plugin::Argument{"value", "that of reference", {-3.0, 3.0}}};
  static constexpr int argCount = static_cast<int>(arguments.size());
  static constexpr const char *resultUnit = "1";
  static constexpr const char *unknownFunctionMessage = "Unknown function";
  static constexpr const char *argCountMessage = "Two arguments expected";
  static constexpr std::array<const char *, 0> domainMessages = {};
  static constexpr bool checksOutput = true;
  static constexpr const char *testYaml = "PLUG_ratioStep_v1";
};

} // namespace ratio_step
