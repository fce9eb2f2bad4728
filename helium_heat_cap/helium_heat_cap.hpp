// The helium heat capacity at one point and the function in the eval
// frame: a piecewise specific-heat fit (J/(g K)) times 1000 times a
// piecewise density fit (kg/m^3), from the temperature in K.  Liquid up to
// 4.3 K with the lambda point at 2.17 K, gas above.
#pragma once

#include "descriptor.hpp"
#include "vector_dispatch.hpp"
#include "written_order.hpp"

#include <bit>
#include <cstdint>
#include <math.h>

namespace helium_heat_cap {

inline const char *domainError(double T) { return T < 0 ? Descriptor::domainMessages[0] : nullptr; }

// The rows of the two fits, by temperature: the specific heat changes row
// at 2.17, 2.5, 4.3 and 15 K, the density at 4.3 K.  A NaN T fails every
// comparison and so takes the last row of each table.
enum class Rows { belowLambda, aboveLambda, liquid, warmGas, gas };

inline Rows rowsOf(double T) {
  if (T <= 4.3)
    return T <= 2.17 ? Rows::belowLambda : T <= 2.5 ? Rows::aboveLambda : Rows::liquid;
  return T <= 15 ? Rows::warmGas : Rows::gas;
}

// The powers of T that the rows use, each taken once with the C library's
// pow (pow is pure, so a shared pow(T, k) is the written one) and never
// formed as a product: T2 to T5 in the liquid, T2 in the gas, and Tcp,
// pow(T, 12.159) below the lambda point and pow(T, -4.06) in the warm gas.
struct Powers {
  double T2 = 0, T3 = 0, T4 = 0, T5 = 0, Tcp = 0;
};

template <Rows rows> Powers powersOf(double T) {
  Powers p;
  p.T2 = pow(T, 2);
  if constexpr (rows <= Rows::liquid) {
    p.T3 = pow(T, 3);
    p.T4 = pow(T, 4);
    p.T5 = pow(T, 5);
  }
  if constexpr (rows == Rows::belowLambda)
    p.Tcp = pow(T, 12.159);
  if constexpr (rows == Rows::warmGas)
    p.Tcp = pow(T, -4.06);
  return p;
}

// The value from T and its powers, every row as written: products first,
// then left to right; cp times 1000, then times rho.  For a NaN T every term
// is NaN, and pow's NaN need not be T's: the two sums of two terms take
// `sum`, which keeps the written order (plugin::add, written_order.hpp);
// the differences keep it anyway.  Where no term can be NaN, the plain sum
// serves and lets the compiler vectorise.
inline double plainSum(double left, double right) { return left + right; }

template <Rows rows, double (*sum)(double, double) = plugin::add>
double valueOf(double T, double T2, double T3, double T4, double T5, double Tcp) {
  double cp;
  if constexpr (rows == Rows::belowLambda)
    cp = Tcp * 0.000678 + 2.12;
  else if constexpr (rows == Rows::aboveLambda)
    cp = T2 * 1961.6 - T3 * 274.45 - T * 4673.2 + 3712.9;
  else if constexpr (rows == Rows::liquid)
    cp = T2 * 0.9163 - T * 4.484 + 7.68;
  else if constexpr (rows == Rows::warmGas)
    cp = Tcp * 1489.4 + 5.2;
  else
    cp = 5.2;
  double rho;
  if constexpr (rows <= Rows::liquid)
    rho = sum(T4 * 15.14 - T5 * 1.06 - T3 * 84.21, T2 * 222.5) - T * 277.5 + 278.2;
  else
    rho = (sum(T * 45.09, T2 * 0.04925) - 194.2) / (T2 - T * 5.978 + 7.222);
  return cp * 1000 * rho;
}

template <Rows rows, double (*sum)(double, double) = plugin::add> double pointIn(double T) {
  const Powers p = powersOf<rows>(T);
  return valueOf<rows, sum>(T, p.T2, p.T3, p.T4, p.T5, p.Tcp);
}

template <double (*sum)(double, double) = plugin::add> double point(double T) {
  switch (rowsOf(T)) {
  case Rows::belowLambda:
    return pointIn<Rows::belowLambda, sum>(T);
  case Rows::aboveLambda:
    return pointIn<Rows::aboveLambda, sum>(T);
  case Rows::liquid:
    return pointIn<Rows::liquid, sum>(T);
  case Rows::warmGas:
    return pointIn<Rows::warmGas, sum>(T);
  case Rows::gas:
    break;
  }
  return pointIn<Rows::gas, sum>(T);
}

// Ordinary temperatures, 1e-20 up to 1e150, cannot fail a check (no domain
// error, and with pow(T, 2) at most 1e300 every row is finite) and raise no
// flag but inexact (pow(T, 12.159) at least 1e-243, so nothing underflows;
// no denormal operand).  The bits tell without a floating-point comparison,
// which would raise invalid for a NaN.
inline constexpr double smallestOrdinary = 1e-20;
inline constexpr double largestOrdinary = 1e150;

constexpr std::uint64_t bitsOf(double x) { return std::bit_cast<std::uint64_t>(x); }

// Whether the bits of T lie in [first, last], bits of positive doubles: their
// order is that of the values, and NaN and negative numbers fall outside.
// One subtraction and one comparison of integers, which raise no flag.
inline bool bitsWithin(double T, std::uint64_t first, std::uint64_t last) {
  return bitsOf(T) - first <= last - first;
}

inline bool isOrdinary(double T) {
  return bitsWithin(T, bitsOf(smallestOrdinary), bitsOf(largestOrdinary));
}

// Blocks too short for the chunks, single points among them: point by point
// as the frame's point loop goes, each point read before its output is
// written, for as long as the temperatures are ordinary, so that neither the
// domain check nor the output check is needed, and no term is NaN, so the
// plain sum serves.  The gas above 15 K, a single pow, is told from the bits
// with one comparison.  Returns how many points it computed; the point loop
// carries on from there with every check.
inline int shortBlock(const double *const *columns, int pointCount, double *outputs) {
  constexpr double warmGasEnd = 15; // where rowsOf ends the warm gas
  const double *temperature = columns[0];
  int i = 0;
  for (; i < pointCount; ++i) {
    const double T = temperature[i];
    if (bitsWithin(T, bitsOf(warmGasEnd) + 1, bitsOf(largestOrdinary)))
      outputs[i] = pointIn<Rows::gas, plainSum>(T);
    else if (isOrdinary(T))
      outputs[i] = point<plainSum>(T);
    else
      break;
  }
  return i;
}

// Blocks of points in chunks, with the same operations on each point as
// point(): first every pow of the chunk, point after point, with nothing
// in between but the comparisons that pick the rows (pow is the work no
// implementation can avoid, and calls close together overlap in the CPU);
// then the rest of the arithmetic, row by row over the chunk's points of
// that row, in loops the compiler vectorises (each lane the same IEEE
// operation as the scalar one, so the same bits and the same flags).
//
// Blocks of fewer than 16 points go to shortBlock.  Only ordinary
// temperatures go into a chunk, so that with exceptions unmasked the chunks
// trap where the point loop would, on the first pow; the block stops before
// any other point, and the frame's point loop carries on from there with
// every check.  It also stops where the output starts just ahead of the
// input, where a point reads the value that the point before it stored.
class Chunks {
public:
  static int block(const double *const *columns, int pointCount, double *outputs) {
    const double *temperature = columns[0];
    if (pointCount < shortest)
      return shortBlock(columns, pointCount, outputs);
    if (plugin::anyOutputRunsJustAhead(columns, 1, outputs, chunk))
      return 0;
    int first = 0;
    while (first < pointCount) {
      const int size = pointCount - first < chunk ? pointCount - first : chunk;
      Chunks points;
      int ordinary = 0;
      for (; ordinary < size; ++ordinary) {
        const double T = temperature[first + ordinary];
        if (!isOrdinary(T))
          break;
        points.add(T, ordinary);
      }
      points.evaluate(outputs + first);
      first += ordinary;
      if (ordinary < size)
        break;
    }
    return first;
  }

