// Smooth step from 1 down to 0 driven by |value| / |reference|: 1 while value
// is zero, the cubic smoothstep of s = 1 - |value|/|reference| in between,
// 0 once |value| reaches |reference|.
#include "plugin_frame.hpp"

#include <cmath>
#include <limits>

namespace {

struct RatioStep {
  static constexpr const char *identifier = "PLUG_ratioStep_v1";
  static constexpr int argCount = 2;
  static constexpr const char *unknownFunctionMessage = "Unknown function";
  static constexpr const char *argCountMessage = "Two arguments expected";
  static constexpr bool checksOutput = true;
  static constexpr const char *testYaml = "PLUG_ratioStep_v1";

  static double compute(double reference, double value) {
    const double a = std::fabs(reference);
    const double b = std::fabs(value);
    if (a > 0) {
      const double s = 1 - b / a;
      if (s <= 0)
        return 0;
      if (s >= 1)
        return 1;
      return (3 - (s + s)) * (s * s); // NaN s (inf/inf, NaN value) lands here
    }
    if (a == 0) {
      if (b > 0)
        return 0;
      if (b == 0)
        return 1;
    }
    // A NaN reference, or a zero reference with a NaN value: no defined step.
    return std::numeric_limits<double>::quiet_NaN();
  }
};

} // namespace

PLUGIN_DEFINE_EXPORTS(RatioStep)
