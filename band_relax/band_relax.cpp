// Band (play) operator followed by a weighted blend towards a target:
// the held value prev stays put while it lies within halfWidth of x, and is
// otherwise moved to the nearer band edge; the result is then pulled towards
// target with weight wTarget / (wBand + wTarget).  No checks of any kind.
#include "band_relax_kernels.hpp"
#include "descriptor.hpp"
#include "plugin_frame.hpp"

namespace {

struct BandRelax : band_relax::Descriptor {
  static double compute(double x, double target, double prev, double halfWidth, double wTarget,
                        double wBand) {
    return band_relax::point(x, target, prev, halfWidth, wTarget, wBand);
  }
  static constexpr plugin::BlockKernel computeBlock = plugin::dispatchBlock<band_relax::kernels>;
};

} // namespace

PLUGIN_DEFINE_EXPORTS(BandRelax)
