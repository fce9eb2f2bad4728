// A host that runs with floating-point traps unmasked and handles SIGFPE
// itself.  A handler that leaves the call (siglongjmp) finds the outputs
// before the trapping point written, except for the rest of the group a
// vector kernel was computing (it computes a whole group before storing
// any of it), and the ones after it untouched; a handler that masks the
// trap and resumes gets exactly the results of a run without traps.
#include "plugin_fixture.hpp"
#include "reference.hpp"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <csetjmp>
#include <csignal>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

// Sanitizer runtimes take SIGFPE first (ThreadSanitizer delays handlers
// until a safe point), so the handlers here run in plain builds only.
#if defined(__GLIBC__) && defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) &&                 \
    !defined(__SANITIZE_THREAD__)
#define PLUG_TRAP_HANDLER_TESTS 1
#include <ucontext.h>
#endif

using namespace testing_support;

namespace {

#if defined(PLUG_TRAP_HANDLER_TESTS)

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr int trapped = FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW;

// A block of ordinary points with one point that traps.
struct TrapCase {
  const reference::Row *row;
  std::vector<double> ordinary; // the arguments of every other point
  std::vector<double> trapping; // the arguments of the trapping point
};

std::vector<TrapCase> trapCases() {
  return {
      // inf / inf: invalid.
      {&reference::ratio, {3.0, 1.5}, {inf, inf}},
      // The band edges x - halfWidth and x + halfWidth: inf - inf is invalid.
      {&reference::band, {1.0, 0.5, 0.25, 0.5, 0.5, 0.5}, {inf, 0.0, inf, inf, 1.0, 1.0}},
      // T^n overflows.
      {&reference::helium, {3.0}, {1e300}},
  };
}

struct Block {
  std::vector<std::vector<double>> columns;
  std::vector<const double *> inputs;
};

Block blockWithTrapAt(const TrapCase &test, std::size_t points, std::size_t at) {
  Block block;
  for (std::size_t k = 0; k < test.ordinary.size(); ++k) {
    block.columns.emplace_back(points, test.ordinary[k]);
    block.columns.back()[at] = test.trapping[k];
  }
  for (const auto &column : block.columns)
    block.inputs.push_back(column.data());
  return block;
}

sigjmp_buf leaveCall;

void jumpOut(int) { siglongjmp(leaveCall, 1); }

// Masks every exception in the interrupted context, so the instruction that
// trapped runs again and gives its default result.
void maskAndResume(int, siginfo_t *, void *context) {
  auto *interrupted = static_cast<ucontext_t *>(context);
  interrupted->uc_mcontext.fpregs->mxcsr |= 0x1f80; // SSE: every exception masked
  interrupted->uc_mcontext.fpregs->cwd |= 0x3f;     // x87 as well
}

struct Handler {
  explicit Handler(struct sigaction action) { sigaction(SIGFPE, &action, &previous); }
  ~Handler() {
    fedisableexcept(FE_ALL_EXCEPT);
    std::feclearexcept(FE_ALL_EXCEPT);
    sigaction(SIGFPE, &previous, nullptr);
  }
  Handler(const Handler &) = delete;
  Handler &operator=(const Handler &) = delete;
  struct sigaction previous {};
};

bool trapsFire() {
  struct sigaction action {};
  action.sa_handler = jumpOut;
  const Handler handler(action);
  if (sigsetjmp(leaveCall, 1) != 0)
    return true;
  feenableexcept(FE_INVALID);
  volatile double zero = 0.0;
  volatile double quotient = zero / zero;
  static_cast<void>(quotient);
  return false;
}

constexpr std::size_t points = 64;

// The points of the widest group a kernel stores at once here: 8 with
// AVX-512, 4 with AVX2, else SSE2's 2 (the kernels take the widest unit the
// CPU has).
std::size_t widestGroup() {
  if (__builtin_cpu_supports("avx512f"))
    return 8;
  return __builtin_cpu_supports("avx2") ? 4 : 2;
}

TEST(FloatingPointTrapHandler, LeavingTheCallLeavesAtMostAGroupBeforeTheTrapUntouched) {
  if (!trapsFire())
    GTEST_SKIP() << "floating-point traps do not fire here";
  for (const TrapCase &test : trapCases()) {
    const plughost::Plugin plugin = loadPlugin(test.row->identifier);
    std::size_t mostUntouched = 0;
    for (std::size_t at = 0; at < points; ++at) {
      SCOPED_TRACE(std::string(test.row->identifier) + ", trap at " + std::to_string(at));
      const Block block = blockWithTrapAt(test, points, at);
      std::vector<double> expected(points, sentinel);
      reference::eval(*test.row, test.row->identifier, test.row->argCount, block.columns,
                      static_cast<int>(at), expected.data());
      // volatile: read after the jump back.
      std::vector<double> outputs(points, sentinel);
      volatile bool trappedThere = false;
      {
        struct sigaction action {};
        action.sa_handler = jumpOut;
        const Handler handler(action);
        if (sigsetjmp(leaveCall, 1) == 0) {
          feenableexcept(trapped);
          plugin.evalFunction()(test.row->identifier, test.row->argCount, block.inputs.data(),
                                nullptr, static_cast<int>(points), outputs.data());
        } else {
          trappedThere = true;
        }
      }
      ASSERT_TRUE(trappedThere);
      std::size_t untouched = 0;
      for (std::size_t i = 0; i < points; ++i) {
        if (bits(outputs[i]) == bits(sentinel)) {
          untouched += i < at ? 1 : 0;
          continue;
        }
        ASSERT_LT(i, at) << "an element at or after the trapping point was written";
        ASSERT_EQ(bits(outputs[i]), bits(expected[i])) << i;
      }
      // The untouched ones are the last before the trap: one group.
      for (std::size_t i = at - untouched; i < at; ++i)
        ASSERT_EQ(bits(outputs[i]), bits(sentinel)) << i;
      mostUntouched = std::max(mostUntouched, untouched);
    }
    RecordProperty(std::string(test.row->identifier) + "_most_untouched",
                   static_cast<int>(mostUntouched));
    EXPECT_LT(mostUntouched, widestGroup()) << test.row->identifier;
  }
}

TEST(FloatingPointTrapHandler, AHandlerThatResumesGetsTheResultsOfARunWithoutTraps) {
  if (!trapsFire())
    GTEST_SKIP() << "floating-point traps do not fire here";
  for (const TrapCase &test : trapCases()) {
    const plughost::Plugin plugin = loadPlugin(test.row->identifier);
    for (const std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{17}, points - 1}) {
      SCOPED_TRACE(std::string(test.row->identifier) + ", trap at " + std::to_string(at));
      const Block block = blockWithTrapAt(test, points, at);
      std::vector<double> plain(points, sentinel), resumed(points, sentinel);
      const int plainResult =
          plugin.evalFunction()(test.row->identifier, test.row->argCount, block.inputs.data(),
                                nullptr, static_cast<int>(points), plain.data());
      int resumedResult = 0;
      {
        struct sigaction action {};
        action.sa_sigaction = maskAndResume;
        action.sa_flags = SA_SIGINFO;
        const Handler handler(action);
        feenableexcept(trapped);
        resumedResult =
            plugin.evalFunction()(test.row->identifier, test.row->argCount, block.inputs.data(),
                                  nullptr, static_cast<int>(points), resumed.data());
      }
      EXPECT_EQ(resumedResult, plainResult);
      for (std::size_t i = 0; i < points; ++i)
        ASSERT_EQ(bits(resumed[i]), bits(plain[i])) << i;
    }
  }
}

#endif

} // namespace
