// Block kernels of the ratio step, one per vector unit, each the scalar
// point() lane by lane: the same operations in the same order, so the same
// bits under any rounding mode, flush-to-zero or denormals-are-zero, and the
// same exception flags (and traps, when the host unmasks one).
//
// Almost every group of points a host sends is ordinary: every reference a
// normal finite number and every value finite.  Three integer comparisons
// on the bits tell (integer instructions raise no flag), and such a group
// takes the written formula and nothing else: a > 0 holds in every lane, so
// the quotient b / a, capped at 1, and the smoothstep, with no selects; it
// cannot give NaN, so nothing of the output check is needed.
//
// (Long blocks with every exception masked go without the screen in the
// AVX2 and AVX-512 kernels: see checkedBlock.)
//
// Any other group takes the general path.  A NaN or two infinite
// magnitudes is the only input whose value fails the output check, and a
// group holding one is left to the point loop before anything of it is
// computed, so no later point raises a flag that the point loop, stopping
// there, would not.  That screen too looks at the bits with integer
// instructions (a floating-point comparison would raise denormal-operand on
// x86 for points behind the failing one): first whether any argument of the
// group is a NaN or an infinity at all, and only then, point by point,
// whether one fails.
//
// In the groups that pass, a and b are numbers, each either > 0 or == 0
// (with denormals-are-zero a denormal compares as zero in both paths), and
// the scalar rule for a == 0 reduces to b > 0 ? 0 : 1.  Both rules are
// computed in every lane and selected, so per operation, for a lane with
// a > 0 (positive) and one with a == 0 (zero):
//   a, b = |reference|, |value|     bit operations, which raise nothing
//   a > 0                           point()'s, in every lane
//   q = b' / a'                     positive: point()'s b / a; zero: +0 / 1
//                                   (b / 0 would raise divide-by-zero or
//                                   invalid where point() does not divide)
//   s = 1 - min(1, q)               positive: point()'s; zero: 1 - min(1, +0)
//   (3 - (s + s)) * (s * s)         positive: point()'s; zero: s = 1, exact
//   b > 0                           zero: point()'s; positive: point() does
//                                   not compare there, but b is a number (no
//                                   invalid) and its denormal operand is
//                                   also one of point()'s b / a
// where b', a' are b, a in positive lanes and +0, 1 in zero ones.  Every
// extra operation has operands that are 0, 1, 2 or 3 and an exact result,
// so it raises no flag in any mode, and no trap.  point() itself raises no
// flag the written formula does not: it caps the quotient at 1 (minsd, whose
// only flags, invalid for a NaN and denormal-operand, the formula's 1 - q
// raises too), and where the cap applies the formula's 1 - q may be inexact
// where 1 - 1 is not.
#include "ratio_step.hpp"

#include <bit>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace ratio_step {

namespace {
constexpr int argCount = 2;
constexpr std::uint64_t magnitudeBits = 0x7fffffffffffffff;
constexpr std::uint64_t exponentBits = 0x7ff0000000000000;
// A magnitude's bits plus normalShift (modulo 2^64), as a signed integer,
// lie above unusualAbove exactly when it is zero, a denormal, an infinity
// or a NaN: the normal range [DBL_MIN, DBL_MAX] moves to the bottom of the
// signed range, zero and the denormals to just below the top, infinities
// and NaNs just above unusualAbove.  The same holds for the high 32 bits
// alone.  A magnitude above finiteMax is an infinity or a NaN.
constexpr std::uint64_t normalShift = 0x7ff0000000000000;
constexpr std::uint64_t unusualAbove = 0xffdfffffffffffff;
constexpr std::uint64_t finiteMax = 0x7fefffffffffffff;
constexpr std::uint64_t smallestNormalBits = 0x0010000000000000; // DBL_MIN

// Whether the group of `lanes` points at `first`, known to hold a NaN or an
// infinity, holds a point whose value is NaN.
bool groupMayFail(const double *reference, const double *value, int first, int lanes) {
  for (int i = first; i < first + lanes; ++i) {
    const std::uint64_t a = std::bit_cast<std::uint64_t>(reference[i]) & magnitudeBits;
    const std::uint64_t b = std::bit_cast<std::uint64_t>(value[i]) & magnitudeBits;
    if (a > exponentBits || b > exponentBits || (a == exponentBits && b == exponentBits))
      return true;
  }
  return false;
}
} // namespace

#if defined(__x86_64__)

