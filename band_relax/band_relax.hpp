// The band relax at one point, the function in the eval frame, and its
// block kernels (band_relax_kernels.cpp), which give the same bits for
// whole groups of points.
#pragma once

#include "descriptor.hpp"
#include "vector_dispatch.hpp"
#include "written_order.hpp"

#include <cmath>

namespace band_relax {

// The band holds prev within halfWidth of x, then the blend pulls it
// towards target with weight wTarget / (wBand + wTarget).  Both operands of
// the one sum and the two products can be NaN, so they keep the written
// order (written_order.hpp).
inline double point(double x, double target, double prev, double halfWidth, double wTarget,
                    double wBand) {
  using plugin::add, plugin::multiply;
  const double d = x - prev;
  const double ad = std::fabs(d);
  const double band = halfWidth >= ad ? prev : x - multiply(halfWidth, d) / ad;
  return band - multiply(wTarget / add(wBand, wTarget), band - target);
}

// The function as the frame (plugin_frame.hpp) runs it with the point loop
// alone; the plug-in adds its kernel dispatch, the kernel tests and the
// benchmark one chosen kernel.
struct Function : Descriptor {
  static double compute(double x, double target, double prev, double halfWidth, double wTarget,
                        double wBand) {
    return point(x, target, prev, halfWidth, wTarget, wBand);
  }
};

// Block kernels over the columns x, target, prev, halfWidth, wTarget, wBand
// (plugin::BlockKernel).  Nothing can fail, so each computes every whole
// group of points.
int blockSse2(const double *const *columns, int pointCount, double *outputs);
int blockAvx2(const double *const *columns, int pointCount, double *outputs);
int blockAvx512(const double *const *columns, int pointCount, double *outputs);
int blockNeon(const double *const *columns, int pointCount, double *outputs);

inline constexpr plugin::VectorKernels kernels {
#if defined(__x86_64__)
  .sse2 = blockSse2, .avx2 = blockAvx2, .avx512 = blockAvx512,
#elif defined(__aarch64__)
  .neon = blockNeon,
#endif
};

} // namespace band_relax
