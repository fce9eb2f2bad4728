// The three functions transcribed as written, for the benchmark's "plain"
// column: no pow is shared, every branch is a branch.
#include "baselines.hpp"
#include "function_list.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <math.h>

namespace {

struct Point {
  double value = 0;
  bool failed = false; // a check that belongs to the computation failed
};

Point heliumHeatCap(const double *args) {
  const double T = args[0];
  if (T < 0)
    return {0, true};
  double cp;
  if (T <= 2.17)
    cp = pow(T, 12.159) * 0.000678 + 2.12;
  else if (T <= 2.5)
    cp = pow(T, 2) * 1961.6 - pow(T, 3) * 274.45 - T * 4673.2 + 3712.9;
  else if (T <= 4.3)
    cp = pow(T, 2) * 0.9163 - T * 4.484 + 7.68;
  else if (T <= 15)
    cp = pow(T, -4.06) * 1489.4 + 5.2;
  else
    cp = 5.2;
  double rho;
  if (T <= 4.3)
    rho = pow(T, 4) * 15.14 - pow(T, 5) * 1.06 - pow(T, 3) * 84.21 + pow(T, 2) * 222.5 - T * 277.5 +
          278.2;
  else
    rho = (T * 45.09 + pow(T, 2) * 0.04925 - 194.2) / (pow(T, 2) - T * 5.978 + 7.222);
  return {cp * 1000 * rho};
}

Point ratioStep(const double *args) {
  const double a = std::fabs(args[0]);
  const double b = std::fabs(args[1]);
  if (a > 0) {
    const double s = 1 - b / a;
    if (s <= 0)
      return {0};
    if (s >= 1)
      return {1};
    return {(3 - (s + s)) * (s * s)};
  }
  if (a == 0) {
    if (b > 0)
      return {0};
    if (b == 0)
      return {1};
  }
  return {std::numeric_limits<double>::quiet_NaN()};
}

Point bandRelax(const double *args) {
  const double x = args[0], target = args[1], prev = args[2], halfWidth = args[3],
               wTarget = args[4], wBand = args[5];
  const double d = x - prev;
  const double ad = std::fabs(d);
  double band;
  if (halfWidth >= ad)
    band = prev;
  else
    band = x - (halfWidth * d) / ad;
  return {band - (wTarget / (wBand + wTarget)) * (band - target)};
}

// The eval steps in their plainest form.  The benchmark's blocks never fail,
// so there is no message slot.
template <int ArgCount, bool ChecksOutput, Point (*Compute)(const double *)>
int plainEval(const char *identifier, const char *functionName, int argCount,
              const double *const *inputs, int pointCount, double *outputs) {
  if (std::strcmp(functionName, identifier) != 0 || argCount != ArgCount)
    return 0;
  for (int i = 0; i < pointCount; ++i) {
    double args[ArgCount];
    for (int k = 0; k < ArgCount; ++k)
      args[k] = inputs[k][i];
    const Point point = Compute(args);
    if (point.failed)
      return 0;
    outputs[i] = point.value;
    if (ChecksOutput && (std::isnan(outputs[i]) || std::isinf(outputs[i])))
      return 0;
  }
  return 1;
}

} // namespace

namespace baseline {

int plainHeliumHeatCap(const char *functionName, int argCount, const double *const *inputs, void *,
                       int pointCount, double *outputs) {
  using Facts = helium_heat_cap::Descriptor;
  return plainEval<Facts::argCount, Facts::checksOutput, heliumHeatCap>(
      Facts::identifier, functionName, argCount, inputs, pointCount, outputs);
}

int plainRatioStep(const char *functionName, int argCount, const double *const *inputs, void *,
                   int pointCount, double *outputs) {
  using Facts = ratio_step::Descriptor;
  return plainEval<Facts::argCount, Facts::checksOutput, ratioStep>(
      Facts::identifier, functionName, argCount, inputs, pointCount, outputs);
}

int plainBandRelax(const char *functionName, int argCount, const double *const *inputs, void *,
                   int pointCount, double *outputs) {
  using Facts = band_relax::Descriptor;
  return plainEval<Facts::argCount, Facts::checksOutput, bandRelax>(
      Facts::identifier, functionName, argCount, inputs, pointCount, outputs);
}

} // namespace baseline
