// Floating-point exceptions: a host may run with the invalid, divide-by-zero
// and overflow traps unmasked, so a plug-in must raise no exception that the
// written formula does not raise for the same points.  Each block is
// evaluated with those traps enabled in a child process (it must not die of
// SIGFPE), and the flags a whole block raises are compared with those of the
// plain transcription in reference.hpp.
#include "plugin_fixture.hpp"
#include "reference.hpp"

#include <gtest/gtest.h>

#include <cfenv>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>
#if defined(__GLIBC__)
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace testing_support;

namespace {

using Columns = std::vector<std::vector<double>>;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

#if defined(__GLIBC__)
constexpr int trappedExceptions = FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW;
#endif
constexpr int comparedFlags = FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW;

struct Block {
  const char *name;
  const reference::Row *row;
  Columns columns;
};

void PrintTo(const Block &block, std::ostream *os) { *os << block.name; }

// Ordinary blocks, as hosts send them: nothing in them makes the written
// formula raise invalid, divide-by-zero or overflow.
std::vector<Block> ordinaryBlocks() {
  return {
      {"helium_every_range",
       &reference::helium,
       {{0.0, -0.0, 1e-3, 1.0, 2.17, 2.2, 2.5, 3.0, 4.3, 4.31, 10.0, 15.0, 15.5, 300.0, 1e5}}},
      {"ratio_step_zero_reference",
       &reference::ratio,
       {{0.0, -0.0, 0.0, 2.0, 2.0, 2.0, -2.0, 1e-300, inf, 1.0},
        {0.0, 0.0, 3.0, 1.0, 2.0, 5.0, -1.0, 1e-10, 7.0, -inf}}},
      {"band_relax_x_equal_to_prev",
       &reference::band,
       {{2.0, 2.0, 5.0, -5.0, 2.0, 1e300, 0.0},
        {0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0},
        {2.0, 2.0, 1.0, 1.0, 1.0, 0.5e300, 0.0},
        {0.0, -0.0, 1.0, 1.0, inf, 1e300, 0.0},
        {1.0, 1.0, 0.5, 0.5, 1.0, 1.0, 1.0},
        {1.0, 1.0, 0.5, 0.5, 1.0, 1.0, 1.0}}},
  };
}

// Blocks on which the written formula itself raises something.
std::vector<Block> raisingBlocks() {
  return {
      {"helium_nan_and_tiny", &reference::helium, {{1e-30, 3.0, nan}}},
      {"ratio_step_infinities", &reference::ratio, {{1.0, 1e-300, inf}, {0.5, 1e300, inf}}},
      {"ratio_step_nan_value_zero_reference", &reference::ratio, {{0.0}, {nan}}},
      {"band_relax_negative_width_at_prev",
       &reference::band,
       {{2.0}, {0.0}, {2.0}, {-0.5}, {1.0}, {1.0}}},
      {"band_relax_zero_weights", &reference::band, {{2.0}, {0.0}, {1.0}, {0.0}, {1.0}, {-1.0}}},
  };
}

std::vector<const double *> pointers(const Columns &columns) {
  std::vector<const double *> out;
  for (const auto &column : columns)
    out.push_back(column.data());
  return out;
}

int evalPlugin(const plughost::Plugin &plugin, const Block &block, double *outputs) {
  const std::vector<const double *> inputs = pointers(block.columns);
  return plugin.evalFunction()(block.row->identifier, block.row->argCount, inputs.data(), nullptr,
                               static_cast<int>(block.columns[0].size()), outputs);
}

// The flags raised by evaluating the block, kept out of line so that no
// computation moves across the flag calls.
[[gnu::noinline]] int flagsOfPlugin(const plughost::Plugin &plugin, const Block &block) {
  std::vector<double> outputs(block.columns[0].size());
  std::feclearexcept(FE_ALL_EXCEPT);
  evalPlugin(plugin, block, outputs.data());
  return std::fetestexcept(comparedFlags);
}

[[gnu::noinline]] int flagsOfTranscription(const Block &block) {
  std::vector<double> outputs(block.columns[0].size());
  const int points = static_cast<int>(block.columns[0].size());
  std::feclearexcept(FE_ALL_EXCEPT);
  reference::eval(*block.row, block.row->identifier, block.row->argCount, block.columns, points,
                  outputs.data());
  return std::fetestexcept(comparedFlags);
}

std::string flagNames(int flags) {
  std::string names;
  for (const auto &[flag, name] : {std::pair{FE_INVALID, "invalid"},
                                   {FE_DIVBYZERO, "divbyzero"},
                                   {FE_OVERFLOW, "overflow"},
                                   {FE_UNDERFLOW, "underflow"}})
    if (flags & flag)
      names += std::string(names.empty() ? "" : " ") + name;
  return names.empty() ? "none" : names;
}

#if defined(__GLIBC__)
// Whether an enabled trap fires here at all: trapping is optional on ARM
// (most cores ignore the enable bits) and qemu-user does not emulate it.
bool trapsFire() {
  static const bool fire = [] {
    const pid_t child = fork();
    if (child == 0) {
      if (feenableexcept(FE_INVALID) == -1)
        std::_Exit(1);
      volatile double zero = 0;
      volatile double quotient = zero / zero;
      static_cast<void>(quotient);
      std::_Exit(0);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFSIGNALED(status) &&
           WTERMSIG(status) == SIGFPE;
  }();
  return fire;
}

constexpr const char *noTrapsReason =
    "floating-point traps do not fire on this CPU or emulator; the flag tests still run";

// Runs in the death test's child process: evaluates the block with the
// traps enabled, and exits normally unless a trap fires.
void evaluateWithTraps(const plughost::Plugin &plugin, const Block &block) {
  std::vector<double> outputs(block.columns[0].size());
  feenableexcept(trappedExceptions);
  evalPlugin(plugin, block, outputs.data());
  std::_Exit(0);
}
#endif

class OrdinaryBlock : public ::testing::TestWithParam<Block> {};

#if defined(__GLIBC__)
TEST_P(OrdinaryBlock, RunsWithTrapsEnabled) {
  if (!trapsFire())
    GTEST_SKIP() << noTrapsReason;
  const Block &block = GetParam();
  const plughost::Plugin plugin = loadPlugin(block.row->identifier);
  EXPECT_EXIT(evaluateWithTraps(plugin, block), ::testing::ExitedWithCode(0), "");
}
#else
TEST_P(OrdinaryBlock, RunsWithTrapsEnabled) {
  GTEST_SKIP() << "trapping needs feenableexcept, a glibc extension";
}
#endif

TEST_P(OrdinaryBlock, RaisesTheFlagsOfTheWrittenFormula) {
  const Block &block = GetParam();
  const plughost::Plugin plugin = loadPlugin(block.row->identifier);
  EXPECT_EQ(flagNames(flagsOfPlugin(plugin, block)), flagNames(flagsOfTranscription(block)));
  EXPECT_EQ(flagsOfTranscription(block) & (FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW), 0)
      << "not an ordinary block: the written formula raises "
      << flagNames(flagsOfTranscription(block));
}

INSTANTIATE_TEST_SUITE_P(FloatingPoint, OrdinaryBlock, ::testing::ValuesIn(ordinaryBlocks()),
                         [](const auto &info) { return std::string(info.param.name); });

class RaisingBlock : public ::testing::TestWithParam<Block> {};

TEST_P(RaisingBlock, RaisesTheFlagsOfTheWrittenFormula) {
  const Block &block = GetParam();
  const plughost::Plugin plugin = loadPlugin(block.row->identifier);
  const int expected = flagsOfTranscription(block);
  EXPECT_NE(expected, 0) << "the written formula raises nothing here";
  EXPECT_EQ(flagNames(flagsOfPlugin(plugin, block)), flagNames(expected));
}

INSTANTIATE_TEST_SUITE_P(FloatingPoint, RaisingBlock, ::testing::ValuesIn(raisingBlocks()),
                         [](const auto &info) { return std::string(info.param.name); });

#if defined(__GLIBC__)
// The trap test can fail: 0/0 in the written formula kills the child.
TEST(FloatingPointTraps, ChildDiesWhereTheWrittenFormulaDividesZeroByZero) {
  if (!trapsFire())
    GTEST_SKIP() << noTrapsReason;
  const Block block = raisingBlocks()[3];
  const plughost::Plugin plugin = loadPlugin(block.row->identifier);
  EXPECT_EXIT(evaluateWithTraps(plugin, block), ::testing::KilledBySignal(SIGFPE), "");
}
#endif

} // namespace