namespace {

// The general path for the group of points at `first`: false, with nothing
// stored, when it holds a point that fails.
[[gnu::noinline]] bool generalGroupSse2(const double *reference, const double *value, int first,
                                        double *outputs) {
  constexpr int lanes = 2;
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(magnitudeBits));
  const __m128d zero = _mm_setzero_pd(), one = _mm_set1_pd(1), three = _mm_set1_pd(3);
  const __m128i exponent = _mm_set1_epi64x(exponentBits);
  const auto select = [](__m128d mask, __m128d ifSet, __m128d ifClear) {
    return _mm_or_pd(_mm_and_pd(mask, ifSet), _mm_andnot_pd(mask, ifClear));
  };
  const __m128d a = _mm_and_pd(_mm_loadu_pd(reference + first), magnitude);
  const __m128d b = _mm_and_pd(_mm_loadu_pd(value + first), magnitude);
  // Each 64-bit lane compares as two 32-bit halves; the low ones always
  // match, and the sign of the high one tells.
  const __m128i special =
      _mm_or_si128(_mm_cmpeq_epi32(_mm_and_si128(_mm_castpd_si128(a), exponent), exponent),
                   _mm_cmpeq_epi32(_mm_and_si128(_mm_castpd_si128(b), exponent), exponent));
  if (_mm_movemask_pd(_mm_castsi128_pd(special)) != 0 &&
      groupMayFail(reference, value, first, lanes))
    return false;
  const __m128d positive = _mm_cmpgt_pd(a, zero);
  const __m128d q = _mm_div_pd(_mm_and_pd(positive, b), select(positive, a, one));
  const __m128d s = _mm_sub_pd(one, _mm_min_pd(one, q));
  const __m128d step = _mm_mul_pd(_mm_sub_pd(three, _mm_add_pd(s, s)), _mm_mul_pd(s, s));
  const __m128d atZeroReference = _mm_andnot_pd(_mm_cmpgt_pd(b, zero), one);
  _mm_storeu_pd(outputs + first, select(positive, step, atZeroReference));
  return true;
}

__attribute__((target("avx2"), noinline)) bool
generalGroupAvx2(const double *reference, const double *value, int first, double *outputs) {
  constexpr int lanes = 4;
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(magnitudeBits));
  const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1), three = _mm256_set1_pd(3);
  const __m256i exponent = _mm256_set1_epi64x(exponentBits);
  const __m256d a = _mm256_and_pd(_mm256_loadu_pd(reference + first), magnitude);
  const __m256d b = _mm256_and_pd(_mm256_loadu_pd(value + first), magnitude);
  const __m256i special = _mm256_or_si256(
      _mm256_cmpeq_epi64(_mm256_and_si256(_mm256_castpd_si256(a), exponent), exponent),
      _mm256_cmpeq_epi64(_mm256_and_si256(_mm256_castpd_si256(b), exponent), exponent));
  if (_mm256_movemask_pd(_mm256_castsi256_pd(special)) != 0 &&
      groupMayFail(reference, value, first, lanes))
    return false;
  const __m256d positive = _mm256_cmp_pd(a, zero, _CMP_GT_OS);
  const __m256d q = _mm256_div_pd(_mm256_and_pd(positive, b), _mm256_blendv_pd(one, a, positive));
  const __m256d s = _mm256_sub_pd(one, _mm256_min_pd(one, q));
  const __m256d step =
      _mm256_mul_pd(_mm256_sub_pd(three, _mm256_add_pd(s, s)), _mm256_mul_pd(s, s));
  const __m256d atZeroReference = _mm256_andnot_pd(_mm256_cmp_pd(b, zero, _CMP_GT_OS), one);
  _mm256_storeu_pd(outputs + first, _mm256_blendv_pd(atZeroReference, step, positive));
  return true;
}

// All ones in the lanes whose magnitudes are not ordinary (see blockSse2).
__attribute__((target("avx2"), always_inline)) inline __m256i
oddLanesAvx2(__m256d a, __m256d b, __m256i shift, __m256i unusual, __m256i infinite) {
  return _mm256_or_si256(
      _mm256_cmpgt_epi64(_mm256_add_epi64(_mm256_castpd_si256(a), shift), unusual),
      _mm256_cmpgt_epi64(_mm256_castpd_si256(b), infinite));
}

