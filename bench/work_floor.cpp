// The work floor of each function, for the benchmark's "floor" column: the
// operations every implementation has to perform, and nothing else.  The
// plug-ins evaluate point by point (they stop at the first failing point and
// must not touch the elements behind it), so this file is compiled without
// auto-vectorisation and the floor is the same work done point by point.
#include "baselines.hpp"

#include <cmath>
#include <math.h>

namespace baseline {

// The distinct powers of each temperature range, and the gas density's
// division; summed so that every result is used.
int floorHeliumHeatCap(const char *, int, const double *const *inputs, void *, int pointCount,
                       double *outputs) {
  const double *temperature = inputs[0];
  for (int i = 0; i < pointCount; ++i) {
    const double T = temperature[i];
    double work;
    if (T <= 2.17)
      work = pow(T, 12.159) + pow(T, 2) + pow(T, 3) + pow(T, 4) + pow(T, 5);
    else if (T <= 4.3)
      work = pow(T, 2) + pow(T, 3) + pow(T, 4) + pow(T, 5);
    else if (T <= 15)
      work = pow(T, -4.06) + T / pow(T, 2);
    else
      work = T / pow(T, 2);
    outputs[i] = work;
  }
  return 1;
}

// |value| / |reference|.
int floorRatioStep(const char *, int, const double *const *inputs, void *, int pointCount,
                   double *outputs) {
  const double *reference = inputs[0];
  const double *value = inputs[1];
  for (int i = 0; i < pointCount; ++i)
    outputs[i] = std::fabs(value[i]) / std::fabs(reference[i]);
  return 1;
}

// The band edge's quotient and the blend weight.
int floorBandRelax(const char *, int, const double *const *inputs, void *, int pointCount,
                   double *outputs) {
  const double *x = inputs[0];
  const double *prev = inputs[2];
  const double *halfWidth = inputs[3];
  const double *wTarget = inputs[4];
  const double *wBand = inputs[5];
  for (int i = 0; i < pointCount; ++i) {
    const double d = x[i] - prev[i];
    outputs[i] = (halfWidth[i] * d) / std::fabs(d) + wTarget[i] / (wBand[i] + wTarget[i]);
  }
  return 1;
}

} // namespace baseline
