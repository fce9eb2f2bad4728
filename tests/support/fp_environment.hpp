// The floating-point environments a host may leave set, for the tests that
// evaluate in them: every rounding mode with every combination of the
// denormal controls (x86: MXCSR flush-to-zero and denormals-are-zero;
// aarch64: FPCR flush-to-zero and default-NaN), the exception flags as one
// set (denormal-operand included, which <cfenv> leaves out), and each
// exception's trap on its own (x86-64 Linux, where a trap is a SIGFPE).
#pragma once

#include <cfenv>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif
#if defined(__x86_64__) && defined(__linux__)
#include <csetjmp>
#include <csignal>
#define FP_ENVIRONMENT_TRAPS 1
#else
#define FP_ENVIRONMENT_TRAPS 0
#endif

namespace fp_environment {

// The exception flags, in the bit layout of x86's status words.
enum Flag : unsigned {
  invalid = 0x01,
  denormal = 0x02,
  divByZero = 0x04,
  overflow = 0x08,
  underflow = 0x10,
  inexact = 0x20,
};
constexpr unsigned allFlags = 0x3f;

inline std::string flagNames(unsigned flags) {
  std::string names;
  for (const auto &[flag, name] :
       {std::pair{invalid, "invalid"}, std::pair{denormal, "denormal"},
        std::pair{divByZero, "divbyzero"}, std::pair{overflow, "overflow"},
        std::pair{underflow, "underflow"}, std::pair{inexact, "inexact"}})
    if (flags & flag)
      names += std::string(names.empty() ? "" : " ") + name;
  return names.empty() ? "none" : names;
}

struct Mode {
  std::string name;
  int rounding = FE_TONEAREST;
  unsigned control = 0; // the denormal controls, as bits of MXCSR or FPCR
};

#if defined(__x86_64__)
constexpr unsigned flushToZero = 0x8000;
constexpr unsigned denormalsAreZero = 0x0040;
constexpr unsigned controlBits = flushToZero | denormalsAreZero;
inline unsigned readControl() { return _mm_getcsr(); }
inline void writeControl(unsigned control) { _mm_setcsr(control); }
// Both units' flags directly: MinGW's feclearexcept asks cpuid for SSE on
// every call, which traps to the hypervisor in a virtual machine.
inline void clearFlags() {
  _mm_setcsr(_mm_getcsr() & ~allFlags);
  __asm__ volatile("fnclex");
}
// SSE and x87 (which a C library's pow may use) share the layout.
inline unsigned readFlags() {
  unsigned short x87 = 0;
  __asm__ volatile("fnstsw %0" : "=am"(x87));
  return (_mm_getcsr() | x87) & allFlags;
}
#elif defined(__aarch64__)
constexpr unsigned flushToZero = 1U << 24;
constexpr unsigned defaultNaN = 1U << 25;
constexpr unsigned controlBits = flushToZero | defaultNaN;
inline unsigned readControl() { return __builtin_aarch64_get_fpcr(); }
inline void writeControl(unsigned control) { __builtin_aarch64_set_fpcr(control); }
constexpr unsigned fpsrFlags = 0x9f;
inline void clearFlags() { __builtin_aarch64_set_fpsr(__builtin_aarch64_get_fpsr() & ~fpsrFlags); }
inline unsigned readFlags() {
  const unsigned fpsr = __builtin_aarch64_get_fpsr();
  unsigned flags = 0;
  for (const auto &[bit, flag] :
       {std::pair{0x01U, invalid}, std::pair{0x02U, divByZero}, std::pair{0x04U, overflow},
        std::pair{0x08U, underflow}, std::pair{0x10U, inexact}, std::pair{0x80U, denormal}})
    if (fpsr & bit)
      flags |= flag;
  return flags;
}
#else
constexpr unsigned controlBits = 0;
inline unsigned readControl() { return 0; }
inline void writeControl(unsigned) {}
inline void clearFlags() { std::feclearexcept(FE_ALL_EXCEPT); }
inline unsigned readFlags() {
  const int raised = std::fetestexcept(FE_ALL_EXCEPT);
  unsigned flags = 0;
  for (const auto &[bit, flag] :
       {std::pair{FE_INVALID, invalid}, std::pair{FE_DIVBYZERO, divByZero},
        std::pair{FE_OVERFLOW, overflow}, std::pair{FE_UNDERFLOW, underflow},
        std::pair{FE_INEXACT, inexact}})
    if (raised & bit)
      flags |= flag;
  return flags;
}
#endif

// Round to nearest first: the default, which a test may single out.
inline const std::vector<Mode> &modes() {
  static const std::vector<Mode> all = [] {
    const std::pair<const char *, int> roundings[] = {{"nearest", FE_TONEAREST},
                                                      {"down", FE_DOWNWARD},
                                                      {"up", FE_UPWARD},
                                                      {"toward_zero", FE_TOWARDZERO}};
#if defined(__x86_64__)
    const std::pair<const char *, unsigned> controls[] = {
        {"", 0}, {"+ftz", flushToZero}, {"+daz", denormalsAreZero}, {"+ftz+daz", controlBits}};
#elif defined(__aarch64__)
    const std::pair<const char *, unsigned> controls[] = {
        {"", 0}, {"+fz", flushToZero}, {"+dn", defaultNaN}, {"+fz+dn", controlBits}};
#else
    const std::pair<const char *, unsigned> controls[] = {{"", 0}};
#endif
    std::vector<Mode> list;
    for (const auto &[controlName, control] : controls)
      for (const auto &[roundingName, rounding] : roundings)
        list.push_back({std::string(roundingName) + controlName, rounding, control});
    return list;
  }();
  return all;
}

struct Outcome {
  int result = 0;
  unsigned flags = 0;
};

// Sets `mode`, clears the flags, and after eval() restores the caller's
// environment.  The evaluation goes through std::function, out of line, so
// that no computation of it moves across the mode change.
class InMode {
public:
  explicit InMode(const Mode &mode) : control_(readControl()), rounding_(std::fegetround()) {
    std::fesetround(mode.rounding);
    writeControl((readControl() & ~controlBits) | mode.control);
    clearFlags();
  }
  ~InMode() {
    writeControl(control_);
    std::fesetround(rounding_);
    clearFlags();
  }
  InMode(const InMode &) = delete;
  InMode &operator=(const InMode &) = delete;

private:
  unsigned control_;
  int rounding_;
};

[[gnu::noinline]] inline Outcome runInMode(const Mode &mode, const std::function<int()> &eval) {
  const InMode in(mode);
  Outcome run;
  run.result = eval();
  run.flags = readFlags();
  return run;
}

struct Trap {
  const char *name;
  Flag flag;
};
inline constexpr Trap traps[] = {{"invalid", invalid},     {"denormal", denormal},
                                 {"divbyzero", divByZero}, {"overflow", overflow},
                                 {"underflow", underflow}, {"inexact", inexact}};

#if FP_ENVIRONMENT_TRAPS
namespace detail {
inline sigjmp_buf &trapJump() {
  static sigjmp_buf jump;
  return jump;
}
inline void onTrap(int) { siglongjmp(trapJump(), 1); }
} // namespace detail

// Whether eval() traps in `mode` with `trap` unmasked on its own: the
// SIGFPE is caught and the evaluation abandoned where it trapped.  One
// thread at a time.
[[gnu::noinline]] inline bool trapsIn(const Mode &mode, Flag trap,
                                      const std::function<int()> &eval) {
  struct sigaction action = {};
  struct sigaction previous = {};
  action.sa_handler = detail::onTrap;
  sigemptyset(&action.sa_mask);
  sigaction(SIGFPE, &action, &previous);
  volatile bool trapped = false;
  {
    const InMode in(mode);
    // The handler runs in the kernel's initial floating-point state, and
    // the jump keeps it; ~InMode then restores the caller's.
    if (sigsetjmp(detail::trapJump(), 1) == 0) {
      writeControl(readControl() & ~(static_cast<unsigned>(trap) << 7));
      eval();
      writeControl(readControl() | (allFlags << 7));
    } else {
      trapped = true;
    }
  }
  sigaction(SIGFPE, &previous, nullptr);
  return trapped;
}

// Whether an unmasked exception traps here at all (a virtual machine may
// not pass it on).
inline bool trapsFire() {
  static const bool fire = trapsIn(modes()[0], invalid, [] {
    volatile double zero = 0;
    volatile double quotient = zero / zero;
    return static_cast<int>(quotient == quotient);
  });
  return fire;
}
#endif

} // namespace fp_environment
