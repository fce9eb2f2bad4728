// The descriptor of the example function: kinetic energy 0.5 m v^2, in J,
// of a mass m (kg) moving at speed v (m/s).
#pragma once

#include "plug_functions/plugin_descriptor.hpp"

#include <array>

namespace kinetic_energy {

struct Descriptor {
  static constexpr const char *identifier = "PLUG_exampleKineticEnergy_v1";
  static constexpr std::array arguments = {plugin::Argument{"mass", "kg", {0.0, 100.0}},
                                           plugin::Argument{"speed", "m/s", {-50.0, 50.0}}};
  static constexpr int argCount = static_cast<int>(arguments.size());
  static constexpr const char *resultUnit = "J";
  static constexpr const char *unknownFunctionMessage = "Unknown function";
  static constexpr const char *argCountMessage = "Two arguments expected";
  static constexpr std::array domainMessages = {"Mass is negative!"};
  static constexpr bool checksOutput = true;
  static constexpr const char *testYaml = "PLUG_exampleKineticEnergy_v1";
};

} // namespace kinetic_energy