// Whether a pair of groups is ordinary, from the top 16 bits of each
// magnitude (a clear sign, the exponent and four bits of the mantissa): the
// references' words in [0x0010, 0x7fef] (normal), the values' at most
// 0x7fef (finite).  Word by word, the unsigned maximum of all four and the
// minimum of the references; a saturating difference is nonzero exactly
// where a bound is crossed, and only the top word of each lane is tested.
// Fewer operations than two screens of oddLanesAvx2, on the vector units
// the formula needs.
__attribute__((target("avx2"), always_inline)) inline bool
ordinaryPairAvx2(__m256d a0, __m256d b0, __m256d a1, __m256d b1) {
  const __m256i lowestNormal = _mm256_set1_epi16(0x0010);
  const __m256i highestFinite = _mm256_set1_epi16(0x7fef);
  const __m256i topWords = _mm256_set1_epi64x(static_cast<long long>(0xffff000000000000));
  const __m256i references = _mm256_min_epu16(_mm256_castpd_si256(a0), _mm256_castpd_si256(a1));
  const __m256i all =
      _mm256_max_epu16(_mm256_max_epu16(_mm256_castpd_si256(a0), _mm256_castpd_si256(a1)),
                       _mm256_max_epu16(_mm256_castpd_si256(b0), _mm256_castpd_si256(b1)));
  const __m256i crossed = _mm256_or_si256(_mm256_subs_epu16(all, highestFinite),
                                          _mm256_subs_epu16(lowestNormal, references));
  return _mm256_testz_si256(crossed, topWords);
}

// The capped smoothstep of a quotient, as in point().
__attribute__((target("avx2"), always_inline)) inline __m256d stepOf(__m256d q, __m256d one,
                                                                     __m256d three) {
  const __m256d s = _mm256_sub_pd(one, _mm256_min_pd(one, q));
  return _mm256_mul_pd(_mm256_sub_pd(three, _mm256_add_pd(s, s)), _mm256_mul_pd(s, s));
}

// The written formula alone, for a group of ordinary points.
__attribute__((target("avx2"), always_inline)) inline __m256d
ordinaryStepAvx2(__m256d a, __m256d b, __m256d one, __m256d three) {
  return stepOf(_mm256_div_pd(b, a), one, three);
}

} // namespace

int blockSse2(const double *const *columns, int pointCount, double *outputs) {
  constexpr int lanes = 2;
  if (plugin::anyOutputRunsJustAhead(columns, argCount, outputs, lanes))
    return 0;
  const double *reference = columns[0];
  const double *value = columns[1];
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(magnitudeBits));
  const __m128d one = _mm_set1_pd(1), three = _mm_set1_pd(3);
  const __m128i shift = _mm_set1_epi64x(static_cast<long long>(normalShift));
  const __m128i unusual = _mm_set1_epi64x(static_cast<long long>(unusualAbove));
  const __m128i infinite = _mm_set1_epi64x(static_cast<long long>(finiteMax));
  // The ordinary groups in a loop of their own, the general path outside
  // it, so that the loop keeps its constants in registers.
  int i = 0;
  while (i + lanes <= pointCount) {
    for (; i + lanes <= pointCount; i += lanes) {
      const __m128d a = _mm_and_pd(_mm_loadu_pd(reference + i), magnitude);
      const __m128d b = _mm_and_pd(_mm_loadu_pd(value + i), magnitude);
      // SSE2 compares 32-bit integers only: the high halves of the lanes
      // decide, and movemask reads their sign bits.
      const __m128i odd =
          _mm_or_si128(_mm_cmpgt_epi32(_mm_add_epi32(_mm_castpd_si128(a), shift), unusual),
                       _mm_cmpgt_epi32(_mm_castpd_si128(b), infinite));
      if (_mm_movemask_pd(_mm_castsi128_pd(odd)) != 0)
        break;
      const __m128d s = _mm_sub_pd(one, _mm_min_pd(one, _mm_div_pd(b, a)));
      _mm_storeu_pd(outputs + i, _mm_mul_pd(_mm_sub_pd(three, _mm_add_pd(s, s)), _mm_mul_pd(s, s)));
    }
    if (i + lanes > pointCount || !generalGroupSse2(reference, value, i, outputs))
      break;
    i += lanes;
  }
  return i;
}