  // Below this the chunks' fixed cost (some 15 ns) outweighs what they save;
  // shortBlock takes such blocks.
  static constexpr int shortest = 16;

private:
  static constexpr int chunk = 32;
  static constexpr int rowCount = 5;

  // One row's points of the chunk: where they go, T and its powers.
  struct Row {
    int count = 0;
    int index[chunk];
    double T[chunk], T2[chunk], T3[chunk], T4[chunk], T5[chunk], Tcp[chunk], value[chunk];
  };

  template <Rows rows> void addTo(double T, int index) {
    Row &row = row_[static_cast<int>(rows)];
    const int k = row.count++;
    const Powers p = powersOf<rows>(T);
    row.index[k] = index;
    row.T[k] = T;
    row.T2[k] = p.T2;
    if constexpr (rows <= Rows::liquid) {
      row.T3[k] = p.T3;
      row.T4[k] = p.T4;
      row.T5[k] = p.T5;
    }
    if constexpr (rows == Rows::belowLambda || rows == Rows::warmGas)
      row.Tcp[k] = p.Tcp;
  }

  void add(double T, int index) {
    switch (rowsOf(T)) {
    case Rows::belowLambda:
      return addTo<Rows::belowLambda>(T, index);
    case Rows::aboveLambda:
      return addTo<Rows::aboveLambda>(T, index);
    case Rows::liquid:
      return addTo<Rows::liquid>(T, index);
    case Rows::warmGas:
      return addTo<Rows::warmGas>(T, index);
    case Rows::gas:
      break;
    }
    addTo<Rows::gas>(T, index);
  }

  template <Rows rows> void evaluateRow(double *outputs) {
    Row &row = row_[static_cast<int>(rows)];
    constexpr bool liquid = rows <= Rows::liquid;
    constexpr bool withTcp = rows == Rows::belowLambda || rows == Rows::warmGas;
    for (int k = 0; k < row.count; ++k)
      row.value[k] = valueOf<rows, plainSum>(row.T[k], row.T2[k], liquid ? row.T3[k] : 0,
                                             liquid ? row.T4[k] : 0, liquid ? row.T5[k] : 0,
                                             withTcp ? row.Tcp[k] : 0);
    for (int k = 0; k < row.count; ++k)
      outputs[row.index[k]] = row.value[k];
  }

  void evaluate(double *outputs) {
    evaluateRow<Rows::belowLambda>(outputs);
    evaluateRow<Rows::aboveLambda>(outputs);
    evaluateRow<Rows::liquid>(outputs);
    evaluateRow<Rows::warmGas>(outputs);
    evaluateRow<Rows::gas>(outputs);
  }

  Row row_[rowCount];
};

// The function as the frame (plugin_frame.hpp) runs it with the point loop
// alone; the plug-in adds Chunks::block for its blocks, the kernel tests
// compare the two.
struct Function : Descriptor {
  static const char *domainError(double T) { return helium_heat_cap::domainError(T); }
  static double compute(double T) { return point(T); }
};

} // namespace helium_heat_cap
