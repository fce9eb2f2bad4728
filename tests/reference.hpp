// Plain transcriptions of the three functions and of the eval frame, used as
// the oracle of the differential tests and, compiled with the plug-ins'
// exact-math flags, as the benchmark's "plain" column.  In the tests every
// power goes through a pointer the compiler cannot see through, so no call
// is folded, merged or turned into multiplications here, whatever the
// optimiser does to the plug-ins; the benchmark calls pow directly, as a
// plug-in does.
#pragma once

#include <cmath>
#include <cstring>
#include <limits>
#include <math.h>
#include <ostream>
#include <string>
#include <vector>

namespace reference {

inline double (*volatile powPointer)(double, double) = &::pow;
inline double Pow(double x, double y) { return powPointer(x, y); }

// A point's value, or the message of a check that belongs to the computation.
struct Point {
  double value = 0;
  const char *error = nullptr;
};

// The helium fits with every power taken by `power`.
template <double (*power)(double, double)> Point heliumHeatCapWith(const double *args) {
  const double T = args[0];
  if (T < 0)
    return {0, "T is negative!"};
  double cp;
  if (T <= 2.17)
    cp = power(T, 12.159) * 0.000678 + 2.12;
  else if (T <= 2.5)
    cp = power(T, 2) * 1961.6 - power(T, 3) * 274.45 - T * 4673.2 + 3712.9;
  else if (T <= 4.3)
    cp = power(T, 2) * 0.9163 - T * 4.484 + 7.68;
  else if (T <= 15)
    cp = power(T, -4.06) * 1489.4 + 5.2;
  else
    cp = 5.2;
  double rho;
  if (T <= 4.3)
    rho = power(T, 4) * 15.14 - power(T, 5) * 1.06 - power(T, 3) * 84.21 + power(T, 2) * 222.5 -
          T * 277.5 + 278.2;
  else
    rho = (T * 45.09 + power(T, 2) * 0.04925 - 194.2) / (power(T, 2) - T * 5.978 + 7.222);
  return {cp * 1000 * rho, nullptr};
}

inline Point heliumHeatCap(const double *args) { return heliumHeatCapWith<Pow>(args); }

inline Point ratioStep(const double *args) {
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

inline Point bandRelax(const double *args) {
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

using PointFunction = Point (*)(const double *);

struct Row {
  const char *identifier;
  int argCount;
  const char *unknownFunction;
  const char *wrongCount;
  std::vector<const char *> pointMessages; // of the checks in `compute`
  bool checksOutput;
  const char *testYaml;
  PointFunction compute;
};

inline const Row helium{.identifier = "PLUG_heliumHeatCap_v1",
                        .argCount = 1,
                        .unknownFunction = "Unknown function",
                        .wrongCount = "One argument expected",
                        .pointMessages = {"T is negative!"},
                        .checksOutput = true,
                        .testYaml = "PLUG_heliumHeatCap_TARN_v1",
                        .compute = heliumHeatCap};
inline const Row ratio{.identifier = "PLUG_ratioStep_v1",
                       .argCount = 2,
                       .unknownFunction = "Unknown function",
                       .wrongCount = "Two arguments expected",
                       .pointMessages = {},
                       .checksOutput = true,
                       .testYaml = "PLUG_ratioStep_v1",
                       .compute = ratioStep};
inline const Row band{.identifier = "PLUG_bandRelax_v1",
                      .argCount = 6,
                      .unknownFunction = "Function not found",
                      .wrongCount = "Six arguments expected",
                      .pointMessages = {},
                      .checksOutput = false,
                      .testYaml = "",
                      .compute = bandRelax};
inline const Row *const rows[] = {&helium, &ratio, &band};

// Test names and failure messages show the library, not an address.
inline void PrintTo(const Row *row, std::ostream *os) { *os << row->identifier; }

struct Outcome {
  int result = 1;
  std::string message; // empty when the call succeeded
};

// The eval frame, step by step, over arguments in `columns`.
inline Outcome eval(const Row &row, const char *functionName, int argCount,
                    const std::vector<std::vector<double>> &columns, int pointCount,
                    double *outputs) {
  if (std::strcmp(functionName, row.identifier) != 0)
    return {0, row.unknownFunction};
  if (argCount != row.argCount)
    return {0, row.wrongCount};
  std::vector<double> args(static_cast<std::size_t>(row.argCount));
  for (int i = 0; i < pointCount; ++i) {
    for (int k = 0; k < row.argCount; ++k)
      args[static_cast<std::size_t>(k)] =
          columns[static_cast<std::size_t>(k)][static_cast<std::size_t>(i)];
    const Point point = row.compute(args.data());
    if (point.error)
      return {0, point.error};
    outputs[i] = point.value;
    if (row.checksOutput) {
      if (std::isnan(outputs[i]))
        return {0, "Output is nan"};
      if (std::fabs(outputs[i]) > std::numeric_limits<double>::max())
        return {0, "Output is inf"};
    }
  }
  return {1, ""};
}

} // namespace reference
