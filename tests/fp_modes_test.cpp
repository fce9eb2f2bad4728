// The plug-ins in every floating-point environment a host may leave set:
// each rounding mode with each combination of the denormal controls
// (fp_environment.hpp).  In each, a block evaluated by the plug-in and by the
// transcription in reference.hpp, evaluated in the same mode with the same
// pow, gives the same result, message and bits in every output element, and
// the plug-in raises no flag the transcription does not.  Where traps fire,
// with each exception unmasked on its own, the plug-in traps only where the
// transcription does.
#include "fp_environment.hpp"
#include "plugin_fixture.hpp"
#include "reference.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

using Columns = std::vector<std::vector<double>>;
using fp_environment::flagNames;
using fp_environment::Mode;
using fp_environment::modes;
using fp_environment::runInMode;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double denormMin = std::numeric_limits<double>::denorm_min();

double fromBits(std::uint64_t raw) { return std::bit_cast<double>(raw); }

// NaNs of both signs with payloads, quiet and signalling: the NaN rule
// decides which of two reaches the result.
const double nanA = fromBits(0x7ff80000deadbeefULL);
const double nanB = fromBits(0xfff800000000cafeULL);
const double signallingA = fromBits(0x7ff0000000000001ULL);
const double signallingB = fromBits(0xfff4000000000123ULL);

std::vector<double> specials() {
  return {0.0,
          -0.0,
          denormMin,
          -denormMin,
          DBL_MIN - denormMin,
          DBL_MIN,
          -DBL_MIN,
          1e-300,
          1e-160,
          0.5,
          1.0,
          -1.0,
          2.0,
          3.0,
          1e300,
          DBL_MAX,
          -DBL_MAX,
          inf,
          -inf,
          nanA,
          nanB,
          signallingA,
          signallingB,
          std::numeric_limits<double>::quiet_NaN()};
}

std::string describe(const Columns &columns, std::size_t i) {
  std::ostringstream text;
  text << "point " << i << " (argument bits";
  for (const auto &column : columns)
    text << ' ' << bits(column[i]);
  text << ')';
  return text.str();
}

class FloatingPointModes : public ::testing::TestWithParam<const reference::Row *> {
protected:
  const reference::Row &row() const { return *GetParam(); }

  // One block in `mode` through the plug-in and through the transcription.
  void compare(const Columns &columns, const Mode &mode) {
    const std::size_t points = columns[0].size();
    plughost::CallBlock block(columns);
    int result = 0;
    const fp_environment::Outcome plugin = runInMode(mode, [&] {
      result = block.call(plugin_->evalFunction(), row().identifier, row().argCount);
      return result;
    });
    std::vector<double> expected(points, sentinel);
    reference::Outcome outcome;
    const fp_environment::Outcome transcription = runInMode(mode, [&] {
      outcome = reference::eval(row(), row().identifier, row().argCount, columns,
                                static_cast<int>(points), expected.data());
      return outcome.result;
    });
    ++comparedBlocks_;
    ASSERT_EQ(result, outcome.result) << mode.name;
    if (result == 0) {
      ASSERT_EQ(std::string(plugin_->lastError()), outcome.message) << mode.name;
    }
    for (std::size_t i = 0; i < points; ++i)
      ASSERT_TRUE(reference::sameBits(block.outputs()[i], expected[i]))
          << mode.name << ", " << describe(columns, i) << ": plug-in " << bits(block.outputs()[i])
          << ", transcription " << bits(expected[i]);
    const unsigned extra = plugin.flags & ~transcription.flags;
    ASSERT_EQ(flagNames(extra), "none")
        << mode.name << ": the plug-in raises " << flagNames(plugin.flags) << ", the transcription "
        << flagNames(transcription.flags) << "; block of " << points << " from "
        << describe(columns, 0);
  }

  void compareInEveryMode(const Columns &columns) {
    for (const Mode &mode : modes()) {
      compare(columns, mode);
      if (HasFatalFailure())
        return;
    }
  }