namespace {

// The AVX2 kernel with its screen in front of every pair of groups: any
// environment, any layout of the output.  In line, so that a short block
// costs what it did before the unscreened path existed.
__attribute__((target("avx2"), always_inline)) inline int
screenedAvx2(const double *const *columns, int pointCount, double *outputs) {
  constexpr int lanes = 4;
  // Pairs of groups are loaded before either is stored.
  if (plugin::anyOutputRunsJustAhead(columns, argCount, outputs, 2 * lanes))
    return 0;
  // The alias check passed: no store can change what a later group loads.
  const double *__restrict reference = columns[0];
  const double *__restrict value = columns[1];
  double *__restrict out = outputs;
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(magnitudeBits));
  const __m256d one = _mm256_set1_pd(1), three = _mm256_set1_pd(3);
  const __m256i shift = _mm256_set1_epi64x(static_cast<long long>(normalShift));
  // Hidden from the optimiser, which would compare with the next constant
  // instead, in two instructions.
  __m256i unusual = _mm256_set1_epi64x(static_cast<long long>(unusualAbove));
  __asm__("" : "+x"(unusual));
  const __m256i infinite = _mm256_set1_epi64x(static_cast<long long>(finiteMax));
  int i = 0;
  while (i + lanes <= pointCount) {
    // Two ordinary groups at a time, under one screen and one branch.
    for (; i + 2 * lanes <= pointCount; i += 2 * lanes) {
      const __m256d a0 = _mm256_and_pd(_mm256_loadu_pd(reference + i), magnitude);
      const __m256d b0 = _mm256_and_pd(_mm256_loadu_pd(value + i), magnitude);
      const __m256d a1 = _mm256_and_pd(_mm256_loadu_pd(reference + i + lanes), magnitude);
      const __m256d b1 = _mm256_and_pd(_mm256_loadu_pd(value + i + lanes), magnitude);
      if (!ordinaryPairAvx2(a0, b0, a1, b1))
        break;
      _mm256_storeu_pd(out + i, ordinaryStepAvx2(a0, b0, one, three));
      _mm256_storeu_pd(out + i + lanes, ordinaryStepAvx2(a1, b1, one, three));
    }
    if (i + lanes > pointCount)
      break;
    // One group: the last one, or the first of a pair that was not ordinary.
    const __m256d a = _mm256_and_pd(_mm256_loadu_pd(reference + i), magnitude);
    const __m256d b = _mm256_and_pd(_mm256_loadu_pd(value + i), magnitude);
    const __m256i group = oddLanesAvx2(a, b, shift, unusual, infinite);
    if (_mm256_testz_si256(group, group))
      _mm256_storeu_pd(out + i, ordinaryStepAvx2(a, b, one, three));
    else if (!generalGroupAvx2(reference, value, i, outputs))
      break;
    i += lanes;
  }
  return i;
}

// The AVX2 and AVX-512 kernels' fast path, for the usual case of long
// blocks with every exception masked and an output of its own, screens
// nothing before the divisions: the formula itself tells the lanes apart,
// and the rare chunk it cannot take is given back to the screened kernel
// with the status flags it found.
//
// Each lane divides B = -|value| by A = -|reference| (the sign bit set, a
// bit operation).  B / A is |value| / |reference| exactly as the point
// loop's b / a, in every rounding mode (the exact quotient is the same
// positive number) and with the same flags (they never depend on signs),
// and it is never negative except as a NaN: a NaN operand keeps its set
// sign, and 0 / 0 and inf / inf give the default NaN, which is negative.
// So the quotients' sign bits (vmovmskpd for ymm, which costs none of the
// pipes the formula needs; vptestmq for zmm) tell whether the groups under
// one test hold a NaN quotient; such groups are not stored.  Every other
// lane is the point loop's point:
//   a > 0 (or a denormal without denormals-are-zero): the point loop
//     divides too, and the rest is its cap and smoothstep on the same q;
//   a == 0 (or a denormal read as zero) and b > 0: q = +inf, capped at 1,
//     gives exactly 0, the point loop's value; inf / 0 raises nothing, as
//     the point loop's b > 0 does not, but a finite b / 0 raises
//     divide-by-zero (and perhaps denormal-operand) where the point loop
//     divides nothing;
//   a == 0 and b == 0: 0 / 0 is a NaN, and so is any NaN argument and two
//     infinite magnitudes: the pair is not stored.
// So a chunk that stored every pair raised the point loop's flags and,
// only where it met a zero reference, divide-by-zero.  Divide-by-zero is
// never set when this path starts (else it takes the screened kernel), so
// the flag itself tells, once per chunk.  A chunk with a NaN quotient or a
// division by zero restores the status word read at the chunk's start (the
// flags of the points before it, which the point loop raises too) and the
// screened kernel takes the points from the chunk's start on: it rereads
// inputs that no store can have changed (the output overlaps no column) and
// stores the same values again.  With an exception unmasked the trap itself
// would be the extra effect, so every such call takes the screened kernel.
constexpr unsigned exceptionMasks = 0x1f80;   // MXCSR bits 7-12: every exception masked
constexpr unsigned divideByZeroFlag = 0x0004; // MXCSR bit 2
// Shorter blocks keep the screened kernel: the status read at the end waits
// for the divisions in flight, about 9 ns on AMD Zen 5 (16 points took 19
// instead of 10 ns), and the unscreened loop saves about 0.1 ns per group.
constexpr int checkedFrom = 512;

// Volatile, with a memory clobber: no store (and so no computation behind
// one) moves across.
inline unsigned readStatus() {
  unsigned status = 0;
  __asm__ volatile("stmxcsr %0" : "=m"(status) : : "memory");
  return status;
}

inline void restoreStatus(unsigned status) {
  __asm__ volatile("ldmxcsr %0" : : "m"(status) : "memory");
}

