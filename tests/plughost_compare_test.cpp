// plughost compare: two builds of a function told apart point by point, as
// a user runs it; and the distance in ulps it judges by.
#include "compare_report.hpp"
#include "plughost_run.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace testing_support;

std::string userBuild(const std::string &build) {
  return std::string(PLUGHOST_FIXTURE_DIR) + "/" + build + "/" +
         plughost::pluginFileName("PLUG_dampedSpring_v1");
}
const std::string spring = userBuild("user");
const std::string springOneUlpOff = userBuild("user_one_ulp_off");
const std::string springFailsElsewhere = userBuild("user_fails_elsewhere");

// The value of a "label: N" line of the report.
std::optional<long long> countOf(const std::string &report, const std::string &label) {
  for (const std::string &line : lines(report)) {
    if (line.starts_with(label + ":"))
      return std::stoll(line.substr(label.size() + 1));
  }
  return std::nullopt;
}

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

TEST(CompareUlps, DistanceCountsTheDoublesBetween) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double tiny = std::numeric_limits<double>::denorm_min();
  const double largest = std::numeric_limits<double>::max();
  struct Case {
    double a, b;
    std::optional<std::uint64_t> ulps;
  };
  for (const Case &c : std::vector<Case>{{1.0, 1.0, 0},
                                         {1.0, std::nextafter(1.0, 2.0), 1},
                                         {std::nextafter(1.0, 0.0), std::nextafter(1.0, 2.0), 2},
                                         {-1.0, std::nextafter(-1.0, -2.0), 1},
                                         {0.0, -0.0, 1}, // other bits: never the same at --ulps 0
                                         {-tiny, tiny, 3},
                                         {largest, inf, 1},
                                         {-inf, inf, 0xffe0000000000001ULL},
                                         {nan, -nan, 0}, // a NaN equals a NaN
                                         {nan, 1.0, std::nullopt},
                                         {inf, nan, std::nullopt}}) {
    EXPECT_EQ(plughost::ulpDistance(c.a, c.b), c.ulps) << c.a << " " << c.b;
    EXPECT_EQ(plughost::ulpDistance(c.b, c.a), c.ulps) << c.b << " " << c.a;
  }
  EXPECT_EQ(plughost::relativeDifference(2.0, 1.0), 0.5);
  EXPECT_EQ(plughost::relativeDifference(0.0, -0.0), 0.0);
  EXPECT_EQ(plughost::relativeDifference(1.0, inf), inf);
}

// Every function against itself, on the sample of its ordinary ranges and
// their edges: every row the same bits (helium's negative edge fails on
// both sides alike).
TEST(PlughostCompare, ALibraryAgreesWithItself) {
  for (const std::string &library : {helium, ratio, band, spring}) {
    const ProcessResult run = runPlughost({"compare", library, library});
    EXPECT_EQ(run.status, 0) << library << "\n" << run.out << run.err;
    const std::optional<long long> rows = countOf(run.out, "rows compared");
    ASSERT_TRUE(rows) << run.out;
    EXPECT_GT(*rows, 1000);
    EXPECT_EQ(countOf(run.out, "identical bits").value_or(-1) +
                  countOf(run.out, "both fail alike").value_or(-1),
              *rows)
        << run.out;
    EXPECT_TRUE(contains(run.out, "the two agree")) << run.out;
  }
  const ProcessResult failing = runPlughost({"compare", helium, helium, "-"}, "T\n1\n-1\n-2\n2\n");
  EXPECT_EQ(failing.status, 0) << failing.out << failing.err;
  EXPECT_EQ(countOf(failing.out, "both fail alike"), 2) << failing.out;
}

