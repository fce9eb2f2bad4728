// Band (play) operator followed by a weighted blend towards a target:
// the held value prev stays put while it lies within halfWidth of x, and is
// otherwise moved to the nearer band edge; the result is then pulled towards
// target with weight wTarget / (wBand + wTarget).  No checks of any kind.
// The formula is in band_relax.hpp.
#include "band_relax.hpp"
#include "plugin_frame.hpp"

namespace {

struct BandRelax : band_relax::Function {
  static constexpr plugin::BlockKernel computeBlock = plugin::dispatchBlock<band_relax::kernels>;
};

} // namespace

PLUGIN_DEFINE_EXPORTS(BandRelax)
