// Block kernels of the band relax, one per vector unit, each the scalar
// point() lane by lane: the same operations in the same order, so the same
// bits under any rounding mode, flush-to-zero or denormals-are-zero, and the
// same exception flags (and traps, when the host unmasks one).
//
// A kernel computes both branches in every lane and selects, so each
// operation is one the formula performs for that lane, or one on operands
// that raise nothing.  Per operation, for a lane the band holds (held) and
// one it clamps:
//   d = x - prev, ad = |d|, halfWidth >= ad   the formula's, in every lane
//                                             (|d| and the masks are bit
//                                             operations, which raise nothing)
//   product = hw' * d'                        clamping: halfWidth * d, the
//                                             formula's; held: +0 * +0 (the
//                                             masked operands), exact
//   edge = product / ad'                      clamping: the formula's; held:
//                                             +0 / 1, exact
//   x' - edge                                 clamping: x - edge, the
//                                             formula's; held: +0 - +0,
//                                             exact (x itself would raise
//                                             denormal, underflow or a trap
//                                             for a subnormal x)
//   weight, band - target, the product, the   the formula's, in every lane,
//   last difference                           on the selected band
// where hw', d', x' are halfWidth, d, x in clamping lanes and +0 in held
// ones, and ad' is ad or 1.  No operand of an extra operation is a NaN, an
// infinity or a subnormal, and every extra result is exact and zero, so it
// raises no flag in any mode, and no trap.
//
// The comparison is the ordered halfWidth >= ad (signalling on NaN, like the
// scalar one) and its negation picks the lanes that clamp.
//
// NaN bits follow the operands' written order (docs/floating_point.md): of
// two NaN operands the CPU passes on the first.  The compiler may swap the
// operands of a vector add or multiply (it sees them as commutative), so the
// three where both can be NaN are written in assembly, in the formula's
// order.
#include "band_relax.hpp"

#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace band_relax {

namespace {
constexpr int argCount = 6;
constexpr std::uint64_t magnitudeBits = 0x7fffffffffffffff;
} // namespace

#if defined(__x86_64__)

namespace {
__m128d multiply(__m128d left, __m128d right) {
  __asm__("mulpd %1, %0" : "+x"(left) : "x"(right));
  return left;
}
__m128d add(__m128d left, __m128d right) {
  __asm__("addpd %1, %0" : "+x"(left) : "x"(right));
  return left;
}
__attribute__((target("avx2"))) __m256d multiply(__m256d left, __m256d right) {
  __m256d product;
  __asm__("vmulpd %2, %1, %0" : "=x"(product) : "x"(left), "x"(right));
  return product;
}
__attribute__((target("avx2"))) __m256d add(__m256d left, __m256d right) {
  __m256d sum;
  __asm__("vaddpd %2, %1, %0" : "=x"(sum) : "x"(left), "x"(right));
  return sum;
}
// In the lanes of `lanes` alone (zero in the others, which raise nothing).
__attribute__((target("avx512f"))) __m512d multiply(__m512d left, __m512d right, __mmask8 lanes) {
  __m512d product;
  __asm__("vmulpd %2, %1, %0%{%3%}%{z%}" : "=v"(product) : "v"(left), "v"(right), "Yk"(lanes));
  return product;
}
__attribute__((target("avx512f"))) __m512d add(__m512d left, __m512d right, __mmask8 lanes) {
  __m512d sum;
  __asm__("vaddpd %2, %1, %0%{%3%}%{z%}" : "=v"(sum) : "v"(left), "v"(right), "Yk"(lanes));
  return sum;
}
} // namespace