// A build one ulp off for positive speeds: v from -5 to 5 in steps of 0.1
// has 50 positive points.
TEST(PlughostCompare, OneUlpOffOverPartOfTheRange) {
  const std::vector<std::string> sweep = {"compare", spring, springOneUlpOff, "--set",   "k=1",
                                          "--set",   "c=2",  "--sweep",       "-5:5:101"};
  const ProcessResult exact = runPlughost(sweep);
  EXPECT_EQ(exact.status, 1) << exact.out << exact.err;
  EXPECT_EQ(countOf(exact.out, "rows compared"), 101) << exact.out;
  EXPECT_EQ(countOf(exact.out, "identical bits"), 51) << exact.out;
  EXPECT_EQ(countOf(exact.out, "values differ"), 50) << exact.out;
  EXPECT_TRUE(contains(exact.out, "(largest 1 ulp, ")) << exact.out;
  EXPECT_EQ(countOf(exact.out, "beyond 0 ulps"), 50) << exact.out;
  // The first differing rows, ten of them: v just below 0.1 is row 52.
  EXPECT_TRUE(contains(exact.out, "differing rows (first 10 of 50):\nrow,k,c,v,A,B,ulps\n52,"))
      << exact.out;
  EXPECT_TRUE(contains(exact.out, "\n56,1,2,0.5,-0.999,-0.9990000000000001,1\n")) << exact.out;
  EXPECT_TRUE(contains(exact.out, "the two disagree")) << exact.out;

  std::vector<std::string> tolerant = sweep;
  tolerant.insert(tolerant.end(), {"--ulps", "1"});
  const ProcessResult within = runPlughost(tolerant);
  EXPECT_EQ(within.status, 0) << within.out << within.err;
  EXPECT_EQ(countOf(within.out, "values differ"), 50) << within.out;
  EXPECT_EQ(countOf(within.out, "beyond 1 ulp"), 0) << within.out;

  // The sample, without input: the positive speeds differ and no more.
  const ProcessResult sampled = runPlughost({"compare", spring, springOneUlpOff});
  EXPECT_EQ(sampled.status, 1) << sampled.out << sampled.err;
  EXPECT_GT(countOf(sampled.out, "values differ").value_or(0), 400) << sampled.out;
  EXPECT_LT(countOf(sampled.out, "values differ").value_or(0), 600) << sampled.out;

  // --rows: every differing row, as CSV.
  const std::string rowsFile = scratchPath("compare_rows.csv");
  std::vector<std::string> withRows = sweep;
  withRows.insert(withRows.end(), {"--rows", rowsFile});
  EXPECT_EQ(runPlughost(withRows).status, 1);
  const std::vector<std::string> written = lines(readFile(rowsFile));
  ASSERT_EQ(written.size(), 51u);
  EXPECT_EQ(written[0], "row,k,c,v,A,B,ulps");
  EXPECT_EQ(written[5], "56,1,2,0.5,-0.999,-0.9990000000000001,1");
  EXPECT_EQ(written[50], "101,1,2,5,-9.999,-9.999000000000002,1");
  std::remove(rowsFile.c_str());
}

// A library against the CSV that eval wrote of it, either way round; then
// the CSV edited in one row.
TEST(PlughostCompare, ALibraryAgreesWithItsEvalCsvAndNamesAnEditedRow) {
  const std::string csv = scratchPath("compare_eval.csv");
  const ProcessResult eval = runPlughost({"eval", helium, "--sweep", "0:20:201", "-o", csv});
  ASSERT_EQ(eval.status, 0) << eval.err;
  for (const auto &[a, b] :
       std::vector<std::pair<std::string, std::string>>{{helium, csv}, {csv, helium}, {csv, csv}}) {
    const ProcessResult run = runPlughost({"compare", a, b});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(countOf(run.out, "identical bits"), 201) << run.out;
  }

  std::vector<std::string> rows = lines(readFile(csv));
  ASSERT_EQ(rows.size(), 202u);
  ASSERT_TRUE(rows[7].starts_with("0.6,")) << rows[7];
  rows[7] = "0.6,12345.5"; // row 7 of the data
  std::string edited;
  for (const std::string &row : rows)
    edited += row + "\n";
  const std::string editedCsv = scratchPath("compare_edited.csv");
  writeFile(editedCsv, edited);
  for (const std::string &other : {helium, csv}) {
    const ProcessResult run = runPlughost({"compare", other, editedCsv});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(countOf(run.out, "values differ"), 1) << run.out;
    EXPECT_TRUE(contains(run.out, "differing rows (1):\nrow,T,A,B,ulps\n7,0.6,")) << run.out;
    EXPECT_TRUE(contains(run.out, ",12345.5,")) << run.out;
  }

  // Two CSVs are compared row by row only on the same inputs.
  rows[7] = "0.7,12345.5";
  std::string moved;
  for (const std::string &row : rows)
    moved += row + "\n";
  writeFile(editedCsv, moved);
  const ProcessResult other = runPlughost({"compare", csv, editedCsv});
  EXPECT_EQ(other.status, 2) << other.out;
  EXPECT_TRUE(contains(other.err, "row 7 has other inputs")) << other.err;
  std::remove(csv.c_str());
  std::remove(editedCsv.c_str());
}

