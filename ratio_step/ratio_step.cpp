// Smooth step from 1 down to 0 driven by |value| / |reference|: 1 while value
// is zero, the cubic smoothstep of s = 1 - |value|/|reference| in between,
// 0 once |value| reaches |reference|.
#include "descriptor.hpp"
#include "plugin_frame.hpp"
#include "ratio_step_kernels.hpp"

namespace {

struct RatioStep : ratio_step::Descriptor {
  static double compute(double reference, double value) {
    return ratio_step::point(reference, value);
  }
  static constexpr plugin::BlockKernel computeBlock = plugin::dispatchBlock<ratio_step::kernels>;
};

} // namespace

PLUGIN_DEFINE_EXPORTS(RatioStep)
