// Plain transcriptions of the three functions and of the eval frame, used as
// the oracle of the differential tests.  Every power goes through a pointer
// the compiler cannot see through, so no call is folded, merged or turned
// into multiplications here, whatever the optimiser does to the plug-ins.
// Every operation follows the NaN rule (docs/floating_point.md) by a model
// of it, not by the order a compiler happens to give the operands, so the
// oracle gives the NaN bits the rule asks for on every compiler.
//
// The same formulas, on plain doubles with pow called directly and compiled
// with the plug-ins' exact-math flags, are the benchmark's "plain" column
// (its inputs hold no NaN, so the model has nothing to do there).
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <math.h>
#include <ostream>
#include <string>
#include <vector>

namespace reference {

inline std::uint64_t bitsOf(double x) { return std::bit_cast<std::uint64_t>(x); }

// The one comparison of results in the tests: the same bits, a NaN's sign
// and payload included.
inline bool sameBits(double a, double b) { return bitsOf(a) == bitsOf(b); }

// ---- The NaN rule --------------------------------------------------------
//
// An operation with a NaN operand gives the first NaN operand in the written
// order, made quiet.  aarch64 takes a signalling NaN before a quiet one, and
// in default-NaN mode (FPCR.DN) gives the default NaN for any.  Elsewhere the
// CPU's own result stands.  Bit tests only, so the model raises no flag; the
// operation itself is still evaluated, for its flags.

constexpr std::uint64_t quietBit = 0x0008000000000000;

inline bool isNaN(double x) { return (bitsOf(x) & 0x7fffffffffffffff) > 0x7ff0000000000000; }
inline double quieted(double x) { return std::bit_cast<double>(bitsOf(x) | quietBit); }

inline double byNaNRule(double left, double right, double computed) {
  // Kept, so that the operation is evaluated (and raises its flags) also
  // where the rule replaces its result.
  const volatile double evaluated = computed;
  static_cast<void>(evaluated);
  if (!isNaN(left) && !isNaN(right))
    return computed;
#if defined(__x86_64__)
  return quieted(isNaN(left) ? left : right);
#elif defined(__aarch64__)
  // In default-NaN mode the CPU's own result is the default NaN, whatever
  // the order (and, not being a constant, lets no comparison behind it be
  // folded away with its flag).
  if ((__builtin_aarch64_get_fpcr() >> 25) & 1U)
    return computed;
  const auto signalling = [](double x) { return isNaN(x) && (bitsOf(x) & quietBit) == 0; };
  if (signalling(left))
    return quieted(left);
  if (signalling(right))
    return quieted(right);
  return isNaN(left) ? left : right;
#else
  return computed;
#endif
}

// A double whose arithmetic follows the rule above, so that the formulas
// below read as written.
struct Value {
  double v;
  Value(double x) : v(x) {} // implicit: constants and arguments take part as written
};

inline Value operator+(Value a, Value b) { return byNaNRule(a.v, b.v, a.v + b.v); }
inline Value operator-(Value a, Value b) { return byNaNRule(a.v, b.v, a.v - b.v); }
inline Value operator*(Value a, Value b) { return byNaNRule(a.v, b.v, a.v * b.v); }
inline Value operator/(Value a, Value b) { return byNaNRule(a.v, b.v, a.v / b.v); }
inline bool operator<(Value a, Value b) { return a.v < b.v; }
inline bool operator<=(Value a, Value b) { return a.v <= b.v; }
inline bool operator>(Value a, Value b) { return a.v > b.v; }
inline bool operator>=(Value a, Value b) { return a.v >= b.v; }
inline bool operator==(Value a, Value b) { return a.v == b.v; }
inline Value fabs(Value a) { return std::bit_cast<double>(bitsOf(a.v) & 0x7fffffffffffffff); }
inline double fabs(double a) { return std::fabs(a); }
inline double valueOf(Value a) { return a.v; }
inline double valueOf(double a) { return a; }

inline double (*volatile powPointer)(double, double) = &::pow;
inline Value Pow(Value x, double y) { return powPointer(x.v, y); }
inline double directPow(double x, double y) { return ::pow(x, y); }

// A point's value, or the message of a check that belongs to the computation.
struct Point {
  double value = 0;
  const char *error = nullptr;
};

// The formulas on `Number` (Value or double), the powers taken by `Power`.
template <typename Number, Number (*Power)(Number, double)>
Point heliumHeatCapOf(const double *args) {
  const Number T = args[0];
  if (T < 0)
    return {0, "T is negative!"};
  Number cp = 0;
  if (T <= 2.17)
    cp = Power(T, 12.159) * 0.000678 + 2.12;
  else if (T <= 2.5)
    cp = Power(T, 2) * 1961.6 - Power(T, 3) * 274.45 - T * 4673.2 + 3712.9;
  else if (T <= 4.3)
    cp = Power(T, 2) * 0.9163 - T * 4.484 + 7.68;
  else if (T <= 15)
    cp = Power(T, -4.06) * 1489.4 + 5.2;
  else
    cp = 5.2;
  Number rho = 0;
  if (T <= 4.3)
    rho = Power(T, 4) * 15.14 - Power(T, 5) * 1.06 - Power(T, 3) * 84.21 + Power(T, 2) * 222.5 -
          T * 277.5 + 278.2;
  else
    rho = (T * 45.09 + Power(T, 2) * 0.04925 - 194.2) / (Power(T, 2) - T * 5.978 + 7.222);
  return {valueOf(cp * 1000 * rho), nullptr};
}

template <typename Number> Point ratioStepOf(const double *args) {
  const Number a = fabs(Number(args[0]));
  const Number b = fabs(Number(args[1]));
  if (a > 0) {
    const Number s = 1 - b / a;
    if (s <= 0)
      return {0};
    if (s >= 1)
      return {1};
    return {valueOf((3 - (s + s)) * (s * s))};
  }
  if (a == 0) {
    if (b > 0)
      return {0};
    if (b == 0)
      return {1};
  }
  return {std::numeric_limits<double>::quiet_NaN()};
}

template <typename Number> Point bandRelaxOf(const double *args) {
  const Number x = args[0], target = args[1], prev = args[2], halfWidth = args[3],
               wTarget = args[4], wBand = args[5];
  const Number d = x - prev;
  const Number ad = fabs(d);
  Number band = 0;
  if (halfWidth >= ad)
    band = prev;
  else
    band = x - (halfWidth * d) / ad;
  return {valueOf(band - (wTarget / (wBand + wTarget)) * (band - target))};
}

inline Point heliumHeatCap(const double *args) { return heliumHeatCapOf<Value, Pow>(args); }
inline Point ratioStep(const double *args) { return ratioStepOf<Value>(args); }
inline Point bandRelax(const double *args) { return bandRelaxOf<Value>(args); }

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
  // Argument values where the computation changes branch: fuzzers probe
  // each one and its neighbours.
  std::vector<double> branchBoundaries;
};

