// plughost plot (and compare --plot), run as a user runs them: what the
// SVG holds.  Whether it looks right in a browser is tests/check_plots.sh's
// part; here the document itself, on every platform.
#include "plughost_run.hpp"
#include "svg_plot.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace testing_support;

std::string userBuild(const std::string &build) {
  return std::string(PLUGHOST_FIXTURE_DIR) + "/" + build + "/" +
         plughost::pluginFileName("PLUG_dampedSpring_v1");
}

std::size_t occurrences(const std::string &text, const std::string &part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// The pieces of a search built by appending (GCC 12 warns, wrongly, on
// some sums of literals and strings).
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (const std::string_view part : parts)
    text += part;
  return text;
}

// Runs plot with -o into a scratch file; gives the SVG ("" when none).
std::string plotted(const std::vector<std::string> &args, ProcessResult &run) {
  const std::string svg = scratchPath("plot.svg");
  std::remove(svg.c_str());
  std::vector<std::string> command = {"plot"};
  command.insert(command.end(), args.begin(), args.end());
  command.insert(command.end(), {"-o", svg});
  run = runPlughost(command);
  std::string text = readFile(svg);
  std::remove(svg.c_str());
  return text;
}

// A document a browser shows as it is: nothing but ASCII, nothing fetched.
void expectSelfContained(const std::string &svg) {
  EXPECT_TRUE(svg.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg ")) << svg;
  EXPECT_TRUE(svg.ends_with("</svg>\n"));
  EXPECT_TRUE(std::all_of(svg.begin(), svg.end(), [](char c) {
    return c == '\n' ||
           (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f);
  }));
  for (const char *outside : {"<script", "href", "@import", "<image", "<style", "url(http"})
    EXPECT_FALSE(contains(svg, outside)) << outside;
}

TEST(SvgText, EscapesEverythingAsAscii) {
  struct Case {
    std::string text, escaped;
  };
  for (const Case &c : std::vector<Case>{
           {"T (K)", "T (K)"},
           {"a<b>&\"c'", "a&lt;b&gt;&amp;&quot;c&apos;"},
           {"f\xc3\xbcr \xe2\x82\xac \xf0\x9f\x98\x80", "f&#xFC;r &#x20AC; &#x1F600;"},
           {"\xff", "&#xFFFD;"},                         // not UTF-8
           {"\xc0\xaf", "&#xFFFD;&#xFFFD;"},             // an overlong '/'
           {"\xed\xa0\x80", "&#xFFFD;&#xFFFD;&#xFFFD;"}, // a surrogate
           {"\xe2\x82", "&#xFFFD;&#xFFFD;"},             // cut short
           {"line\nbreak\x01\x7f", "line\\x0abreak\\x01\\x7f"}})
    EXPECT_EQ(plughost::svg::escapeText(c.text), c.escaped) << c.text;
}

// Each function over its first argument across its ordinary range, the
// others at the middle of theirs, axes named with the description's units.
TEST(PlughostPlot, DrawsEachFunctionOverItsOrdinaryRange) {
  struct Case {
    std::string library, over, low, high, xLabel, yLabel, subtitle;
  };
  for (const Case &c :
       std::vector<Case>{{helium, "T", "0", "20", "T (K)", "PLUG_heliumHeatCap_v1 (J/(m^3 K))", ""},
                         {ratio, "reference", "2", "4", "reference (any, shared with value)",
                          "PLUG_ratioStep_v1 (1)", "value = 0"},
                         {band, "x", "-10", "10", "x (any)", "PLUG_bandRelax_v1 (that of x)",
                          "target = 0, prev = 0, halfWidth = 1, wTarget = 0.55, wBand = 0.55"},
                         {userBuild("user"), "k", "0", "1000", "k (N/m)",
                          "PLUG_dampedSpring_v1 (N)", "c = 5, v = 0"}}) {
    ProcessResult run;
    const std::string svg = plotted({c.library}, run);
    EXPECT_EQ(run.status, 0) << c.library << run.err;
    EXPECT_TRUE(contains(run.out, joined({"1 curve of 1000 points over ", c.over, ", 0 failing "})))
        << run.out;
    expectSelfContained(svg);
    EXPECT_TRUE(contains(svg, joined({"data-x-low=\"", c.low, "\" data-x-high=\"", c.high, "\""})))
        << c.library;
    for (const std::string &label : {c.xLabel, c.yLabel, c.subtitle})
      EXPECT_TRUE(contains(svg, joined({">", plughost::svg::escapeText(label), "</text>"})))
          << label << "\n"
          << svg.substr(0, 2000);
    EXPECT_EQ(occurrences(svg, "<polyline"), 1u) << c.library;
    EXPECT_EQ(occurrences(svg, "class=\"failure\""), 0u);
  }
}

// A sweep across a failing stretch: the stretch shaded and named, the
// curve drawn where the points succeed, and what the library says escaped.
TEST(PlughostPlot, ShadesAndNamesFailingStretches) {
  ProcessResult run;
  const std::string svg = plotted({helium, "--sweep", "-2:5:701"}, run);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "1 curve of 701 points over T, 1 failing stretch\n"
                                "  T from -2 to -0.009999999999999787: T is negative!\n"))
      << run.out;
  expectSelfContained(svg);
  EXPECT_EQ(occurrences(svg, "class=\"failure\""), 1u);
  EXPECT_TRUE(contains(svg, ">T is negative!</text>"));
  EXPECT_EQ(occurrences(svg, "<polyline"), 1u);

  // Two stretches of a library's own words, markup and non-ASCII in them.
  const std::string wild = plotted(
      {userBuild("user_fails_elsewhere"), "--set", "c=1", "--set", "v=4.5", "--sweep", "-2:2:5"},
      run);
  EXPECT_EQ(run.status, 0) << run.err;
  expectSelfContained(wild);
  EXPECT_EQ(occurrences(wild, "class=\"failure\""), 2u) << wild;
  EXPECT_TRUE(contains(wild, ">k must not be negative</text>")) << wild;
  EXPECT_TRUE(
      contains(wild, ">v &gt; 4 &amp; &quot;&lt;too fast&gt;&quot; f\\xc3\\xbcr \\xff</text>"))
      << wild;
  EXPECT_EQ(occurrences(wild, "<polyline"), 0u); // every point fails
}

