// Differential tests: each plug-in against the plain transcription in
// reference.hpp, bit for bit, over edge values and random points in every
// branch, including which point fails and with which message.
#include "plugin_fixture.hpp"
#include "reference.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

using Columns = std::vector<std::vector<double>>;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double denormMin = std::numeric_limits<double>::denorm_min();

constexpr int randomPointsPerBranch = 100000;
constexpr std::size_t blockSize = 4096;

// How many blocks of how many points compareMixedBlocks draws, and how
// rarely (one argument in `rarity`) a special value replaces an argument.
struct Mix {
  int blocks = 500;
  int points = 200;
  double rarity = 100;
};

// Each value with its neighbouring doubles on both sides.
std::vector<double> withNeighbours(std::initializer_list<double> values) {
  std::vector<double> out;
  for (double v : values) {
    out.push_back(std::nextafter(v, -inf));
    out.push_back(v);
    out.push_back(std::nextafter(v, inf));
  }
  return out;
}

// The general specials that every argument is tried with.
std::vector<double> specials() {
  return {0.0,  -0.0,   denormMin, -denormMin, DBL_MIN,  -DBL_MIN, 1.0,  -1.0, 0.5,  2.0,
          -2.0, 1e-300, 1e300,     DBL_MAX,    -DBL_MAX, inf,      -inf, nan,  -nan, 3.0};
}

class Differential : public ::testing::Test {
protected:
  std::mt19937_64 rng{20261218};
  long long comparedPoints = 0;

  // Evaluates one block in the plug-in and in the transcription, and
  // compares result, message and every output element bit for bit.
  void compare(const plughost::Plugin &plugin, const reference::Row &row, const Columns &columns) {
    const std::size_t points = columns[0].size();
    plughost::CallBlock block(columns);
    const std::span<const double> actual = block.outputs();
    std::vector<double> expected(points, sentinel);
    const int result = block.call(plugin.evalFunction(), row.identifier, row.argCount);
    const reference::Outcome outcome = reference::eval(row, row.identifier, row.argCount, columns,
                                                       static_cast<int>(points), expected.data());
    comparedPoints += static_cast<long long>(points);
    ASSERT_EQ(result, outcome.result);
    if (result == 0) {
      ASSERT_NE(plugin.lastError(), nullptr);
      ASSERT_EQ(std::string(plugin.lastError()), outcome.message);
    }
    for (std::size_t i = 0; i < points; ++i) {
      if (!reference::sameBits(actual[i], expected[i])) {
        std::string args;
        for (const auto &column : columns)
          args += std::to_string(bits(column[i])) + " ";
        FAIL() << row.identifier << " differs at point " << i << " (argument bits " << args
               << "): plug-in " << actual[i] << ", transcription " << expected[i];
      }
    }
  }

  // Every point on its own, so that failing points do not hide later ones.
  void comparePointByPoint(const plughost::Plugin &plugin, const reference::Row &row,
                           const Columns &columns) {
    for (std::size_t i = 0; i < columns[0].size(); ++i) {
      Columns single;
      for (const auto &column : columns)
        single.push_back({column[i]});
      compare(plugin, row, single);
      if (HasFatalFailure())
        return;
    }
  }

  // n random points drawn by `draw` (one vector of arguments per call),
  // compared in blocks.
  void compareRandom(const plughost::Plugin &plugin, const reference::Row &row, int n,
                     const std::function<std::vector<double>()> &draw) {
    for (int done = 0; done < n;) {
      const int count = std::min<int>(static_cast<int>(blockSize), n - done);
      Columns columns(static_cast<std::size_t>(row.argCount));
      for (int i = 0; i < count; ++i) {
        const std::vector<double> args = draw();
        for (std::size_t k = 0; k < args.size(); ++k)
          columns[k].push_back(args[k]);
      }
      compare(plugin, row, columns);
      if (HasFatalFailure())
        return;
      done += count;
    }
  }

