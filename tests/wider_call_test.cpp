// Hosts that call eval through a wider function type: some pass further
// parameters after the six (an output array for imaginary parts, a context
// pointer).  The plug-in must read only its six, so results, messages and
// the elements left untouched are those of the six-parameter call, and the
// extra arrays stay as the host filled them.
#include "plugin_fixture.hpp"
#include "reference.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

using WiderEval = int(const char *functionName, int argCount, const double *const *inputs,
                      void *reserved, int pointCount, double *outputs, double *imaginaryOutputs,
                      void *hostContext);

// The same code address, seen as the host sees it.  Through void (*)() so
// that the compiler takes the cast as intended.
WiderEval *asWider(plugin_eval_fn *eval) {
  return reinterpret_cast<WiderEval *>(reinterpret_cast<void (*)()>(eval));
}

struct CallCase {
  const char *name;
  const reference::Row *row;
  const char *functionName; // null: the row's identifier
  int argCountOffset;
  std::vector<std::vector<double>> columns; // later arguments repeat the last column
  int result;                               // of either call
};

void PrintTo(const CallCase &c, std::ostream *os) { *os << c.name; }

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

std::vector<CallCase> cases() {
  return {
      {"helium_succeeds", &reference::helium, nullptr, 0, {{0.5, 2.2, 3.0, 10.0, 300.0}}, 1},
      {"helium_stops_at_negative", &reference::helium, nullptr, 0, {{3.0, 4.0, -1.0, 5.0}}, 0},
      {"helium_stores_nan", &reference::helium, nullptr, 0, {{3.0, nan, 5.0}}, 0},
      {"helium_wrong_identifier", &reference::helium, "PLUG_heliumHeatCap_v2", 0, {{3.0}}, 0},
      {"helium_wrong_count", &reference::helium, nullptr, 1, {{3.0}}, 0},
      {"helium_empty_block", &reference::helium, nullptr, 0, {{}}, 1},
      {"ratio_succeeds", &reference::ratio, nullptr, 0, {{2.0, -4.0, 1.0}, {0.5, 3.0, 7.0}}, 1},
      {"ratio_stops_at_nan", &reference::ratio, nullptr, 0, {{2.0, nan, 1.0}, {0.5, 1.0, 0.0}}, 0},
      {"ratio_wrong_count", &reference::ratio, nullptr, -1, {{2.0}, {1.0}}, 0},
      {"band_succeeds",
       &reference::band,
       nullptr,
       0,
       {{1.0, 5.0, -2.0}, {0.0, 1.0, 0.5}, {2.0, 2.0, 0.0}, {0.5, 1.0, 3.0}, {0.5}, {0.5}},
       1},
      {"band_zero_weight_sum",
       &reference::band,
       nullptr,
       0,
       {{1.0, 1.0, 1.0}, {0.0}, {2.0}, {0.5}, {0.5, 1.0, 0.5}, {0.5, -1.0, 0.5}},
       1},
      {"band_wrong_identifier", &reference::band, "PLUG_bandrelax_v1", 0, {{1.0}, {0.0}, {2.0}}, 0},
  };
}

// One call's observable effects.
struct Observed {
  int result = -1;
  std::string message;
  std::vector<double> outputs;
};

class WiderCall : public ::testing::TestWithParam<CallCase> {
protected:
  const CallCase &c = GetParam();
  std::size_t points = 0;
  std::vector<std::vector<double>> columns;
  std::vector<const double *> inputs;

  void SetUp() override {
    for (const auto &column : c.columns)
      points = std::max(points, column.size());
    for (int k = 0; k < c.row->argCount; ++k) {
      const std::size_t source =
          std::min<std::size_t>(static_cast<std::size_t>(k), c.columns.size() - 1);
      std::vector<double> column = c.columns[source];
      column.resize(points, column.empty() ? 0.0 : column.back());
      columns.push_back(column);
    }
    for (const auto &column : columns)
      inputs.push_back(column.data());
  }

  const char *functionName() const { return c.functionName ? c.functionName : c.row->identifier; }
  int argCount() const { return c.row->argCount + c.argCountOffset; }

  static std::string messageOf(const plughost::Plugin &plugin) {
    return plugin.lastError() ? plugin.lastError() : "(null)";
  }
};

TEST_P(WiderCall, ActsAsTheSixParameterCallAndLeavesTheExtraArraysAlone) {
  Observed six;
  {
    const plughost::Plugin plugin = loadPlugin(c.row->identifier);
    six.outputs.assign(points + 1, sentinel);
    six.result = plugin.evalFunction()(functionName(), argCount(), inputs.data(), nullptr,
                                       static_cast<int>(points), six.outputs.data());
    six.message = messageOf(plugin);
  }

  Observed eight;
  // A freshly loaded library, so that its slot starts out as the first one's did.
  const plughost::Plugin plugin = loadPlugin(c.row->identifier);
  eight.outputs.assign(points + 1, sentinel);
  std::vector<double> imaginary(points + 1, sentinel);
  std::vector<double> context(4, sentinel);
  eight.result = asWider(plugin.evalFunction())(functionName(), argCount(), inputs.data(), nullptr,
                                                static_cast<int>(points), eight.outputs.data(),
                                                imaginary.data(), context.data());
  eight.message = messageOf(plugin);

  EXPECT_EQ(six.result, c.result);
  EXPECT_EQ(eight.result, six.result);
  EXPECT_EQ(eight.message, six.message);
  for (std::size_t i = 0; i < six.outputs.size(); ++i)
    EXPECT_TRUE(reference::sameBits(eight.outputs[i], six.outputs[i])) << "output " << i;
  for (std::size_t i = 0; i < imaginary.size(); ++i)
    EXPECT_EQ(bits(imaginary[i]), bits(sentinel)) << "imaginary output " << i;
  for (std::size_t i = 0; i < context.size(); ++i)
    EXPECT_EQ(bits(context[i]), bits(sentinel)) << "host context " << i;
}

INSTANTIATE_TEST_SUITE_P(EveryLibrary, WiderCall, ::testing::ValuesIn(cases()),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