// Whether the output shares any element with a column (at any offset).
inline bool overlapsAnyColumn(const double *const *columns, int pointCount, const double *outputs) {
  const std::uintptr_t bytes = static_cast<std::uintptr_t>(pointCount) * sizeof(double);
  const std::uintptr_t output = reinterpret_cast<std::uintptr_t>(outputs);
  bool overlaps = false;
  for (int k = 0; k < argCount; ++k) {
    const std::uintptr_t column = reinterpret_cast<std::uintptr_t>(columns[k]);
    overlaps |= (output - column < bytes) | (column - output < bytes);
  }
  return overlaps;
}

// -|value| / -|reference| for the group at `at`.
__attribute__((target("avx2"), always_inline)) inline __m256d
negatedQuotient(const double *reference, const double *value, int at, __m256d sign) {
  return _mm256_div_pd(_mm256_or_pd(_mm256_loadu_pd(value + at), sign),
                       _mm256_or_pd(_mm256_loadu_pd(reference + at), sign));
}

// One chunk [start, end) of a long block without the screen: the end of
// the groups it stored, or -1 where the groups under one test held a NaN
// quotient (those not stored).  Its points behind the last whole group are
// left over.
using UnscreenedChunk = int (*)(const double *reference, const double *value, double *outputs,
                                int start, int end);

// A long block chunk by chunk, one status read after each; a chunk that
// met a NaN or a zero reference restores the status word read at its start
// and `screened` takes the points from its start on.  Out of line kernels
// both, so that this loop serves every vector width.
template <UnscreenedChunk chunk, plugin::BlockKernel screened>
__attribute__((target("avx2"))) int checkedBlock(const double *const *columns, int pointCount,
                                                 double *outputs, unsigned status) {
  int start = 0;
  for (;;) {
    const int end =
        pointCount - start > longBlockChunkPoints ? start + longBlockChunkPoints : pointCount;
    const int stored = chunk(columns[0], columns[1], outputs, start, end);
    if (stored < 0)
      break;
    const unsigned after = readStatus();
    if ((after & divideByZeroFlag) != 0)
      break;
    if (end == pointCount)
      return stored;
    start = end;
    status = after;
  }
  restoreStatus(status);
  const double *const rest[argCount] = {columns[0] + start, columns[1] + start};
  return start + screened(rest, pointCount - start, outputs + start);
}

// A long block: the unscreened path where it applies.
template <UnscreenedChunk chunk, plugin::BlockKernel screened>
__attribute__((target("avx2"), noinline)) int longBlock(const double *const *columns,
                                                        int pointCount, double *outputs) {
  const unsigned status = readStatus();
  if ((status & (exceptionMasks | divideByZeroFlag)) == exceptionMasks &&
      !overlapsAnyColumn(columns, pointCount, outputs))
    return checkedBlock<chunk, screened>(columns, pointCount, outputs, status);
  return screened(columns, pointCount, outputs);
}

__attribute__((target("avx2"), noinline)) int
unscreenedChunkAvx2(const double *__restrict reference, const double *__restrict value,
                    double *__restrict out, int start, int end) {
  constexpr int lanes = 4;
  const __m256d sign = _mm256_set1_pd(-0.0), one = _mm256_set1_pd(1), three = _mm256_set1_pd(3);
  int i = start;
  for (; i + 2 * lanes <= end; i += 2 * lanes) {
    const __m256d q0 = negatedQuotient(reference, value, i, sign);
    const __m256d q1 = negatedQuotient(reference, value, i + lanes, sign);
    if ((_mm256_movemask_pd(q0) | _mm256_movemask_pd(q1)) != 0)
      return -1;
    _mm256_storeu_pd(out + i, stepOf(q0, one, three));
    _mm256_storeu_pd(out + i + lanes, stepOf(q1, one, three));
  }
  if (i + lanes <= end) { // only in the last chunk: the others hold whole pairs
    const __m256d q = negatedQuotient(reference, value, i, sign);
    if (_mm256_movemask_pd(q) != 0)
      return -1;
    _mm256_storeu_pd(out + i, stepOf(q, one, three));
    i += lanes;
  }
  return i;
}

__attribute__((target("avx2"), noinline)) int
screenedAvx2OutOfLine(const double *const *columns, int pointCount, double *outputs) {
  return screenedAvx2(columns, pointCount, outputs);
}

} // namespace

__attribute__((target("avx2"))) int blockAvx2(const double *const *columns, int pointCount,
                                              double *outputs) {
  if (pointCount >= checkedFrom)
    return longBlock<unscreenedChunkAvx2, screenedAvx2OutOfLine>(columns, pointCount, outputs);
  return screenedAvx2(columns, pointCount, outputs);
}

// GCC 12 builds the don't-care operand of some AVX-512 intrinsics from a
// variable initialised with itself, and then warns that it may be used
// uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace {

