// The ratio step at one point, the function in the eval frame, and its
// block kernels (ratio_step_kernels.cpp), which give the same bits for
// whole groups of points.
#pragma once

#include "descriptor.hpp"
#include "vector_dispatch.hpp"

#include <cmath>
#include <limits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ratio_step {

// q > 1 ? 1 : q without a branch.  Written as a comparison, GCC emits a
// branch; SSE2's minsd(1, q) is 1 < q ? 1 : q in one instruction: a NaN q
// comes back unchanged and raises invalid, as the written s <= 0 does.
inline double capAtOne(double q) {
#if defined(__SSE2__)
  return _mm_cvtsd_f64(_mm_min_sd(_mm_set_sd(1), _mm_set_sd(q)));
#else
  return q > 1 ? 1 : q;
#endif
}

inline double point(double reference, double value) {
  const double a = std::fabs(reference);
  const double b = std::fabs(value);
  if (a > 0) {
    // With the quotient capped at 1, s lies in [0, 1]: s = 0 where the
    // rule "0 for s <= 0" applies, and s = 1 only where the rule "1 for
    // s >= 1" does, and there the smoothstep gives exactly 0 and 1.  The
    // cap spares two branches that random data would mispredict.
    const double s = 1 - capAtOne(b / a); // a NaN quotient (inf/inf, NaN value) stays NaN
    // For a NaN s both factors are that NaN, so their order cannot matter.
    return (3 - (s + s)) * (s * s);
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

// The function as the frame (plugin_frame.hpp) runs it with the point loop
// alone; the plug-in adds its kernel dispatch, the kernel tests and the
// benchmark one chosen kernel.
struct Function : Descriptor {
  static double compute(double reference, double value) { return point(reference, value); }
};

// Block kernels over the columns reference and value (plugin::BlockKernel).
// Groups of points holding a NaN or two infinite magnitudes, the only
// inputs whose value fails the output check, are left to the point loop.
int blockSse2(const double *const *columns, int pointCount, double *outputs);
int blockAvx2(const double *const *columns, int pointCount, double *outputs);
int blockAvx512(const double *const *columns, int pointCount, double *outputs);
int blockNeon(const double *const *columns, int pointCount, double *outputs);

// The AVX2 and AVX-512 kernels take long blocks with every exception masked in chunks
// of this many points: one status read each (a read waits for the
// divisions before it: 512-point chunks measured 3-5 % slower at 4096
// points), and at most this many points computed twice where a chunk
// meets a NaN or a zero reference.
inline constexpr int longBlockChunkPoints = 4096;

inline constexpr plugin::VectorKernels kernels {
#if defined(__x86_64__)
  .sse2 = blockSse2, .avx2 = blockAvx2, .avx512 = blockAvx512,
#elif defined(__aarch64__)
  .neon = blockNeon,
#endif
};

} // namespace ratio_step