  // Every point on its own (so that a failing point hides none behind it),
  // in every mode, and with each trap.
  void comparePointByPoint(const Columns &columns) {
    for (std::size_t i = 0; i < columns[0].size(); ++i) {
      Columns single;
      for (const auto &column : columns)
        single.push_back({column[i]});
      compareInEveryMode(single);
      if (HasFatalFailure())
        return;
      compareTraps(single);
      if (HasFatalFailure())
        return;
    }
  }

  // The same points in consecutive blocks of `length`, which the vector
  // kernels take.
  void compareInBlocks(const Columns &columns, std::size_t length) {
    for (std::size_t first = 0; first < columns[0].size(); first += length) {
      Columns block;
      for (const auto &column : columns)
        block.emplace_back(
            column.begin() + static_cast<std::ptrdiff_t>(first),
            column.begin() + static_cast<std::ptrdiff_t>(std::min(first + length, column.size())));
      compareInEveryMode(block);
      if (HasFatalFailure())
        return;
      compareTraps(block);
      if (HasFatalFailure())
        return;
    }
  }

  void compareTraps(const Columns &columns) {
#if FP_ENVIRONMENT_TRAPS
    if (!fp_environment::trapsFire())
      return;
    const int points = static_cast<int>(columns[0].size());
    for (const Mode &mode : modes())
      for (const fp_environment::Trap &trap : fp_environment::traps) {
        // Nothing is allocated in a call that a trap may abandon.
        plughost::CallBlock block(columns);
        const double *const *inputs = block.inputs();
        double *outputs = block.outputs().data();
        const bool plugin = fp_environment::trapsIn(mode, trap.flag, [&] {
          return plugin_->evalFunction()(row().identifier, row().argCount, inputs, nullptr, points,
                                         outputs);
        });
        std::vector<double> expected(columns[0].size());
        const bool transcription = fp_environment::trapsIn(mode, trap.flag, [&] {
          return reference::eval(row(), row().identifier, row().argCount, columns, points,
                                 expected.data())
              .result;
        });
        ++comparedTraps_;
        ASSERT_TRUE(transcription || !plugin)
            << mode.name << ", " << trap.name << " unmasked: the plug-in traps, the "
            << "transcription does not; " << describe(columns, 0);
      }
#else
    static_cast<void>(columns);
#endif
  }

  // Blocks of 1 to `longest` points drawn by `draw`, each in one mode in
  // turn; every tenth also with each trap in every mode.
  void compareRandomBlocks(int blocks, const std::function<std::vector<double>()> &draw,
                           int longest = 70) {
    std::uniform_int_distribution<int> length(1, longest);
    for (int b = 0; b < blocks; ++b) {
      Columns columns(static_cast<std::size_t>(row().argCount));
      for (int i = length(rng_); i > 0; --i) {
        const std::vector<double> args = draw();
        for (std::size_t k = 0; k < args.size(); ++k)
          columns[k].push_back(args[k]);
      }
      compare(columns, modes()[static_cast<std::size_t>(b) % modes().size()]);
      if (HasFatalFailure())
        return;
      if (b % 10 == 0)
        compareTraps(columns);
      if (HasFatalFailure())
        return;
    }
  }

  double uniform(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng_);
  }
  double logUniform(double lo, double hi) { return std::exp(uniform(std::log(lo), std::log(hi))); }
  double anyDouble() { return std::bit_cast<double>(rng_()); }
  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  // `args` with, now and then, one argument replaced by a special value.
  std::vector<double> sprinkled(std::vector<double> args) {
    const std::vector<double> values = specials();
    for (double &arg : args)
      if (below(8) == 0)
        arg = values[below(values.size())];
    return args;
  }

  void SetUp() override { plugin_.emplace(loadPlugin(row().identifier)); }
  void TearDown() override {
    RecordProperty("compared_blocks", std::to_string(comparedBlocks_));
    RecordProperty("compared_traps", std::to_string(comparedTraps_));
  }

  std::optional<plughost::Plugin> plugin_;
  std::mt19937_64 rng_{20261218};
  long long comparedBlocks_ = 0;
  long long comparedTraps_ = 0;
};