// The AVX-512 kernel's general path is the formula itself, lane by lane
// under opmasks: the division runs in the lanes with a > 0 alone (a masked
// lane raises nothing), a lane with a == 0 takes q = 1 where b > 0 and
// q = 0 where b == 0, which the smoothstep turns into exactly 0 and 1, and
// lanes outside the group's mask compare and divide nothing, so the same
// code takes the lanes before a failing point.  Per
// lane, point()'s a > 0, and for a zero reference its b > 0, are the only
// comparisons; every other operation is point()'s or has operands 0, 1, 2
// or 3 and an exact result.
//
// The hot loop keeps the ordinary groups to the bare formula with one
// integer question (no magnitude a NaN or an infinity, no reference zero or
// denormal): the masks cost more there than the screen.  Any other group
// takes the masked path, which first finds the lanes before its first
// failing point (a NaN, or two infinities, would go on to raise flags for
// the points behind it).
// The points from `first` on, by the AVX2 kernel; out of line, so that the
// AVX-512 kernel keeps no array on its stack (whose frame GCC would align
// for zmm).
[[gnu::noinline]] int avx2Tail(const double *const *columns, int first, int pointCount,
                               double *outputs) {
  const double *const rest[argCount] = {columns[0] + first, columns[1] + first};
  return blockAvx2(rest, pointCount - first, outputs + first);
}

// The capped smoothstep of a quotient, as in point(), eight lanes wide.
__attribute__((target("avx512f"), always_inline)) inline __m512d stepOf(__m512d q, __m512d one,
                                                                        __m512d three) {
  const __m512d s = _mm512_sub_pd(one, _mm512_min_pd(one, q));
  return _mm512_mul_pd(_mm512_sub_pd(three, _mm512_add_pd(s, s)), _mm512_mul_pd(s, s));
}

struct Avx512Constants {
  __m512i magnitude, exponent, smallestNormal;
  __m512d zero, one, three;
};

__attribute__((target("avx512f"), always_inline)) inline __m512d
stepAvx512(const Avx512Constants &c, __m512d a, __m512d b, __mmask8 lanes) {
  const __mmask8 positive = _mm512_mask_cmp_pd_mask(lanes, a, c.zero, _CMP_GT_OS);
  const __mmask8 zeroReferenceHit =
      _mm512_mask_cmp_pd_mask(static_cast<__mmask8>(lanes & ~positive), b, c.zero, _CMP_GT_OS);
  const __m512d q =
      _mm512_mask_mov_pd(_mm512_maskz_div_pd(positive, b, a), zeroReferenceHit, c.one);
  return stepOf(q, c.one, c.three);
}

__attribute__((target("avx512f"), always_inline)) inline __m512d
magnitudes(const Avx512Constants &c, __m512d x) {
  return _mm512_castsi512_pd(_mm512_and_si512(_mm512_castpd_si512(x), c.magnitude));
}

// The lanes of `lanes` before the group's first failing point: all of them
// where none fails.
__attribute__((target("avx512f"))) __mmask8 lanesBeforeFailure(const Avx512Constants &c, __m512d a,
                                                               __m512d b, __mmask8 lanes) {
  const __m512i ai = _mm512_castpd_si512(a), bi = _mm512_castpd_si512(b);
  const __mmask8 failing = static_cast<__mmask8>(
      lanes &
      (_mm512_cmpgt_epu64_mask(ai, c.exponent) | _mm512_cmpgt_epu64_mask(bi, c.exponent) |
       (_mm512_cmpeq_epu64_mask(ai, c.exponent) & _mm512_cmpeq_epu64_mask(bi, c.exponent))));
  if (failing == 0)
    return lanes;
  return static_cast<__mmask8>((failing & (0U - failing)) - 1U);
}

} // namespace