inline const Row helium{.identifier = "PLUG_heliumHeatCap_v1",
                        .argCount = 1,
                        .unknownFunction = "Unknown function",
                        .wrongCount = "One argument expected",
                        .pointMessages = {"T is negative!"},
                        .checksOutput = true,
                        .testYaml = "PLUG_heliumHeatCap_TARN_v1",
                        .compute = heliumHeatCap,
                        // The lambda point, the two liquid specific-heat
                        // rows, liquid to gas, and the end of the gas fit.
                        .branchBoundaries = {2.17, 2.5, 4.3, 15.0}};
inline const Row ratio{.identifier = "PLUG_ratioStep_v1",
                       .argCount = 2,
                       .unknownFunction = "Unknown function",
                       .wrongCount = "Two arguments expected",
                       .pointMessages = {},
                       .checksOutput = true,
                       .testYaml = "PLUG_ratioStep_v1",
                       .compute = ratioStep,
                       // The step ends where |value| reaches |reference|,
                       // and a zero reference is a branch of its own.
                       .branchBoundaries = {0.0, 1.0, -1.0}};
inline const Row band{.identifier = "PLUG_bandRelax_v1",
                      .argCount = 6,
                      .unknownFunction = "Function not found",
                      .wrongCount = "Six arguments expected",
                      .pointMessages = {},
                      .checksOutput = false,
                      .testYaml = "",
                      .compute = bandRelax,
                      // The band holds while halfWidth >= |x - prev|: a
                      // relation between arguments, met at equal values (a
                      // zero half-width among them).
                      .branchBoundaries = {0.0}};
inline const Row *const rows[] = {&helium, &ratio, &band};

// Test names and failure messages show the library, not an address.
inline void PrintTo(const Row *row, std::ostream *os) { *os << row->identifier; }

struct Outcome {
  int result = 1;
  std::string message; // empty when the call succeeded
};

// The most arguments of any row.
constexpr int maxArgCount = 6;

// The eval frame, step by step, over arguments in `columns`.
inline Outcome eval(const Row &row, const char *functionName, int argCount,
                    const std::vector<std::vector<double>> &columns, int pointCount,
                    double *outputs) {
  if (std::strcmp(functionName, row.identifier) != 0)
    return {0, row.unknownFunction};
  if (argCount != row.argCount)
    return {0, row.wrongCount};
  if (row.argCount > maxArgCount)
    return {0, "the transcription takes no more than six arguments"};
  // On the stack: a trap test may abandon the call midway.
  std::array<double, maxArgCount> args{};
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
