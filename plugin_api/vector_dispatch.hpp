// Choosing a plug-in's vector block kernel once, from what the CPU offers.
//
// A function that has vector kernels lists them in a VectorKernels table
// and hands blocks to dispatchBlock<table>.  The first block picks the best
// kernel the CPU and the operating system support (cpuid and xgetbv on
// x86-64, Advanced SIMD, which every 64-bit ARM CPU has, on aarch64); the
// choice is kept in one atomic word, so nothing runs at load time and
// concurrent first calls agree.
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

enum class VectorUnit { none, sse2, avx2, neon };

struct VectorKernels {
  BlockKernel sse2 = nullptr;
  BlockKernel avx2 = nullptr;
  BlockKernel neon = nullptr;

  [[nodiscard]] BlockKernel operator[](VectorUnit unit) const {
    switch (unit) {
    case VectorUnit::sse2:
      return sse2;
    case VectorUnit::avx2:
      return avx2;
    case VectorUnit::neon:
      return neon;
    case VectorUnit::none:
      break;
    }
    return nullptr;
  }
};

#if defined(__x86_64__)
// AVX2 needs the instructions (cpuid leaf 7) and an operating system that
// saves the upper halves of the ymm registers (OSXSAVE, XCR0 bits 1 and 2).
inline bool cpuHasAvx2() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx))
    return false;
  constexpr unsigned osxsave = 1U << 27, avx = 1U << 28;
  if ((ecx & (osxsave | avx)) != (osxsave | avx))
    return false;
  unsigned xcr0Low = 0, xcr0High = 0;
  __asm__("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
  if ((xcr0Low & 0x6U) != 0x6U)
    return false;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx))
    return false;
  constexpr unsigned avx2 = 1U << 5;
  return (ebx & avx2) != 0;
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
#elif defined(__aarch64__)
  case VectorUnit::neon:
    return true;
#endif
  default:
    return unit == VectorUnit::none;
  }
}

inline int noVectorKernel(const double *const *, int, double *) { return 0; }

// The best kernel of the table that this CPU can run.  AVX-512 is left out
// on purpose: it does not divide faster per double than AVX2 on the CPUs
// that have it, and on some it lowers the clock of the host's own code.
inline BlockKernel bestKernel(const VectorKernels &kernels) {
  for (const VectorUnit unit : {VectorUnit::avx2, VectorUnit::sse2, VectorUnit::neon})
    if (kernels[unit] && cpuSupports(unit))
      return kernels[unit];
  return noVectorKernel;
}

template <const VectorKernels &kernels>
int dispatchBlock(const double *const *columns, int pointCount, double *outputs) {
  // Every thread that finds it empty stores the same kernel, so relaxed
  // order suffices.
  static constinit std::atomic<BlockKernel> chosen{nullptr};
  BlockKernel kernel = chosen.load(std::memory_order_relaxed);
  if (!kernel) {
    kernel = bestKernel(kernels);
    chosen.store(kernel, std::memory_order_relaxed);
  }
  return kernel(columns, pointCount, outputs);
}

// Whether `output` starts less than `lanes` elements after `input` (at any
// byte offset).  A kernel loads a group of points before it stores it, so
// there a store would overwrite inputs of the same group that the point
// loop reads only after writing them; any other overlap is safe.
inline bool outputRunsJustAhead(const double *input, const double *output, int lanes) {
  const auto in = reinterpret_cast<std::uintptr_t>(input);
  const auto out = reinterpret_cast<std::uintptr_t>(output);
  return out > in && out - in < static_cast<std::uintptr_t>(lanes) * sizeof(double);
}

inline bool anyOutputRunsJustAhead(const double *const *columns, int columnCount,
                                   const double *output, int lanes) {
  for (int k = 0; k < columnCount; ++k)
    if (outputRunsJustAhead(columns[k], output, lanes))
      return true;
  return false;
}

} // namespace plugin