namespace {

// The AVX-512 kernel with its screen in front of every group; a block long
// enough for `longPath`, where one is given, goes there instead.  Tested
// here, behind the short blocks and before the frame: with the length
// tested first, GCC set the frame up before either test (four points 0.9
// ns slower on AMD Zen 5), and with this kernel out of line 16 points
// measured 0.4 ns slower.
__attribute__((target("avx512f"), always_inline)) inline int
screenedAvx512(const double *const *columns, int pointCount, double *outputs,
               plugin::BlockKernel longPath = nullptr) {
  constexpr int lanes = 8;
  // Short blocks take the AVX2 kernel from the start: the way into this
  // one measured 15-20 ns a call more on AMD Zen 5 at four points.
  if (pointCount < lanes)
    return blockAvx2(columns, pointCount, outputs);
  if (longPath != nullptr && pointCount >= checkedFrom)
    return longPath(columns, pointCount, outputs);
  if (plugin::anyOutputRunsJustAhead(columns, argCount, outputs, lanes))
    return 0;
  // The alias check passed: no store can change what a later group loads.
  const double *__restrict reference = columns[0];
  const double *__restrict value = columns[1];
  double *__restrict out = outputs;
  const Avx512Constants c{_mm512_set1_epi64(static_cast<long long>(magnitudeBits)),
                          _mm512_set1_epi64(static_cast<long long>(exponentBits)),
                          _mm512_set1_epi64(static_cast<long long>(smallestNormalBits)),
                          _mm512_setzero_pd(),
                          _mm512_set1_pd(1),
                          _mm512_set1_pd(3)};
  constexpr __mmask8 wholeGroup = 0xff;
  int i = 0;
  for (; i + lanes <= pointCount; i += lanes) {
    const __m512d a = magnitudes(c, _mm512_loadu_pd(reference + i));
    const __m512d b = magnitudes(c, _mm512_loadu_pd(value + i));
    const __m512i larger = _mm512_max_epu64(_mm512_castpd_si512(a), _mm512_castpd_si512(b));
    if ((_mm512_cmpge_epu64_mask(larger, c.exponent) |
         _mm512_cmplt_epu64_mask(_mm512_castpd_si512(a), c.smallestNormal)) != 0) {
      const __mmask8 before = lanesBeforeFailure(c, a, b, wholeGroup);
      _mm512_mask_storeu_pd(out + i, before, stepAvx512(c, a, b, before));
      if (before != wholeGroup)
        return i + __builtin_popcount(before);
      continue;
    }
    _mm512_storeu_pd(out + i, stepOf(_mm512_div_pd(b, a), c.one, c.three));
  }
  // A tail of four or more points takes one AVX2 group: masked loads and
  // stores of a partial zmm group measured twice as slow.
  if (pointCount - i < 4)
    return i;
  return i + avx2Tail(columns, i, pointCount, outputs);
}

__attribute__((target("avx512f"), noinline)) int
screenedAvx512OutOfLine(const double *const *columns, int pointCount, double *outputs) {
  return screenedAvx512(columns, pointCount, outputs);
}

// -|value| / -|reference| for the group at `at`, eight lanes wide (the
// sign set with vporq: vorpd of zmm is AVX-512DQ).
__attribute__((target("avx512f"), always_inline)) inline __m512d
negatedQuotient(const double *reference, const double *value, int at, __m512i sign) {
  return _mm512_div_pd(
      _mm512_castsi512_pd(_mm512_or_si512(_mm512_loadu_si512(value + at), sign)),
      _mm512_castsi512_pd(_mm512_or_si512(_mm512_loadu_si512(reference + at), sign)));
}

// The lanes with their sign bit set (vptestmq, of AVX-512F alone, which is
// all the dispatch guarantees).
__attribute__((target("avx512f"), always_inline)) inline __mmask8 negativeLanes(__m512i x,
                                                                                __m512i signBit) {
  return _mm512_test_epi64_mask(x, signBit);
}

// As unscreenedChunkAvx2, eight lanes wide; a last chunk's tail of four or
// more points takes one AVX2 group.
__attribute__((target("avx512f"), noinline)) int
unscreenedChunkAvx512(const double *__restrict reference, const double *__restrict value,
                      double *__restrict out, int start, int end) {
  constexpr int lanes = 8;
  const __m512d one = _mm512_set1_pd(1), three = _mm512_set1_pd(3);
  constexpr std::uint64_t signBits = ~magnitudeBits;
  const __m512i signBit = _mm512_set1_epi64(static_cast<long long>(signBits));
  int i = start;
  // Four groups under one test: their sign bits gathered by bitwise ors
  // (vpternlogq), one vptestmq and one branch per 32 points (one test per
  // pair measured 5-8 % slower in L2 on AMD Zen 5).
  for (; i + 4 * lanes <= end; i += 4 * lanes) {
    const __m512d q0 = negatedQuotient(reference, value, i, signBit);
    const __m512d q1 = negatedQuotient(reference, value, i + lanes, signBit);
    const __m512d q2 = negatedQuotient(reference, value, i + 2 * lanes, signBit);
    const __m512d q3 = negatedQuotient(reference, value, i + 3 * lanes, signBit);
    const __m512i any =
        _mm512_or_si512(_mm512_ternarylogic_epi64(_mm512_castpd_si512(q0), _mm512_castpd_si512(q1),
                                                  _mm512_castpd_si512(q2), 0xfe),
                        _mm512_castpd_si512(q3));
    if (negativeLanes(any, signBit) != 0)
      return -1;
    _mm512_storeu_pd(out + i, stepOf(q0, one, three));
    _mm512_storeu_pd(out + i + lanes, stepOf(q1, one, three));
    _mm512_storeu_pd(out + (i + 2 * lanes), stepOf(q2, one, three));
    _mm512_storeu_pd(out + (i + 3 * lanes), stepOf(q3, one, three));
  }
  for (; i + lanes <= end; i += lanes) { // only in the last chunk, as below
    const __m512d q = negatedQuotient(reference, value, i, signBit);
    if (negativeLanes(_mm512_castpd_si512(q), signBit) != 0)
      return -1;
    _mm512_storeu_pd(out + i, stepOf(q, one, three));
  }
  if (i + lanes / 2 <= end) {
    const __m256d q = negatedQuotient(reference, value, i, _mm256_set1_pd(-0.0));
    if (_mm256_movemask_pd(q) != 0)
      return -1;
    _mm256_storeu_pd(out + i, stepOf(q, _mm256_set1_pd(1), _mm256_set1_pd(3)));
    i += lanes / 2;
  }
  return i;
}

} // namespace

