// Smooth step from 1 down to 0 driven by |value| / |reference|: 1 while value
// is zero, the cubic smoothstep of s = 1 - |value|/|reference| in between,
// 0 once |value| reaches |reference|.  The formula is in ratio_step.hpp.
#include "ratio_step.hpp"
#include "plugin_frame.hpp"

namespace {

struct RatioStep : ratio_step::Function {
  static constexpr plugin::BlockKernel computeBlock = plugin::dispatchBlock<ratio_step::kernels>;
};

} // namespace

PLUGIN_DEFINE_EXPORTS(RatioStep)
