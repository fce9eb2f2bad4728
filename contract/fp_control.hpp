// The floating-point state of the calling thread, read and set straight in
// the registers: the control state (rounding, flush-to-zero,
// denormals-are-zero, trap masks and, on x86-64, the x87 control word)
// and the sticky exception flags.  The evaluating child sets the control
// state before every call into a plug-in and compares it after; check's
// rules put the whole state back after each call; the tests evaluate in
// every mode through it.  No <cfenv> on x86-64 and aarch64: it covers
// neither the denormal controls nor the denormal flag, and MinGW's asks
// cpuid on every call (a trap to the hypervisor in a virtual machine).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#if !defined(__x86_64__) && !defined(__aarch64__)
#include <cfenv>
#endif

namespace plughost {

// The exception flags, one bit each in the order of x86's status words
// (aarch64's FPSR is mapped onto it).
namespace fp_flags {
enum Flag : unsigned {
  invalid = 0x01,
  denormal = 0x02, // an operand was subnormal (input denormal on aarch64)
  divByZero = 0x04,
  overflow = 0x08,
  underflow = 0x10,
  inexact = 0x20,
};
inline constexpr unsigned all = 0x3f;
// The five that the C standard names.
inline constexpr unsigned standard = all & ~unsigned{denormal};
} // namespace fp_flags

// The control bits of the vector unit that select how subnormals are
// treated, and the shift of its trap-enable bits (flag << shift).
#if defined(__x86_64__)
inline constexpr std::uint32_t fpFlushToZero = 0x8000;      // MXCSR FTZ
inline constexpr std::uint32_t fpDenormalsAreZero = 0x0040; // MXCSR DAZ
inline constexpr std::uint32_t fpDefaultNaN = 0;
inline constexpr std::uint32_t fpRoundingBits = 0x6000;
#elif defined(__aarch64__)
inline constexpr std::uint32_t fpFlushToZero = 1U << 24; // FPCR FZ
inline constexpr std::uint32_t fpDenormalsAreZero = 0;
inline constexpr std::uint32_t fpDefaultNaN = 1U << 25; // FPCR DN
inline constexpr std::uint32_t fpRoundingBits = 3U << 22;
#else
inline constexpr std::uint32_t fpFlushToZero = 0, fpDenormalsAreZero = 0, fpDefaultNaN = 0;
inline constexpr std::uint32_t fpRoundingBits = 0;
#endif

struct FpControl {
  std::uint32_t vector = 0; // MXCSR without its flags (x86-64), FPCR (aarch64)
  std::uint32_t x87 = 0;    // the x87 control word (x86-64)

  friend bool operator==(const FpControl &, const FpControl &) = default;

