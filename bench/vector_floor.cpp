// The vector floor of ratio step and band relax, for the benchmark's
// "floor_<unit>" columns: a loop that loads the arguments a group of points
// needs, performs only the divisions the formula needs (one per point for
// ratio step, two for band relax) at the width of one vector unit, and
// stores the group.  The divider is the bottleneck of both functions, so no
// kernel of that width can be faster than this; the scalar "floor" column
// divides point by point and so is no floor for a vector kernel.  Band
// relax's floor also adds its other loaded arguments in, so that every
// column is read, as the function has to.
#include "baselines.hpp"
#include "vector_dispatch.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace baseline {

namespace {

// The points behind the last whole group, one by one.
void ratioStepTail(int first, const double *reference, const double *value, int pointCount,
                   double *outputs) {
  for (int i = first; i < pointCount; ++i)
    outputs[i] = value[i] / reference[i];
}

void bandRelaxTail(int first, const double *const *in, int pointCount, double *outputs) {
  for (int i = first; i < pointCount; ++i)
    outputs[i] = in[3][i] / (in[0][i] - in[2][i]) + in[4][i] / (in[5][i] + in[4][i]) + in[1][i];
}

#if defined(__x86_64__)

int ratioStepSse2(const char *, int, const double *const *inputs, void *, int pointCount,
                  double *outputs) {
  const double *reference = inputs[0];
  const double *value = inputs[1];
  int i = 0;
  for (; i + 2 <= pointCount; i += 2)
    _mm_storeu_pd(outputs + i, _mm_div_pd(_mm_loadu_pd(value + i), _mm_loadu_pd(reference + i)));
  ratioStepTail(i, reference, value, pointCount, outputs);
  return 1;
}

__attribute__((target("avx2"))) int ratioStepAvx2(const char *, int, const double *const *inputs,
                                                  void *, int pointCount, double *outputs) {
  const double *reference = inputs[0];
  const double *value = inputs[1];
  int i = 0;
  for (; i + 4 <= pointCount; i += 4)
    _mm256_storeu_pd(outputs + i,
                     _mm256_div_pd(_mm256_loadu_pd(value + i), _mm256_loadu_pd(reference + i)));
  ratioStepTail(i, reference, value, pointCount, outputs);
  return 1;
}

__attribute__((target("avx512f"))) int ratioStepAvx512(const char *, int,
                                                       const double *const *inputs, void *,
                                                       int pointCount, double *outputs) {
  const double *reference = inputs[0];
  const double *value = inputs[1];
  int i = 0;
  for (; i + 8 <= pointCount; i += 8)
    _mm512_storeu_pd(outputs + i,
                     _mm512_div_pd(_mm512_loadu_pd(value + i), _mm512_loadu_pd(reference + i)));
  ratioStepTail(i, reference, value, pointCount, outputs);
  return 1;
}

int bandRelaxSse2(const char *, int, const double *const *in, void *, int pointCount,
                  double *outputs) {
  int i = 0;
  for (; i + 2 <= pointCount; i += 2) {
    const __m128d edge = _mm_div_pd(_mm_loadu_pd(in[3] + i),
                                    _mm_sub_pd(_mm_loadu_pd(in[0] + i), _mm_loadu_pd(in[2] + i)));
    const __m128d wTarget = _mm_loadu_pd(in[4] + i);
    const __m128d weight = _mm_div_pd(wTarget, _mm_add_pd(_mm_loadu_pd(in[5] + i), wTarget));
    _mm_storeu_pd(outputs + i, _mm_add_pd(_mm_add_pd(edge, weight), _mm_loadu_pd(in[1] + i)));
  }
  bandRelaxTail(i, in, pointCount, outputs);
  return 1;
}

__attribute__((target("avx2"))) int bandRelaxAvx2(const char *, int, const double *const *in,
                                                  void *, int pointCount, double *outputs) {
  int i = 0;
  for (; i + 4 <= pointCount; i += 4) {
    const __m256d edge =
        _mm256_div_pd(_mm256_loadu_pd(in[3] + i),
                      _mm256_sub_pd(_mm256_loadu_pd(in[0] + i), _mm256_loadu_pd(in[2] + i)));
    const __m256d wTarget = _mm256_loadu_pd(in[4] + i);
    const __m256d weight =
        _mm256_div_pd(wTarget, _mm256_add_pd(_mm256_loadu_pd(in[5] + i), wTarget));
    _mm256_storeu_pd(outputs + i,
                     _mm256_add_pd(_mm256_add_pd(edge, weight), _mm256_loadu_pd(in[1] + i)));
  }
  bandRelaxTail(i, in, pointCount, outputs);
  return 1;
}

__attribute__((target("avx512f"))) int bandRelaxAvx512(const char *, int, const double *const *in,
                                                       void *, int pointCount, double *outputs) {
  int i = 0;
  for (; i + 8 <= pointCount; i += 8) {
    const __m512d edge =
        _mm512_div_pd(_mm512_loadu_pd(in[3] + i),
                      _mm512_sub_pd(_mm512_loadu_pd(in[0] + i), _mm512_loadu_pd(in[2] + i)));
    const __m512d wTarget = _mm512_loadu_pd(in[4] + i);
    const __m512d weight =
        _mm512_div_pd(wTarget, _mm512_add_pd(_mm512_loadu_pd(in[5] + i), wTarget));
    _mm512_storeu_pd(outputs + i,
                     _mm512_add_pd(_mm512_add_pd(edge, weight), _mm512_loadu_pd(in[1] + i)));
  }
  bandRelaxTail(i, in, pointCount, outputs);
  return 1;
}

#elif defined(__aarch64__)

int ratioStepNeon(const char *, int, const double *const *inputs, void *, int pointCount,
                  double *outputs) {
  const double *reference = inputs[0];
  const double *value = inputs[1];
  int i = 0;
  for (; i + 2 <= pointCount; i += 2)
    vst1q_f64(outputs + i, vdivq_f64(vld1q_f64(value + i), vld1q_f64(reference + i)));
  ratioStepTail(i, reference, value, pointCount, outputs);
  return 1;
}

int bandRelaxNeon(const char *, int, const double *const *in, void *, int pointCount,
                  double *outputs) {
  int i = 0;
  for (; i + 2 <= pointCount; i += 2) {
    const float64x2_t edge =
        vdivq_f64(vld1q_f64(in[3] + i), vsubq_f64(vld1q_f64(in[0] + i), vld1q_f64(in[2] + i)));
    const float64x2_t wTarget = vld1q_f64(in[4] + i);
    const float64x2_t weight = vdivq_f64(wTarget, vaddq_f64(vld1q_f64(in[5] + i), wTarget));
    vst1q_f64(outputs + i, vaddq_f64(vaddq_f64(edge, weight), vld1q_f64(in[1] + i)));
  }
  bandRelaxTail(i, in, pointCount, outputs);
  return 1;
}

#endif

} // namespace

