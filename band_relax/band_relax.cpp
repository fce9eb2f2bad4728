// Band (play) operator followed by a weighted blend towards a target:
// the held value prev stays put while it lies within halfWidth of x, and is
// otherwise moved to the nearer band edge; the result is then pulled towards
// target with weight wTarget / (wBand + wTarget).  No checks of any kind.
#include "plugin_frame.hpp"

#include <cmath>

namespace {

struct BandRelax {
  static constexpr const char *identifier = "PLUG_bandRelax_v1";
  static constexpr int argCount = 6;
  static constexpr const char *unknownFunctionMessage = "Function not found";
  static constexpr const char *argCountMessage = "Six arguments expected";
  static constexpr bool checksOutput = false;
  static constexpr const char *testYaml = "";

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
