// Volumetric heat capacity of helium, J/(m^3 K), from temperature in K.
// The formula is in helium_heat_cap.hpp.
#include "helium_heat_cap.hpp"
#include "plugin_frame.hpp"

namespace {

struct HeliumHeatCap : helium_heat_cap::Function {
  static constexpr plugin::BlockKernel computeBlock = helium_heat_cap::Chunks::block;
  static constexpr int smallestBlock = helium_heat_cap::Chunks::shortest;
  static constexpr plugin::BlockKernel computeShortBlock = helium_heat_cap::shortBlock;
};

} // namespace

PLUGIN_DEFINE_EXPORTS(HeliumHeatCap)
