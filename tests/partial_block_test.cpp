// Blocks that fail part-way: which elements were written, which kept, and
// which message ends up in the slot.
#include "plugin_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

// Runs a plug-in's eval once on a small block of points and checks the result, the message slot
// and every output element. Each table entry gives the input columns and the expected outcome, and
// one parameterized test serves them all. Outputs are judged against a sentinel bit pattern: an
// element still holding it counts as unwritten.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

struct PartialCase {
  // Becomes the gtest case name, so it must be unique in the table and hold only letters, digits
  // and underscores.
  const char *name;
  const char *identifier;
  // One inner vector per argument; the number of columns is passed to eval as the argument count.
  std::vector<std::vector<double>> columns;
  int result;
  const char *message;      // null: the slot stays empty
  // For a block that succeeds this is the whole point count, such as 6 in heliumAllGood.
  int writtenBeforeFailure; // elements that hold a value
  // True where the point's NaN result is stored before it is reported, false where a negative
  // input is refused with nothing stored.
  bool failingElementWritten;
};

void PrintTo(const PartialCase &c, std::ostream *os) { *os << c.name; }

class PartialBlock : public ::testing::TestWithParam<PartialCase> {};

TEST_P(PartialBlock, StopsAtTheFirstFailingPoint) {
  const PartialCase &c = GetParam();
  const plughost::Plugin plugin = loadPlugin(c.identifier);
  plughost::CallBlock block(c.columns);
  EXPECT_EQ(block.call(plugin.evalFunction(), c.identifier, static_cast<int>(block.columnCount())),
            c.result);
  if (c.message)
    EXPECT_STREQ(plugin.lastError(), c.message);
  else
    EXPECT_EQ(plugin.lastError(), nullptr);

  // heliumNanStoredAndReported gives 1 + 1 = 2, so outputs 0 and 1 must be written and output 2
  // untouched; heliumNegativeStopsUnwritten gives 1 + 0 = 1.
  const std::size_t written =
      static_cast<std::size_t>(c.writtenBeforeFailure) + (c.failingElementWritten ? 1 : 0);
  EXPECT_EQ(block.firstUntouched(), std::min(written, block.points()));
  const std::span<const double> outputs = block.outputs();
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    SCOPED_TRACE(i);
    // Compares bits because a NaN is unequal to everything under ==, itself included.
    if (i < written)
      EXPECT_NE(bits(outputs[i]), bits(sentinel));
    else
      EXPECT_EQ(bits(outputs[i]), bits(sentinel));
  }
  // The loop shows only that something was stored; this shows it was the NaN. The null test must
  // precede the std::string construction.
  if (c.failingElementWritten && c.message && std::string(c.message) == "Output is nan") {
    EXPECT_TRUE(std::isnan(outputs[static_cast<std::size_t>(c.writtenBeforeFailure)]));
  }
}

const char *const helium = "PLUG_heliumHeatCap_v1";
const char *const ratio = "PLUG_ratioStep_v1";
const char *const band = "PLUG_bandRelax_v1";

// The helium cases pin the limit at zero: -0.0 succeeds, while -4.9e-324, the negative double
// nearest zero, fails.
INSTANTIATE_TEST_SUITE_P(
    Blocks, PartialBlock,
    ::testing::Values(
        PartialCase{"heliumNegativeStopsUnwritten",
                    helium,
                    {{3.0, -1.0, 5.0}},
                    0,
                    "T is negative!",
                    1,
                    false},
        PartialCase{
            "heliumNanStoredAndReported", helium, {{3.0, nan, 5.0}}, 0, "Output is nan", 1, true},
        PartialCase{"heliumInfinityGivesNan", helium, {{inf, 3.0}}, 0, "Output is nan", 0, true},
        PartialCase{
            "heliumTinyNegativeFirst", helium, {{-4.9e-324, 1.0}}, 0, "T is negative!", 0, false},
        PartialCase{
            "heliumAllGood", helium, {{0.0, -0.0, 2.17, 4.3, 15.0, 300.0}}, 1, nullptr, 6, false},
        PartialCase{"ratioInfOverInf",
                    ratio,
                    {{1.0, 2.0, inf, 1.0}, {0.5, 1.0, -inf, 0.0}},
                    0,
                    "Output is nan",
                    2,
                    true},
        PartialCase{"ratioNanValue", ratio, {{2.0, inf}, {nan, nan}}, 0, "Output is nan", 0, true},
        PartialCase{"ratioNanReference",
                    ratio,
                    {{1.0, nan, 1.0}, {0.5, 1.0, 0.5}},
                    0,
                    "Output is nan",
                    1,
                    true},
        PartialCase{"ratioZeroReferenceNanValue",
                    ratio,
                    {{0.0, 1.0}, {nan, 0.5}},
                    0,
                    "Output is nan",
                    0,
                    true},
        PartialCase{"bandNoOutputCheck",
                    band,
                    {{1.0, 2.0, inf, nan},
                     {0.0, 0.0, 0.0, 0.0},
                     {1.0, 2.0, inf, 0.0},
                     {0.0, -1.0, 1.0, 1.0},
                     {1.0, 1.0, 1.0, 1.0},
                     {-1.0, 1.0, 1.0, 1.0}},
                    1,
                    nullptr,
                    4,
                    false}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