TEST_P(FloatingPointModes, EdgeValuesGiveTheTranscriptionsBitsAndNoFurtherFlag) {
  Columns columns(static_cast<std::size_t>(row().argCount));
  const auto add = [&](const std::vector<double> &args) {
    for (std::size_t k = 0; k < args.size(); ++k)
      columns[k].push_back(args[k]);
  };
  const std::vector<double> values = specials();
  if (&row() == &reference::helium) {
    for (double v : {0.0, 2.17, 2.5, 4.3, 15.0, 300.0, 1e-26, 1e154, std::sqrt(DBL_MAX)})
      for (double t : {std::nextafter(v, -inf), v, std::nextafter(v, inf)})
        add({t});
    for (double v : values)
      add({v});
  } else if (&row() == &reference::ratio) {
    for (double reference : values)
      for (double value : values)
        add({reference, value});
  } else {
    // The band's operands over the specials; then two NaNs meeting in the
    // band edge's product, the weight sum and the blend's product.
    for (double x : values)
      for (double prev : {0.0, 1.0, denormMin, inf, nanA, signallingB})
        for (double halfWidth : {0.0, -0.5, 2.0, inf, nanB, denormMin})
          add({x, 0.5, prev, halfWidth, 0.25, 0.75});
    for (double first : {nanA, nanB, signallingA, signallingB})
      for (double second : {nanA, nanB, signallingA, signallingB}) {
        add({first, 0, 0, second, 1, 1}); // halfWidth * d, both NaN
        add({1, 0, 1, 2, first, second}); // wBand + wTarget
        add({1, second, 1, 2, first, 1}); // weight * (band - target)
        add({first, 0, second, 0, 1, 1}); // x - prev
        add({5, 0, 1, 1, first, 1e-310}); // the weight's quotient
      }
  }
  comparePointByPoint(columns);
  ASSERT_FALSE(HasFatalFailure());
  compareInBlocks(columns, 9);
}

TEST_P(FloatingPointModes, RandomBlocksGiveTheTranscriptionsBitsAndNoFurtherFlag) {
  const auto ordinary = [&]() -> std::vector<double> {
    if (&row() == &reference::helium)
      return {below(2) ? uniform(0, 20) : logUniform(1e-30, 1e6)};
    if (&row() == &reference::ratio) {
      const double reference = logUniform(1e-3, 1e3);
      return {reference, reference * uniform(-2, 2)};
    }
    return {uniform(-10, 10), uniform(-10, 10), uniform(-10, 10),
            uniform(-1, 6),   uniform(0, 1),    uniform(0, 1)};
  };
  compareRandomBlocks(400, ordinary);
  ASSERT_FALSE(HasFatalFailure());
  compareRandomBlocks(400, [&] { return sprinkled(ordinary()); });
  ASSERT_FALSE(HasFatalFailure());
  // Long blocks with a special value at about one point in a thousand, so
  // that most run on past the first few: the paths kernels keep for long
  // blocks, and the point where such a block changes path.
  compareRandomBlocks(
      64, [&] { return below(1000) == 0 ? sprinkled(sprinkled(ordinary())) : ordinary(); }, 10000);
  ASSERT_FALSE(HasFatalFailure());
  compareRandomBlocks(400, [&] {
    std::vector<double> args(static_cast<std::size_t>(row().argCount));
    for (double &arg : args)
      arg = anyDouble();
    return args;
  });
}

INSTANTIATE_TEST_SUITE_P(FloatingPoint, FloatingPointModes, ::testing::ValuesIn(reference::rows),
                         [](const auto &info) {
                           const std::string name = info.param->identifier; // PLUG_<name>_v1
                           return name.substr(5, name.size() - 8);
                         });

} // namespace