__attribute__((target("avx512f"))) int blockAvx512(const double *const *columns, int pointCount,
                                                   double *outputs) {
  return screenedAvx512(columns, pointCount, outputs,
                        longBlock<unscreenedChunkAvx512, screenedAvx512OutOfLine>);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#elif defined(__aarch64__)

namespace {

[[gnu::noinline]] bool generalGroupNeon(const double *reference, const double *value, int first,
                                        double *outputs) {
  constexpr int lanes = 2;
  const float64x2_t zero = vdupq_n_f64(0), one = vdupq_n_f64(1), three = vdupq_n_f64(3);
  const uint64x2_t exponent = vdupq_n_u64(exponentBits);
  const float64x2_t a = vabsq_f64(vld1q_f64(reference + first));
  const float64x2_t b = vabsq_f64(vld1q_f64(value + first));
  const uint64x2_t special =
      vorrq_u64(vceqq_u64(vandq_u64(vreinterpretq_u64_f64(a), exponent), exponent),
                vceqq_u64(vandq_u64(vreinterpretq_u64_f64(b), exponent), exponent));
  if (vmaxvq_u32(vreinterpretq_u32_u64(special)) != 0 &&
      groupMayFail(reference, value, first, lanes))
    return false;
  const uint64x2_t positive = vcgtq_f64(a, zero);
  const float64x2_t q = vdivq_f64(vbslq_f64(positive, b, zero), vbslq_f64(positive, a, one));
  const float64x2_t s = vsubq_f64(one, vbslq_f64(vcgtq_f64(q, one), one, q));
  const float64x2_t step = vmulq_f64(vsubq_f64(three, vaddq_f64(s, s)), vmulq_f64(s, s));
  const float64x2_t atZeroReference = vbslq_f64(vcgtq_f64(b, zero), zero, one);
  vst1q_f64(outputs + first, vbslq_f64(positive, step, atZeroReference));
  return true;
}

} // namespace

int blockNeon(const double *const *columns, int pointCount, double *outputs) {
  constexpr int lanes = 2;
  if (plugin::anyOutputRunsJustAhead(columns, argCount, outputs, lanes))
    return 0;
  const double *reference = columns[0];
  const double *value = columns[1];
  const float64x2_t one = vdupq_n_f64(1), three = vdupq_n_f64(3);
  const uint64x2_t shift = vdupq_n_u64(normalShift);
  const int64x2_t unusual = vdupq_n_s64(static_cast<std::int64_t>(unusualAbove));
  const uint64x2_t infinite = vdupq_n_u64(finiteMax);
  int i = 0;
  while (i + lanes <= pointCount) {
    for (; i + lanes <= pointCount; i += lanes) {
      const float64x2_t a = vabsq_f64(vld1q_f64(reference + i));
      const float64x2_t b = vabsq_f64(vld1q_f64(value + i));
      const uint64x2_t odd = vorrq_u64(
          vcgtq_s64(vreinterpretq_s64_u64(vaddq_u64(vreinterpretq_u64_f64(a), shift)), unusual),
          vcgtq_u64(vreinterpretq_u64_f64(b), infinite));
      if (vmaxvq_u32(vreinterpretq_u32_u64(odd)) != 0)
        break;
      const float64x2_t q = vdivq_f64(b, a);
      const float64x2_t s = vsubq_f64(one, vbslq_f64(vcgtq_f64(q, one), one, q));
      vst1q_f64(outputs + i, vmulq_f64(vsubq_f64(three, vaddq_f64(s, s)), vmulq_f64(s, s)));
    }
    if (i + lanes > pointCount || !generalGroupNeon(reference, value, i, outputs))
      break;
    i += lanes;
  }
  return i;
}

#endif

} // namespace ratio_step