  // Random blocks with specials mixed in (each argument one in `rarity`):
  // both sides must stop at the same point with the same message.
  void compareMixedBlocks(const plughost::Plugin &plugin, const reference::Row &row,
                          const std::function<std::vector<double>()> &draw, Mix mix = {}) {
    const std::vector<double> special = specials();
    std::uniform_int_distribution<std::size_t> pick(0, special.size() - 1);
    std::bernoulli_distribution sprinkle(1 / mix.rarity);
    for (int block = 0; block < mix.blocks; ++block) {
      Columns columns(static_cast<std::size_t>(row.argCount));
      for (int i = 0; i < mix.points; ++i) {
        std::vector<double> args = draw();
        for (double &arg : args)
          if (sprinkle(rng))
            arg = special[pick(rng)];
        for (std::size_t k = 0; k < args.size(); ++k)
          columns[k].push_back(args[k]);
      }
      compare(plugin, row, columns);
      if (HasFatalFailure())
        return;
    }
  }

  double uniform(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
  }
  double logUniform(double lo, double hi) { return std::exp(uniform(std::log(lo), std::log(hi))); }
  double randomSign(double x) { return std::bernoulli_distribution(0.5)(rng) ? x : -x; }
};

TEST_F(Differential, HeliumHeatCap) {
  const reference::Row &row = reference::helium;
  const plughost::Plugin plugin = loadPlugin(row.identifier);

  std::vector<double> edges =
      withNeighbours({0.0, 2.17, 2.5, 4.3, 15.0, 1.0, 1e154, std::sqrt(DBL_MAX), DBL_MAX, DBL_MIN,
                      denormMin, -denormMin, 4.29, 300.0});
  for (double v : specials())
    edges.push_back(v);
  comparePointByPoint(plugin, row, {edges});
  ASSERT_FALSE(HasFatalFailure());

  const std::pair<double, double> ranges[] = {
      {0.0, 2.17}, {2.17, 2.5}, {2.5, 4.3}, {4.3, 15.0}, {15.0, 1000.0}};
  for (const auto &range : ranges) {
    SCOPED_TRACE(range.first);
    compareRandom(plugin, row, randomPointsPerBranch,
                  [&] { return std::vector{uniform(range.first, range.second)}; });
    ASSERT_FALSE(HasFatalFailure());
  }
  compareRandom(plugin, row, randomPointsPerBranch,
                [&] { return std::vector{logUniform(1e-300, 1e-2)}; });
  compareRandom(plugin, row, randomPointsPerBranch,
                [&] { return std::vector{logUniform(1e3, 1e160)}; });
  compareMixedBlocks(plugin, row, [&] { return std::vector{uniform(-0.5, 30.0)}; });
  RecordProperty("compared_points", std::to_string(comparedPoints));
  EXPECT_GE(comparedPoints, 300000);
}

TEST_F(Differential, RatioStep) {
  const reference::Row &row = reference::ratio;
  const plughost::Plugin plugin = loadPlugin(row.identifier);

  Columns edges(2);
  std::vector<double> values = specials();
  for (double v : {1.0 - DBL_EPSILON, 1.0 + 2 * DBL_EPSILON, 1e-17, 1e16, 0.25})
    values.push_back(v);
  for (double reference : values)
    for (double value : values) {
      edges[0].push_back(reference);
      edges[1].push_back(value);
    }
  comparePointByPoint(plugin, row, edges);
  ASSERT_FALSE(HasFatalFailure());

  const auto reference = [&] { return randomSign(logUniform(1e-6, 1e6)); };
  // Inside the step, at or beyond |reference|, and so small that s rounds to 1.
  compareRandom(plugin, row, randomPointsPerBranch, [&] {
    const double r = reference();
    return std::vector{r, randomSign(r * uniform(0.0, 1.0))};
  });
  compareRandom(plugin, row, randomPointsPerBranch, [&] {
    const double r = reference();
    return std::vector{r, randomSign(r * uniform(1.0, 10.0))};
  });
  compareRandom(plugin, row, randomPointsPerBranch, [&] {
    const double r = reference();
    return std::vector{r, randomSign(r * logUniform(1e-300, 1e-15))};
  });
  compareRandom(plugin, row, randomPointsPerBranch / 10, [&] {
    return std::vector{randomSign(0.0), randomSign(logUniform(1e-300, 1e300))};
  });
  const auto ordinary = [&] {
    const double r = reference();
    return std::vector{r, r * uniform(-1.5, 1.5)};
  };
  compareMixedBlocks(plugin, row, ordinary);
  ASSERT_FALSE(HasFatalFailure());
  // Long blocks that mostly run on past their first special value.
  compareMixedBlocks(plugin, row, ordinary, {.blocks = 40, .points = 10000, .rarity = 4000});
  EXPECT_GE(comparedPoints, 300000);
}