TEST(PlughostPlot, VaryDrawsACurveEachWithALegend) {
  ProcessResult run;
  const std::string svg =
      plotted({ratio, "--vary", "reference=0.5,1,2", "--sweep", "-3:3:61", "--log", "y"}, run);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(contains(run.out, "3 curves of 61 points over value")) << run.out;
  expectSelfContained(svg);
  for (const char *label : {">reference = 0.5</text>", ">reference = 1</text>",
                            ">reference = 2</text>", "data-y-log=\"1\""})
    EXPECT_TRUE(contains(svg, label)) << label;
  // Zeros leave gaps on a log axis: each curve is cut where it reaches 0.
  for (std::size_t n = 0; n < 3; ++n)
    EXPECT_TRUE(contains(
        svg, joined({"stroke=\"", plughost::svg::curveColour(n), "\" stroke-width=\"1.6\""})))
        << n;
}

TEST(PlughostPlot, MisusesAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  for (const Case &c : std::vector<Case>{
           {{helium, "--log", "x"}, "--log x needs T above 0, but it runs from 0 to 20"},
           {{helium, "--vary", "T=1,2"}, "plot needs an argument to draw over"},
           {{ratio, "--vary", "reference=1", "--set", "reference=2"},
            "--vary reference is also given by --set"},
           {{ratio, "--vary", "reference=1,x"}, "\"x\" is not a finite number"},
           {{ratio, "--vary", "depth=1"}, "depth"},
           {{helium, "--log", "z"}, "--log"},
           {{helium, "--points", "1"}, "--points"},
           {{helium, "--sweep", "0:1:2000000"}, "at most 1000000 points"}}) {
    ProcessResult run;
    plotted(c.args, run);
    EXPECT_EQ(run.status, 2) << c.message << "\n" << run.out;
    EXPECT_TRUE(contains(run.err, c.message)) << run.err;
  }
  const ProcessResult noOutput = runPlughost({"plot", helium});
  EXPECT_EQ(noOutput.status, 2);
  EXPECT_TRUE(contains(noOutput.err, "-o")) << noOutput.err;
}

// compare --plot: the distance in ulps over the input, failures shaded.
TEST(PlughostPlot, CompareDrawsTheUlpsOverTheInput) {
  const std::string svgFile = scratchPath("compare.svg");
  const ProcessResult run =
      runPlughost({"compare", userBuild("user"), userBuild("user_one_ulp_off"), "--set", "k=1",
                   "--set", "c=2", "--sweep", "-5:5:101", "--plot", svgFile});
  EXPECT_EQ(run.status, 1) << run.err;
  const std::string svg = readFile(svgFile);
  expectSelfContained(svg);
  EXPECT_EQ(occurrences(svg, "<circle"), 101u);
  EXPECT_TRUE(contains(svg, ">distance (ulps)</text>"));
  EXPECT_TRUE(contains(svg, "data-x-low=\"-5\" data-x-high=\"5\""));

  const ProcessResult failures = runPlughost(
      {"compare", userBuild("user"), userBuild("user_fails_elsewhere"), "-", "--plot", svgFile},
      "k,c,v\n1,1,1\n-1,1,2\n1,1,4.5\n");
  EXPECT_EQ(failures.status, 1) << failures.err;
  const std::string shaded = readFile(svgFile);
  expectSelfContained(shaded);
  EXPECT_EQ(occurrences(shaded, "class=\"failure\""), 2u) << shaded;
  EXPECT_TRUE(contains(shaded, ">A: k is negative!, B: k must not be negative</text>")) << shaded;
  std::remove(svgFile.c_str());
}

} // namespace
