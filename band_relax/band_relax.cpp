// Band (play) operator followed by a weighted blend towards a target:
// the held value prev stays put while it lies within halfWidth of x, and is
// otherwise moved to the nearer band edge; the result is then pulled towards
// target with weight wTarget / (wBand + wTarget).  No checks of any kind.
#include "descriptor.hpp"
#include "plugin_frame.hpp"

#include <cmath>

namespace {

struct BandRelax : band_relax::Descriptor {
  static double compute(double x, double target, double prev, double halfWidth, double wTarget,
                        double wBand) {
    const double d = x - prev;
    const double ad = std::fabs(d);
    const double band = halfWidth >= ad ? prev : x - (halfWidth * d) / ad;
    return band - (wTarget / (wBand + wTarget)) * (band - target);
  }
};

} // namespace

PLUGIN_DEFINE_EXPORTS(BandRelax)
