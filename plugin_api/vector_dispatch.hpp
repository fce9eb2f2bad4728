// Choosing a plug-in's vector block kernel once, from what the CPU offers.
//
// A function that has vector kernels lists them in a VectorKernels table
// and hands blocks to dispatchBlock<table>.  The first block picks the best
// kernel the CPU and the operating system support (cpuid and xgetbv on
// x86-64, Advanced SIMD, which every 64-bit ARM CPU has, on aarch64); the
// choice is kept in one atomic word, so nothing runs at load time,
// concurrent first calls agree, and later blocks go straight to it.
#pragma once

#include <atomic>
#include <cstdint>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace plugin {

// Computes the leading points of a block with vector instructions and
// returns how many it stored.  It stops before any group of points that
// might fail a check (and before a short tail): the frame's point loop
// carries on from there, so every check, message and early stop stays in
// the frame.
using BlockKernel = int (*)(const double *const *columns, int pointCount, double *outputs);

enum class VectorUnit { none, sse2, avx2, avx512, neon };

struct VectorKernels {
  BlockKernel sse2 = nullptr;
  BlockKernel avx2 = nullptr;
  BlockKernel avx512 = nullptr;
  BlockKernel neon = nullptr;

  [[nodiscard]] BlockKernel operator[](VectorUnit unit) const {
    switch (unit) {
    case VectorUnit::sse2:
      return sse2;
    case VectorUnit::avx2:
      return avx2;
    case VectorUnit::avx512:
      return avx512;
    case VectorUnit::neon:
      return neon;
    case VectorUnit::none:
      break;
    }
    return nullptr;
  }
};

#if defined(__x86_64__)
// XCR0, the register in which the operating system says which register
// states it saves on a context switch; readable once cpuid reports OSXSAVE.
inline bool osSavesStates(unsigned xcr0Bits) {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
    return false;
  constexpr unsigned osxsave = 1U << 27, avx = 1U << 28;
  if ((ecx & (osxsave | avx)) != (osxsave | avx))
    return false;
  unsigned xcr0Low = 0, xcr0High = 0;
  __asm__("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
  return (xcr0Low & xcr0Bits) == xcr0Bits;
}

// The feature bits of cpuid leaf 7 (in ebx), 0 where the leaf is missing.
inline unsigned extendedFeatures() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx))
    return 0;
  return ebx;
}

// AVX2 needs the instructions (cpuid leaf 7) and an operating system that
// saves the upper halves of the ymm registers (XCR0 bits 1 and 2).
inline bool cpuHasAvx2() {
  constexpr unsigned sseAndYmmState = 0x6U, avx2 = 1U << 5;
  return osSavesStates(sseAndYmmState) && (extendedFeatures() & avx2) != 0;
}

// The AVX-512 kernels use AVX512F, and AVX2 for short blocks and tails;
// the operating system must save the opmask registers, the upper halves of
// zmm0-15 and all of zmm16-31 too (XCR0 bits 5, 6 and 7).
inline bool cpuHasAvx512() {
  constexpr unsigned sseYmmOpmaskAndZmmState = 0xe6U, avx2 = 1U << 5, avx512f = 1U << 16;
  return osSavesStates(sseYmmOpmaskAndZmmState) &&
         (extendedFeatures() & (avx2 | avx512f)) == (avx2 | avx512f);
}
#endif

// Whether this CPU can run kernels for `unit`.
inline bool cpuSupports(VectorUnit unit) {
  switch (unit) {
#if defined(__x86_64__)
  case VectorUnit::sse2:
    return true;
  case VectorUnit::avx2:
    return cpuHasAvx2();
  case VectorUnit::avx512:
    return cpuHasAvx512();
#elif defined(__aarch64__)
  case VectorUnit::neon:
    return true;
#endif
  default:
    return unit == VectorUnit::none;
  }
}

inline int noVectorKernel(const double *const *, int, double *) { return 0; }

// The widest kernel of the table that this CPU can run.  Both functions
// are bound by the divider; AMD's Zen 5 divides eight doubles in a zmm in
// the time of four in a ymm, and Intel's cores that have AVX-512 are no
// slower per double with it.
// A test build may define PLUGIN_WIDEST_UNIT_AVX2, so that its plug-ins
// run the AVX2 kernels, as on a CPU without AVX-512, where the CPU has it.
inline BlockKernel bestKernel(const VectorKernels &kernels) {
  for (const VectorUnit unit :
       {VectorUnit::avx512, VectorUnit::avx2, VectorUnit::sse2, VectorUnit::neon}) {
#if defined(PLUGIN_WIDEST_UNIT_AVX2)
    if (unit == VectorUnit::avx512)
      continue;
#endif
    if (kernels[unit] && cpuSupports(unit))
      return kernels[unit];
  }
  return noVectorKernel;
}

template <const VectorKernels &kernels>
int resolveBlockKernel(const double *const *columns, int pointCount, double *outputs);

// The kernel every block of this table goes to: first the resolver below,
// then the kernel it picked, so that a call costs one load and one indirect
// call and nothing is decided again.  Every thread that resolves stores the
// same kernel, so relaxed order suffices.
template <const VectorKernels &kernels>
inline constinit std::atomic<BlockKernel> chosenKernel{resolveBlockKernel<kernels>};

template <const VectorKernels &kernels>
int resolveBlockKernel(const double *const *columns, int pointCount, double *outputs) {
  const BlockKernel kernel = bestKernel(kernels);
  chosenKernel<kernels>.store(kernel, std::memory_order_relaxed);
  return kernel(columns, pointCount, outputs);
}

template <const VectorKernels &kernels>
int dispatchBlock(const double *const *columns, int pointCount, double *outputs) {
  return chosenKernel<kernels>.load(std::memory_order_relaxed)(columns, pointCount, outputs);
}

// Whether `output` starts less than `lanes` elements after any of the
// `columnCount` inputs (at any byte offset).  A kernel loads a group of
// points before it stores it, so there a store would overwrite inputs of
// the same group that the point loop reads only after writing them; any
// other overlap is safe.  One unsigned comparison per column (output - 1 -
// input below lanes * 8 - 1 is 0 < output - input < lanes * 8), combined
// without branches, so the check costs the same few instructions and one
// branch for any number of columns.
inline bool anyOutputRunsJustAhead(const double *const *columns, int columnCount,
                                   const double *output, int lanes) {
  const std::uintptr_t justBefore = reinterpret_cast<std::uintptr_t>(output) - 1;
  const std::uintptr_t reach = static_cast<std::uintptr_t>(lanes) * sizeof(double) - 1;
  bool ahead = false;
  for (int k = 0; k < columnCount; ++k)
    ahead |= justBefore - reinterpret_cast<std::uintptr_t>(columns[k]) < reach;
  return ahead;
}

} // namespace plugin
