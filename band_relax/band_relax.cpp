// Band (play) operator followed by a weighted blend towards a target:
// the held value prev stays put while it lies within halfWidth of x, and is
// otherwise moved to the nearer band edge; the result is then pulled towards
// target with weight wTarget / (wBand + wTarget).  No checks of any kind.
#include "band_relax_kernels.hpp"
#include "plugin_frame.hpp"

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
    return band_relax::point(x, target, prev, halfWidth, wTarget, wBand);
  }
  static constexpr plugin::BlockKernel computeBlock = plugin::dispatchBlock<band_relax::kernels>;
};

} // namespace

PLUGIN_DEFINE_EXPORTS(BandRelax)
