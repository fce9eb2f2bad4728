// The floating-point environments a host may leave set, for the tests that
// evaluate in them: every rounding mode with every combination of the
// denormal controls (x86: MXCSR flush-to-zero and denormals-are-zero;
// aarch64: FPCR flush-to-zero and default-NaN), the exception flags as one
// set (denormal-operand included, which <cfenv> leaves out), and each
// exception's trap on its own (x86-64 Linux, where a trap is a SIGFPE).
#pragma once

#include "fp_control.hpp"

#include <cfenv>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#if defined(__x86_64__) && defined(__linux__)
#include <csetjmp>
#include <csignal>
#define FP_ENVIRONMENT_TRAPS 1
#else
#define FP_ENVIRONMENT_TRAPS 0
#endif

namespace fp_environment {

// The exception flags, as the one FP-control module has them.
using namespace plughost::fp_flags;
constexpr unsigned allFlags = plughost::fp_flags::all;

inline std::string flagNames(unsigned flags) { return plughost::describeFpFlags(flags); }

struct Mode {
  std::string name;
  int rounding = FE_TONEAREST;
  unsigned control = 0; // the denormal controls, as bits of MXCSR or FPCR
};

constexpr unsigned flushToZero = plughost::fpFlushToZero;
#if defined(__x86_64__)
constexpr unsigned denormalsAreZero = plughost::fpDenormalsAreZero;
constexpr unsigned controlBits = flushToZero | denormalsAreZero;
#elif defined(__aarch64__)
constexpr unsigned defaultNaN = plughost::fpDefaultNaN;
constexpr unsigned controlBits = flushToZero | defaultNaN;
#else
constexpr unsigned controlBits = 0;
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

// Sets `mode` (the rounding through <cfenv>, as a host would, for both
// units), clears the flags, and after eval() restores the caller's control
// state.  The evaluation goes through std::function, out of line, so that
// no computation of it moves across the mode change.
class InMode {
public:
  explicit InMode(const Mode &mode) : saved_(plughost::currentFpControl()) {
    std::fesetround(mode.rounding);
    plughost::FpControl control = plughost::currentFpControl();
    control.vector = (control.vector & ~controlBits) | mode.control;
    plughost::setFpControl(control);
    plughost::clearFpFlags();
  }
  ~InMode() {
    plughost::setFpControl(saved_);
    plughost::clearFpFlags();
  }
  InMode(const InMode &) = delete;
  InMode &operator=(const InMode &) = delete;

private:
  plughost::FpControl saved_;
};

[[gnu::noinline]] inline Outcome runInMode(const Mode &mode, const std::function<int()> &eval) {
  const InMode in(mode);
  Outcome run;
  run.result = eval();
  run.flags = plughost::currentFpFlags();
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
      plughost::setFpControl(plughost::withTrapsEnabled(plughost::currentFpControl(), trap));
      eval();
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
