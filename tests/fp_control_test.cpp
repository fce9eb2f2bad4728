// The one module that reads and sets the floating-point state (eval's
// child, check's rules and the tests' modes go through it): each flag and
// each control it names reaches the hardware and reads back, and a flag
// raised by arithmetic is the one it names, on every processor we build for.
#include "fp_control.hpp"

#include <gtest/gtest.h>

#include <cfenv>
#include <functional>
#include <limits>
#include <string>

namespace {

using namespace plughost;

// Puts the state found at the start back at the end.
class FpRegisters : public ::testing::Test {
protected:
  void TearDown() override { setFpState(saved_); }

private:
  FpState saved_ = currentFpState();
};

TEST_F(FpRegisters, EachFlagIsSetClearedAndReadAlone) {
  for (const unsigned flag :
       {unsigned{fp_flags::invalid}, unsigned{fp_flags::denormal}, unsigned{fp_flags::divByZero},
        unsigned{fp_flags::overflow}, unsigned{fp_flags::underflow}, unsigned{fp_flags::inexact}}) {
    SCOPED_TRACE(describeFpFlags(flag));
    clearFpFlags();
    FpState state = currentFpState();
    state.flags = flag;
    setFpState(state);
    EXPECT_EQ(currentFpFlags(), flag);
    EXPECT_EQ(currentFpControl(), state.control); // the flags leave the control alone
    clearFpFlags();
    EXPECT_EQ(currentFpFlags(), 0U);
  }
}

// Arithmetic through volatile operands, so that none of it is folded.
TEST_F(FpRegisters, ArithmeticRaisesTheFlagItsNameSays) {
  volatile double zero = 0.0, one = 1.0, three = 3.0;
  volatile double huge = std::numeric_limits<double>::max();
  volatile double tiny = std::numeric_limits<double>::min();
  volatile double result = 0.0;
  const struct {
    const char *what;
    unsigned flag;
    std::function<double()> compute;
  } cases[] = {
      {"0/0", fp_flags::invalid, [&] { return zero / zero; }},
      {"1/0", fp_flags::divByZero, [&] { return one / zero; }},
      {"max*max", fp_flags::overflow, [&] { return huge * huge; }},
      {"min*min", fp_flags::underflow, [&] { return tiny * tiny; }},
      {"1/3", fp_flags::inexact, [&] { return one / three; }},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.what);
    clearFpFlags();
    result = test.compute();
    const unsigned raised = currentFpFlags();
    EXPECT_NE(raised & test.flag, 0U) << describeFpFlags(raised);
  }
  static_cast<void>(result);
}

TEST_F(FpRegisters, TheDenormalControlsAndTheRoundingReadBackAndAreDescribed) {
  const FpControl start = currentFpControl();
  struct Case {
    const char *what;
    std::uint32_t bits;
    const char *described;
  };
  const Case cases[] = {
#if defined(__x86_64__)
    {"flush-to-zero", fpFlushToZero, "flush-to-zero on"},
    {"denormals-are-zero", fpDenormalsAreZero, "denormals-are-zero on"},
#elif defined(__aarch64__)
    {"flush-to-zero", fpFlushToZero, "flush-to-zero on"},
#endif
    {"rounding", 0, "rounding up"},
  };
  for (const Case &test : cases) {
    SCOPED_TRACE(test.what);
    setFpControl(start);
    if (test.bits == 0) {
      std::fesetround(FE_UPWARD);
    } else {
      FpControl changed = start;
      changed.vector |= test.bits;
      setFpControl(changed);
      EXPECT_EQ(currentFpControl(), changed);
    }
    const std::string text = describeFpChange(start, currentFpControl());
#if defined(__x86_64__) || defined(__aarch64__)
    EXPECT_NE(text.find(test.described), std::string::npos) << text;
#endif
    setFpControl(start);
    EXPECT_EQ(currentFpControl(), start);
  }
  EXPECT_EQ(describeFpChange(start, start), "");
}

TEST_F(FpRegisters, AnEnabledTrapIsDescribedAsSuch) {
  const FpControl start = currentFpControl();
  const FpControl trapping = withTrapsEnabled(start, fp_flags::divByZero);
  const std::string text = describeFpChange(start, trapping);
#if defined(__x86_64__)
  EXPECT_NE(text.find("(exception traps unmasked)"), std::string::npos) << text;
#elif defined(__aarch64__)
  EXPECT_NE(text.find("(exception traps enabled)"), std::string::npos) << text;
#endif
  EXPECT_EQ(describeFpFlags(fp_flags::overflow | fp_flags::inexact), "overflow, inexact");
  EXPECT_EQ(describeFpFlags(0), "none");
}

} // namespace