  std::string describe() const {
    char text[64];
#if defined(__x86_64__)
    std::snprintf(text, sizeof text, "MXCSR 0x%04X, x87 control word 0x%04X",
                  static_cast<unsigned>(vector), static_cast<unsigned>(x87));
#elif defined(__aarch64__)
    std::snprintf(text, sizeof text, "FPCR 0x%08X", static_cast<unsigned>(vector));
#else
    std::snprintf(text, sizeof text, "rounding mode %u", static_cast<unsigned>(vector));
#endif
    return text;
  }
};

// The control state and the flags (fp_flags bits) together.
struct FpState {
  FpControl control;
  unsigned flags = 0;
};

#if defined(__x86_64__)
namespace fp_detail {
// The x87 environment as fnstenv stores it in 32-bit protected mode.
struct X87Environment {
  std::uint16_t control, pad0, status, pad1, tag, pad2;
  std::uint32_t ip;
  std::uint16_t cs, opcode;
  std::uint32_t dp;
  std::uint16_t ds, pad3;
};
inline std::uint32_t mxcsr() {
  std::uint32_t csr = 0;
  __asm__ volatile("stmxcsr %0" : "=m"(csr));
  return csr;
}
inline void setMxcsr(std::uint32_t csr) { __asm__ volatile("ldmxcsr %0" : : "m"(csr)); }
// Loads the x87 control word and flags: pending exceptions cleared first,
// so that loading a word with traps unmasked never raises one.
inline void setX87(std::uint16_t control, unsigned flags) {
  X87Environment environment{};
  __asm__ volatile("fnclex");
  __asm__ volatile("fnstenv %0" : "=m"(environment));
  environment.control = control;
  environment.status = static_cast<std::uint16_t>((environment.status & ~fp_flags::all) | flags);
  __asm__ volatile("fldenv %0" : : "m"(environment));
}
} // namespace fp_detail
#elif defined(__aarch64__)
namespace fp_detail {
inline constexpr struct {
  std::uint64_t fpsr;
  unsigned flag;
} fpsrBits[] = {{0x01, fp_flags::invalid},  {0x02, fp_flags::divByZero},
                {0x04, fp_flags::overflow}, {0x08, fp_flags::underflow},
                {0x10, fp_flags::inexact},  {0x80, fp_flags::denormal}};
inline constexpr std::uint64_t fpsrFlagBits = 0x9f;
inline std::uint64_t fpsr() {
  std::uint64_t value = 0;
  __asm__ volatile("mrs %0, fpsr" : "=r"(value));
  return value;
}
} // namespace fp_detail
#else
namespace fp_detail {
inline constexpr struct {
  int fe;
  unsigned flag;
} feBits[] = {{FE_INVALID, fp_flags::invalid},
              {FE_DIVBYZERO, fp_flags::divByZero},
              {FE_OVERFLOW, fp_flags::overflow},
              {FE_UNDERFLOW, fp_flags::underflow},
              {FE_INEXACT, fp_flags::inexact}};
} // namespace fp_detail
#endif

inline FpControl currentFpControl() {
  FpControl state;
#if defined(__x86_64__)
  std::uint16_t word = 0;
  __asm__ volatile("fnstcw %0" : "=m"(word));
  state.vector = fp_detail::mxcsr() & ~std::uint32_t{fp_flags::all};
  state.x87 = word;
#elif defined(__aarch64__)
  std::uint64_t fpcr = 0;
  __asm__ volatile("mrs %0, fpcr" : "=r"(fpcr));
  state.vector = static_cast<std::uint32_t>(fpcr);
#else
  state.vector = static_cast<std::uint32_t>(std::fegetround());
#endif
  return state;
}

// Sets the control state; the flags stay as they are.
inline void setFpControl(const FpControl &state) {
#if defined(__x86_64__)
  const auto word = static_cast<std::uint16_t>(state.x87);
  fp_detail::setMxcsr((fp_detail::mxcsr() & fp_flags::all) | state.vector);
  __asm__ volatile("fldcw %0" : : "m"(word));
#elif defined(__aarch64__)
  const std::uint64_t fpcr = state.vector;
  __asm__ volatile("msr fpcr, %0" : : "r"(fpcr));
#else
  std::fesetround(static_cast<int>(state.vector));
#endif
}

// The flags raised (both units on x86-64, where a C library's pow may use
// the x87 one).
inline unsigned currentFpFlags() {
#if defined(__x86_64__)
  std::uint16_t status = 0;
  __asm__ volatile("fnstsw %0" : "=am"(status));
  return (fp_detail::mxcsr() | status) & fp_flags::all;
#elif defined(__aarch64__)
  const std::uint64_t fpsr = fp_detail::fpsr();
  unsigned flags = 0;
  for (const auto &bit : fp_detail::fpsrBits)
    flags |= (fpsr & bit.fpsr) != 0 ? bit.flag : 0U;
  return flags;
#else
  const int raised = std::fetestexcept(FE_ALL_EXCEPT);
  unsigned flags = 0;
  for (const auto &bit : fp_detail::feBits)
    flags |= (raised & bit.fe) != 0 ? bit.flag : 0U;
  return flags;
#endif
}

inline FpState currentFpState() { return {currentFpControl(), currentFpFlags()}; }

// Sets the control state and exactly the flags of `state`.
inline void setFpState(const FpState &state) {
#if defined(__x86_64__)
  fp_detail::setX87(static_cast<std::uint16_t>(state.control.x87), state.flags);
  fp_detail::setMxcsr(state.control.vector | state.flags);
#elif defined(__aarch64__)
  std::uint64_t fpsr = fp_detail::fpsr() & ~fp_detail::fpsrFlagBits;
  for (const auto &bit : fp_detail::fpsrBits)
    fpsr |= (state.flags & bit.flag) != 0 ? bit.fpsr : 0U;
  setFpControl(state.control);
  __asm__ volatile("msr fpsr, %0" : : "r"(fpsr));
#else
  setFpControl(state.control);
  std::feclearexcept(FE_ALL_EXCEPT);
  int raised = 0;
  for (const auto &bit : fp_detail::feBits)
    raised |= (state.flags & bit.flag) != 0 ? bit.fe : 0;
  std::feraiseexcept(raised);
#endif
}

// Clears every flag; the control state stays as it is.
inline void clearFpFlags() {
#if defined(__x86_64__)
  fp_detail::setMxcsr(fp_detail::mxcsr() & ~std::uint32_t{fp_flags::all});
  __asm__ volatile("fnclex");
#elif defined(__aarch64__)
  const std::uint64_t fpsr = fp_detail::fpsr() & ~fp_detail::fpsrFlagBits;
  __asm__ volatile("msr fpsr, %0" : : "r"(fpsr));
#else
  std::feclearexcept(FE_ALL_EXCEPT);
#endif
}

// Unmasks (enables) the trap of each flag in `flags` in the vector unit.
inline FpControl withTrapsEnabled(FpControl control, unsigned flags) {
#if defined(__x86_64__)
  control.vector &= ~(flags << 7); // MXCSR: a set mask bit masks
#elif defined(__aarch64__)
  for (const auto &bit : fp_detail::fpsrBits)
    control.vector |= (flags & bit.flag) != 0 ? static_cast<std::uint32_t>(bit.fpsr << 8) : 0U;
#else
  static_cast<void>(flags);
#endif
  return control;
}

// "MXCSR 0x1F80 -> 0x9F80 (flush-to-zero on)": what changed between two
// control states, in words.
inline std::string describeFpChange(const FpControl &before, const FpControl &after) {
  static const char *const roundings[] = {"to nearest", "down", "up", "toward zero"};
  std::string text;
  char buffer[96];
  // `what` in parentheses after the registers' values, where it says anything.
  const auto add = [&text](const char *registers, const std::string &what) {
    text += (text.empty() ? "" : ", ") + std::string(registers);
    if (!what.empty())
      text += " (" + what.substr(2) + ")";
  };
#if defined(__x86_64__)
  const std::uint32_t vectorBefore = before.vector, vectorAfter = after.vector;
  if (vectorBefore != vectorAfter) {
    std::snprintf(buffer, sizeof buffer, "MXCSR 0x%04X -> 0x%04X", vectorBefore, vectorAfter);
    std::string what;
    const auto changed = [&](std::uint32_t mask) { return (vectorBefore ^ vectorAfter) & mask; };
    if (changed(fpFlushToZero))
      what += (vectorAfter & fpFlushToZero) ? ", flush-to-zero on" : ", flush-to-zero off";
    if (changed(fpDenormalsAreZero))
      what += (vectorAfter & fpDenormalsAreZero) ? ", denormals-are-zero on"
                                                 : ", denormals-are-zero off";
    if (changed(fpRoundingBits))
      what += std::string(", rounding ") + roundings[(vectorAfter >> 13) & 3];
    if (changed(0x1F80))
      what += (~vectorAfter & vectorBefore & 0x1F80) ? ", exception traps unmasked"
                                                     : ", exception masks changed";
    add(buffer, what);
  }
  const std::uint32_t x87Before = before.x87, x87After = after.x87;
  if (x87Before != x87After) {
    std::snprintf(buffer, sizeof buffer, "x87 control word 0x%04X -> 0x%04X", x87Before, x87After);
    std::string what;
    const auto changed = [&](std::uint32_t mask) { return (x87Before ^ x87After) & mask; };
    if (changed(0x0300)) {
      static const char *const precisions[] = {"24", "?", "53", "64"};
      what += std::string(", precision ") + precisions[(x87After >> 8) & 3] + " bits";
    }
    if (changed(0x0C00))
      what += std::string(", rounding ") + roundings[(x87After >> 10) & 3];
    if (changed(0x003F))
      what += (~x87After & x87Before & 0x3F) ? ", exception traps unmasked"
                                             : ", exception masks changed";
    add(buffer, what);
  }
#elif defined(__aarch64__)
  // FPCR's rounding field orders its modes differently.
  static const char *const fpcrRoundings[] = {"to nearest", "up", "down", "toward zero"};
  const std::uint32_t b = before.vector, a = after.vector;
  std::snprintf(buffer, sizeof buffer, "FPCR 0x%08X -> 0x%08X", b, a);
  std::string what;
  const auto changed = [&](std::uint32_t mask) { return (b ^ a) & mask; };
  if (changed(fpFlushToZero))
    what += (a & fpFlushToZero) ? ", flush-to-zero on" : ", flush-to-zero off";
  if (changed(fpRoundingBits))
    what += std::string(", rounding ") + fpcrRoundings[(a >> 22) & 3];
  if (changed(0x9F00))
    what += (a & ~b & 0x9F00) ? ", exception traps enabled" : ", exception traps changed";
  if (b != a)
    add(buffer, what);
  static_cast<void>(roundings);
#else
  static_cast<void>(roundings);
  if (before.vector != after.vector) {
    std::snprintf(buffer, sizeof buffer, "rounding mode %u -> %u",
                  static_cast<unsigned>(before.vector), static_cast<unsigned>(after.vector));
    add(buffer, "");
  }
#endif
  return text;
}

// "overflow, inexact": fp_flags bits in words ("none" for none).
inline std::string describeFpFlags(unsigned flags) {
  static constexpr struct {
    unsigned flag;
    const char *name;
  } names[] = {{fp_flags::invalid, "invalid"},          {fp_flags::denormal, "denormal"},
               {fp_flags::divByZero, "divide-by-zero"}, {fp_flags::overflow, "overflow"},
               {fp_flags::underflow, "underflow"},      {fp_flags::inexact, "inexact"}};
  std::string text;
  for (const auto &entry : names) {
    if (flags & entry.flag)
      text += (text.empty() ? "" : ", ") + std::string(entry.name);
  }
  return text.empty() ? "none" : text;
}

} // namespace plughost