int blockSse2(const double *const *columns, int pointCount, double *outputs) {
  constexpr int lanes = 2;
  if (plugin::anyOutputRunsJustAhead(columns, argCount, outputs, lanes))
    return 0;
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(magnitudeBits));
  const __m128d one = _mm_set1_pd(1);
  const auto select = [](__m128d mask, __m128d ifSet, __m128d ifClear) {
    return _mm_or_pd(_mm_and_pd(mask, ifSet), _mm_andnot_pd(mask, ifClear));
  };
  int i = 0;
  for (; i + lanes <= pointCount; i += lanes) {
    const __m128d x = _mm_loadu_pd(columns[0] + i);
    const __m128d target = _mm_loadu_pd(columns[1] + i);
    const __m128d prev = _mm_loadu_pd(columns[2] + i);
    const __m128d halfWidth = _mm_loadu_pd(columns[3] + i);
    const __m128d wTarget = _mm_loadu_pd(columns[4] + i);
    const __m128d wBand = _mm_loadu_pd(columns[5] + i);
    const __m128d d = _mm_sub_pd(x, prev);
    const __m128d ad = _mm_and_pd(d, magnitude);
    const __m128d clamped = _mm_cmpnge_pd(halfWidth, ad);
    const __m128d edge = _mm_div_pd(
        multiply(_mm_and_pd(clamped, halfWidth), _mm_and_pd(clamped, d)), select(clamped, ad, one));
    const __m128d band = select(clamped, _mm_sub_pd(_mm_and_pd(clamped, x), edge), prev);
    const __m128d weight = _mm_div_pd(wTarget, add(wBand, wTarget));
    _mm_storeu_pd(outputs + i, _mm_sub_pd(band, multiply(weight, _mm_sub_pd(band, target))));
  }
  return i;
}

__attribute__((target("avx2"))) int blockAvx2(const double *const *columns, int pointCount,
                                              double *outputs) {
  constexpr int lanes = 4;
  if (plugin::anyOutputRunsJustAhead(columns, argCount, outputs, lanes))
    return 0;
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(magnitudeBits));
  const __m256d one = _mm256_set1_pd(1);
  // The alias check passed: the stores change neither the column pointers
  // (copied here, else reloaded after every store) nor what a later group
  // loads.
  const double *__restrict column[argCount];
  for (int k = 0; k < argCount; ++k)
    column[k] = columns[k];
  double *__restrict out = outputs;
  int i = 0;
  for (; i + lanes <= pointCount; i += lanes) {
    const __m256d x = _mm256_loadu_pd(column[0] + i);
    const __m256d target = _mm256_loadu_pd(column[1] + i);
    const __m256d prev = _mm256_loadu_pd(column[2] + i);
    const __m256d halfWidth = _mm256_loadu_pd(column[3] + i);
    const __m256d wTarget = _mm256_loadu_pd(column[4] + i);
    const __m256d wBand = _mm256_loadu_pd(column[5] + i);
    const __m256d d = _mm256_sub_pd(x, prev);
    const __m256d ad = _mm256_and_pd(d, magnitude);
    const __m256d clamped = _mm256_cmp_pd(halfWidth, ad, _CMP_NGE_US);
    const __m256d edge =
        _mm256_div_pd(multiply(_mm256_and_pd(clamped, halfWidth), _mm256_and_pd(clamped, d)),
                      _mm256_blendv_pd(one, ad, clamped));
    const __m256d band =
        _mm256_blendv_pd(prev, _mm256_sub_pd(_mm256_and_pd(clamped, x), edge), clamped);
    const __m256d weight = _mm256_div_pd(wTarget, add(wBand, wTarget));
    _mm256_storeu_pd(out + i, _mm256_sub_pd(band, multiply(weight, _mm256_sub_pd(band, target))));
  }
  return i;
}

// GCC 12 builds the don't-care operand of some AVX-512 intrinsics from a
// variable initialised with itself, and then warns that it may be used
// uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace {
// The points from `first` on, by the AVX2 kernel; out of line, so that the
// AVX-512 kernel keeps no array on its stack (whose frame GCC would align
// for zmm).
[[gnu::noinline]] int avx2Tail(const double *const *columns, int first, int pointCount,
                               double *outputs) {
  const double *const rest[argCount] = {columns[0] + first, columns[1] + first, columns[2] + first,
                                        columns[3] + first, columns[4] + first, columns[5] + first};
  return blockAvx2(rest, pointCount - first, outputs + first);
}

