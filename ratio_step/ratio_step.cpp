// Smooth step from 1 down to 0 driven by |value| / |reference|: 1 while value
// is zero, the cubic smoothstep of s = 1 - |value|/|reference| in between,
// 0 once |value| reaches |reference|.
#include "plugin_frame.hpp"
#include "ratio_step_kernels.hpp"

namespace {

struct RatioStep {
  static constexpr const char *identifier = "PLUG_ratioStep_v1";
  static constexpr int argCount = 2;
  static constexpr const char *unknownFunctionMessage = "Unknown function";
  static constexpr const char *argCountMessage = "Two arguments expected";
  static constexpr bool checksOutput = true;
  static constexpr const char *testYaml = "PLUG_ratioStep_v1";

  static double compute(double reference, double value) {
    return ratio_step::point(reference, value);
  }
  static constexpr plugin::BlockKernel computeBlock = plugin::dispatchBlock<ratio_step::kernels>;
};

} // namespace

PLUGIN_DEFINE_EXPORTS(RatioStep)
