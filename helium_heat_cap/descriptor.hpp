// The facts of the helium heat capacity function (plugin_descriptor.hpp).
#pragma once

#include "plugin_descriptor.hpp"

#include <array>

namespace helium_heat_cap {

struct Descriptor {
  static constexpr const char *identifier = "PLUG_heliumHeatCap_v1";
  // The range reaches every row of the fits, whose last break is at 15 K. It is no limit on the
  // computation: domainError refuses only temperatures below 0, so 25 K still gets a value.
  static constexpr std::array arguments = {plugin::Argument{"T", "K", {0.0, 20.0}}};
  static constexpr int argCount = static_cast<int>(arguments.size());
  static constexpr const char *resultUnit = "J/(m^3 K)";
  static constexpr const char *unknownFunctionMessage = "Unknown function";
  static constexpr const char *argCountMessage = "One argument expected";
  static constexpr std::array domainMessages = {"T is negative!"};
  static constexpr bool checksOutput = true;
  // Differs from identifier, so neither can stand in for the other.
  static constexpr const char *testYaml = "PLUG_heliumHeatCap_TARN_v1";
};

} // namespace helium_heat_cap
