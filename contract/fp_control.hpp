// The floating-point control state of the calling thread: rounding,
// flush-to-zero, denormals-are-zero, trap masks and (x87) precision; the
// exception flags are not part of it.  The evaluating child sets it before
// every call into a plug-in and compares it after, so that a plug-in's
// change never reaches the next block and is reported.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace plughost {

struct FpControl {
  std::uint32_t vector = 0; // MXCSR without its flags (x86-64), FPCR (aarch64)
  std::uint32_t x87 = 0;    // the x87 control word (x86-64)

  friend bool operator==(const FpControl &, const FpControl &) = default;

  std::string describe() const {
    char text[64];
#if defined(__x86_64__) || defined(_M_X64)
    std::snprintf(text, sizeof text, "MXCSR 0x%04X, x87 control word 0x%04X",
                  static_cast<unsigned>(vector), static_cast<unsigned>(x87));
#elif defined(__aarch64__)
    std::snprintf(text, sizeof text, "FPCR 0x%08X", static_cast<unsigned>(vector));
#else
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(vector));
#endif
    return text;
  }
};

inline FpControl currentFpControl() {
  FpControl state;
#if defined(__x86_64__)
  std::uint32_t csr = 0;
  std::uint16_t word = 0;
  __asm__ volatile("stmxcsr %0" : "=m"(csr));
  __asm__ volatile("fnstcw %0" : "=m"(word));
  state.vector = csr & ~std::uint32_t{0x3f}; // without the exception flags
  state.x87 = word;
#elif defined(__aarch64__)
  std::uint64_t fpcr = 0;
  __asm__ volatile("mrs %0, fpcr" : "=r"(fpcr));
  state.vector = static_cast<std::uint32_t>(fpcr);
#endif
  return state;
}

inline void setFpControl(const FpControl &state) {
#if defined(__x86_64__)
  std::uint32_t csr = 0;
  __asm__ volatile("stmxcsr %0" : "=m"(csr));
  csr = (csr & 0x3fU) | state.vector; // the flags as they are
  const auto word = static_cast<std::uint16_t>(state.x87);
  __asm__ volatile("ldmxcsr %0" : : "m"(csr));
  __asm__ volatile("fldcw %0" : : "m"(word));
#elif defined(__aarch64__)
  const std::uint64_t fpcr = state.vector;
  __asm__ volatile("msr fpcr, %0" : : "r"(fpcr));
#else
  static_cast<void>(state);
#endif
}

} // namespace plughost
