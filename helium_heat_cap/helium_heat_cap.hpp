// The helium heat capacity at one point and the function in the eval
// frame: a piecewise specific-heat fit (J/(g K)) times 1000 times a
// piecewise density fit (kg/m^3), from the temperature in K.  Liquid up to
// 4.3 K with the lambda point at 2.17 K, gas above.
#pragma once

#include "descriptor.hpp"
#include "written_order.hpp"

#include <math.h>

namespace helium_heat_cap {

inline const char *domainError(double T) { return T < 0 ? Descriptor::domainMessages[0] : nullptr; }

// pow is pure, so each pow(T, k) is taken once and shared by the rows that
// use it; every power is still the C library's pow, never a product.  For a
// NaN T every term is NaN, and pow's NaN need not be T's: the two sums of two
// terms keep the written order (written_order.hpp), the differences keep it
// anyway.
inline double point(double T) {
  using plugin::add;
  double cp;
  double rho;
  if (T <= 4.3) {
    const double T2 = pow(T, 2);
    const double T3 = pow(T, 3);
    const double T4 = pow(T, 4);
    const double T5 = pow(T, 5);
    if (T <= 2.17)
      cp = pow(T, 12.159) * 0.000678 + 2.12;
    else if (T <= 2.5)
      cp = T2 * 1961.6 - T3 * 274.45 - T * 4673.2 + 3712.9;
    else
      cp = T2 * 0.9163 - T * 4.484 + 7.68;
    rho = add(T4 * 15.14 - T5 * 1.06 - T3 * 84.21, T2 * 222.5) - T * 277.5 + 278.2;
  } else {
    const double T2 = pow(T, 2);
    if (T <= 15)
      cp = pow(T, -4.06) * 1489.4 + 5.2;
    else
      cp = 5.2; // also for a NaN T, which fails every comparison
    rho = (add(T * 45.09, T2 * 0.04925) - 194.2) / (T2 - T * 5.978 + 7.222);
  }
  return cp * 1000 * rho;
}

// The function as the frame (plugin_frame.hpp) runs it.
struct Function : Descriptor {
  static const char *domainError(double T) { return helium_heat_cap::domainError(T); }
  static double compute(double T) { return point(T); }
};

} // namespace helium_heat_cap