TEST_F(Differential, BandRelax) {
  const reference::Row &row = reference::band;
  const plughost::Plugin plugin = loadPlugin(row.identifier);

  // The band arguments over all specials, with three blends.
  Columns edges(6);
  const std::vector<double> values = specials();
  const double blends[][3] = {{0.0, 1.0, 1.0}, {0.25, 0.0, 1.0}, {-1.0, 1.0, 0.0}};
  for (double x : values)
    for (double prev : values)
      for (double halfWidth : {0.0, -0.0, 0.5, 1.0, -0.5, inf, nan, denormMin})
        for (const auto &blend : blends) {
          const double args[] = {x, blend[0], prev, halfWidth, blend[1], blend[2]};
          for (std::size_t k = 0; k < 6; ++k)
            edges[k].push_back(args[k]);
        }
  compare(plugin, row, edges); // no output check: one block holds them all
  ASSERT_FALSE(HasFatalFailure());

  const auto draw = [&](double halfLo, double halfHi) {
    return std::vector{uniform(-10, 10),        uniform(-10, 10), uniform(-10, 10),
                       uniform(halfLo, halfHi), uniform(0, 1),    uniform(0, 1)};
  };
  compareRandom(plugin, row, randomPointsPerBranch, [&] { return draw(5, 25); }); // mostly held
  compareRandom(plugin, row, randomPointsPerBranch, [&] { return draw(0, 2); });  // mostly clamped
  compareRandom(plugin, row, randomPointsPerBranch, [&] { return draw(-3, 0); }); // negative width
  compareRandom(plugin, row, randomPointsPerBranch / 10, [&] {
    std::vector<double> args = draw(0, 10);
    args[5] = -args[4]; // zero weight sum
    return args;
  });
  compareMixedBlocks(plugin, row, [&] { return draw(-1, 10); });
  EXPECT_GE(comparedPoints, 300000);
}

// outputs may be the same array as an input: the point's arguments are read
// before its value is stored.
TEST_F(Differential, InPlaceGivesTheSameBits) {
  for (const reference::Row *row : reference::rows) {
    SCOPED_TRACE(row->identifier);
    const plughost::Plugin plugin = loadPlugin(row->identifier);
    Columns columns(static_cast<std::size_t>(row->argCount));
    for (int i = 0; i < 1000; ++i)
      for (auto &column : columns)
        column.push_back(uniform(0.1, 20.0));
    std::vector<const double *> inputs;
    for (const auto &column : columns)
      inputs.push_back(column.data());
    std::vector<double> separate(1000);
    ASSERT_EQ(plugin.evalFunction()(row->identifier, row->argCount, inputs.data(), nullptr, 1000,
                                    separate.data()),
              1);
    for (std::size_t k = 0; k < columns.size(); ++k) {
      Columns aliased = columns;
      std::vector<const double *> aliasedInputs;
      for (const auto &column : aliased)
        aliasedInputs.push_back(column.data());
      ASSERT_EQ(plugin.evalFunction()(row->identifier, row->argCount, aliasedInputs.data(), nullptr,
                                      1000, aliased[k].data()),
                1);
      for (std::size_t i = 0; i < 1000; ++i)
        ASSERT_TRUE(reference::sameBits(aliased[k][i], separate[i]))
            << "argument " << k << " point " << i;
    }
  }
}

} // namespace