// One group of points.  The opmask of the clamping lanes replaces the
// selects: the product, the quotient and x - edge run there alone (a
// masked lane raises nothing), and the band is prev in the others.
__attribute__((target("avx512f"), always_inline)) inline __m512d
bandRelaxAvx512(const double *const *__restrict column, int i) {
  constexpr __mmask8 wholeGroup = 0xff;
  const __m512d x = _mm512_loadu_pd(column[0] + i);
  const __m512d target = _mm512_loadu_pd(column[1] + i);
  const __m512d prev = _mm512_loadu_pd(column[2] + i);
  const __m512d halfWidth = _mm512_loadu_pd(column[3] + i);
  const __m512d wTarget = _mm512_loadu_pd(column[4] + i);
  const __m512d wBand = _mm512_loadu_pd(column[5] + i);
  const __m512d d = _mm512_sub_pd(x, prev);
  const __m512d ad = _mm512_abs_pd(d);
  const __mmask8 clamped = _mm512_cmp_pd_mask(halfWidth, ad, _CMP_NGE_US);
  const __m512d edge = _mm512_maskz_div_pd(clamped, multiply(halfWidth, d, clamped), ad);
  const __m512d band = _mm512_mask_sub_pd(prev, clamped, x, edge);
  const __m512d weight = _mm512_div_pd(wTarget, add(wBand, wTarget, wholeGroup));
  return _mm512_sub_pd(band, multiply(weight, _mm512_sub_pd(band, target), wholeGroup));
}
} // namespace

__attribute__((target("avx512f"))) int blockAvx512(const double *const *columns, int pointCount,
                                                   double *outputs) {
  constexpr int lanes = 8;
  // Short blocks take the AVX2 kernel from the start: the way into this
  // one measured 15-20 ns a call more on AMD Zen 5 at four points.
  if (pointCount < lanes)
    return blockAvx2(columns, pointCount, outputs);
  if (plugin::anyOutputRunsJustAhead(columns, argCount, outputs, lanes))
    return 0;
  // The alias check passed: the stores change neither the column pointers
  // (copied here) nor what a later group loads.
  const double *column[argCount];
  for (int k = 0; k < argCount; ++k) {
    // One by one: the vectoriser would read the caller's array of
    // pointers, just stored one by one, in a single ymm load, which waits
    // for the stores (a failed store-to-load forwarding, measured at 15 ns
    // a call on AMD Zen 5).
    column[k] = columns[k];
    __asm__("" : "+r"(column[k]));
  }
  double *__restrict out = outputs;
  int i = 0;
  for (; i + lanes <= pointCount; i += lanes)
    _mm512_storeu_pd(out + i, bandRelaxAvx512(column, i));
  // A tail of four or more points takes one AVX2 group: masked loads and
  // stores of a partial zmm group measured twice as slow.
  if (pointCount - i < 4)
    return i;
  return i + avx2Tail(columns, i, pointCount, outputs);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#elif defined(__aarch64__)

namespace {
float64x2_t multiply(float64x2_t left, float64x2_t right) {
  float64x2_t product;
  __asm__("fmul %0.2d, %1.2d, %2.2d" : "=w"(product) : "w"(left), "w"(right));
  return product;
}
float64x2_t add(float64x2_t left, float64x2_t right) {
  float64x2_t sum;
  __asm__("fadd %0.2d, %1.2d, %2.2d" : "=w"(sum) : "w"(left), "w"(right));
  return sum;
}
} // namespace

int blockNeon(const double *const *columns, int pointCount, double *outputs) {
  constexpr int lanes = 2;
  if (plugin::anyOutputRunsJustAhead(columns, argCount, outputs, lanes))
    return 0;
  const float64x2_t zero = vdupq_n_f64(0), one = vdupq_n_f64(1);
  int i = 0;
  for (; i + lanes <= pointCount; i += lanes) {
    const float64x2_t x = vld1q_f64(columns[0] + i);
    const float64x2_t target = vld1q_f64(columns[1] + i);
    const float64x2_t prev = vld1q_f64(columns[2] + i);
    const float64x2_t halfWidth = vld1q_f64(columns[3] + i);
    const float64x2_t wTarget = vld1q_f64(columns[4] + i);
    const float64x2_t wBand = vld1q_f64(columns[5] + i);
    const float64x2_t d = vsubq_f64(x, prev);
    const float64x2_t ad = vabsq_f64(d);
    const uint64x2_t held = vcgeq_f64(halfWidth, ad);
    const float64x2_t edge =
        vdivq_f64(multiply(vbslq_f64(held, zero, halfWidth), vbslq_f64(held, zero, d)),
                  vbslq_f64(held, one, ad));
    const float64x2_t band = vbslq_f64(held, prev, vsubq_f64(vbslq_f64(held, zero, x), edge));
    const float64x2_t weight = vdivq_f64(wTarget, add(wBand, wTarget));
    vst1q_f64(outputs + i, vsubq_f64(band, multiply(weight, vsubq_f64(band, target))));
  }
  return i;
}

#endif

} // namespace band_relax