// Narrowest first; the last one is this CPU's vector floor.
std::vector<Path> ratioStepVectorFloors() {
#if defined(__x86_64__)
  std::vector<Path> floors = {{"floor_sse2", ratioStepSse2}};
  if (plugin::cpuSupports(plugin::VectorUnit::avx2))
    floors.push_back({"floor_avx2", ratioStepAvx2});
  if (plugin::cpuSupports(plugin::VectorUnit::avx512))
    floors.push_back({"floor_avx512", ratioStepAvx512});
  return floors;
#elif defined(__aarch64__)
  return {{"floor_neon", ratioStepNeon}};
#else
  return {};
#endif
}

std::vector<Path> bandRelaxVectorFloors() {
#if defined(__x86_64__)
  std::vector<Path> floors = {{"floor_sse2", bandRelaxSse2}};
  if (plugin::cpuSupports(plugin::VectorUnit::avx2))
    floors.push_back({"floor_avx2", bandRelaxAvx2});
  if (plugin::cpuSupports(plugin::VectorUnit::avx512))
    floors.push_back({"floor_avx512", bandRelaxAvx512});
  return floors;
#elif defined(__aarch64__)
  return {{"floor_neon", bandRelaxNeon}};
#else
  return {};
#endif
}

} // namespace baseline
