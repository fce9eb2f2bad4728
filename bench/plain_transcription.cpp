// The benchmark's "plain" column: the tests' transcription of the three
// functions (tests/support/reference.hpp: no pow is shared, every branch is a
// branch), here on plain doubles with pow called directly, in the eval
// steps' plainest loop.
// Compiled with the plug-ins' exact-math flags.
#include "baselines.hpp"
#include "function_list.hpp"
#include "reference.hpp"

#include <cmath>
#include <cstring>
#include <math.h>

namespace {

using reference::Point;

// The benchmark's blocks never fail, so there is no message slot.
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
    if (point.error)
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
  return plainEval<Facts::argCount, Facts::checksOutput,
                   reference::heliumHeatCapOf<double, reference::directPow>>(
      Facts::identifier, functionName, argCount, inputs, pointCount, outputs);
}

int plainRatioStep(const char *functionName, int argCount, const double *const *inputs, void *,
                   int pointCount, double *outputs) {
  using Facts = ratio_step::Descriptor;
  return plainEval<Facts::argCount, Facts::checksOutput, reference::ratioStepOf<double>>(
      Facts::identifier, functionName, argCount, inputs, pointCount, outputs);
}

int plainBandRelax(const char *functionName, int argCount, const double *const *inputs, void *,
                   int pointCount, double *outputs) {
  using Facts = band_relax::Descriptor;
  return plainEval<Facts::argCount, Facts::checksOutput, reference::bandRelaxOf<double>>(
      Facts::identifier, functionName, argCount, inputs, pointCount, outputs);
}

} // namespace baseline