// Failures are judged point by point: a point that fails on one side only,
// or with another message, is named, and hides none of the rows after it.
TEST(PlughostCompare, FailuresAtOtherPointsAreNamed) {
  const std::string input = "k,c,v\n1,1,1\n-1,1,1\n1,1,4.5\n1,1,2\n-1,1,4.5\n";
  const ProcessResult run = runPlughost({"compare", spring, springFailsElsewhere, "-"}, input);
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(countOf(run.out, "rows compared"), 5) << run.out;
  EXPECT_EQ(countOf(run.out, "identical bits"), 2) << run.out;
  EXPECT_EQ(countOf(run.out, "one side fails"), 1) << run.out;
  EXPECT_EQ(countOf(run.out, "messages differ"), 2) << run.out;
  EXPECT_TRUE(contains(run.out,
                       "rows whose failures disagree (3):\nrow,k,c,v,A,B\n"
                       "2,-1,1,1,k is negative!,k must not be negative\n"
                       "3,1,1,4.5,-4.499,\"v > 4 & \"\"<too fast>\"\" f\\xc3\\xbcr \\xff\"\n"
                       "5,-1,1,4.5,k is negative!,k must not be negative\n"))
      << run.out;
}

TEST(PlughostCompare, MisusesAreUsageErrors) {
  const std::string csv = scratchPath("compare_usage.csv");
  writeFile(csv, "T,PLUG_heliumHeatCap_v1\n1,2\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  for (const Case &c : std::vector<Case>{
           {{"compare", helium, ratio}, "they are not builds of one function"},
           {{"compare", helium, csv, "-"}, "its argument columns are the inputs"},
           {{"compare", helium, csv, "--sweep", "0:1:2"}, "its argument columns are the inputs"},
           {{"compare", helium, helium, "-", "--sweep", "0:1:2"}, "--sweep generates the input"},
           {{"compare", ratio, csv}, "has 1 argument columns but PLUG_ratioStep_v1 takes 2"},
           {{"compare", helium, helium, "--ulps", "-1"}, "--ulps"},
           {{"compare", helium, scratchPath("missing.csv")}, "missing.csv"}}) {
    const ProcessResult run = runPlughost(c.args);
    EXPECT_EQ(run.status, 2) << c.message << "\n" << run.out;
    EXPECT_TRUE(contains(run.err, c.message)) << run.err;
  }
  std::remove(csv.c_str());
}

// A plug-in that crashes or breaks the interface ends compare and plot
// with status 3, naming it and how, as eval does; one that prints is noted
// and its output kept out of the result.
struct HostileCase {
  std::string fixture;
  int status;
  std::string message;
};

const std::vector<HostileCase> &hostileCases() {
  static const std::vector<HostileCase> cases = {
      {"broken_crash_in_eval", 3, "crashed in eval"},
      {"hostile_writes_past_end", 3, "broke the interface: wrote outside its output array"},
      {"hostile_changes_input", 3, "broke the interface: changed its input: argument 0"},
      {"hostile_returns_two", 3, "broke the interface: returned 2, which is neither"},
      {"hostile_rounds_up", 3, "broke the interface: changed the floating-point control"},
      {"hostile_prints", 0, "wrote"}};
  return cases;
}

// One test per plug-in: ctest runs them side by side.
class PlughostCompareHostile : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PlughostCompareHostile, EndsCompareAndPlotAsEval) {
  const HostileCase &c = hostileCases()[GetParam()];
  const std::string library = fixture(c.fixture);
  const std::string svg = scratchPath(c.fixture + ".svg");
  std::vector<std::string> compare = {"compare", library, library};
  std::vector<std::string> plot = {"plot", library, "-o", svg};
  if (c.status == 0) {
    // Not stopped, it runs every point, each print a write that is dear
    // under an emulator: a few points make the note.
    compare.insert(compare.end(), {"--sweep", "0:1:20"});
    plot.insert(plot.end(), {"--points", "20"});
  }
  for (const std::vector<std::string> &args : {compare, plot}) {
    const ProcessResult run = runPlughost(args);
    EXPECT_EQ(run.status, c.status) << args[0] << "\n" << run.err;
    EXPECT_TRUE(contains(run.err, c.message)) << args[0] << "\n" << run.err;
    EXPECT_TRUE(contains(run.err, c.fixture)) << run.err;
    EXPECT_FALSE(contains(run.out, "9,9,9")) << run.out.substr(0, 200);
  }
  std::remove(svg.c_str());
}

INSTANTIATE_TEST_SUITE_P(, PlughostCompareHostile,
                         ::testing::Range<std::size_t>(0, hostileCases().size()),
                         [](const ::testing::TestParamInfo<std::size_t> &info) {
                           return hostileCases()[info.param].fixture;
                         });

} // namespace
