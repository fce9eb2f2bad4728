// eval run as a program: exact output text, the bit round trip through
// CSV, the failing row, every kind of bad input, and the output file.
#include "contract.hpp"
#include "library_exports.hpp"
#include "path_text.hpp"
#include "plughost_output.hpp"
#include "plughost_run.hpp"
#include "plugin_fixture.hpp"
#include "process_runner.hpp"
#include "text_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

using namespace testing_support;

namespace {

// Runs plughost as a child process with given arguments and standard input, then compares its exit
// status, both output streams and any output file with exact expected text. Most tests loop over a
// table of cases under SCOPED_TRACE, so a failure names its case and the later cases still run.
// The exit statuses tell the outcomes apart: 0 for a whole run, 1 when the library refuses a
// point, 2 when the input or the command line is at fault. Two helpers also load a library inside
// the test process, to get values or messages that the child's text must match. Tests that need a
// folder clear and rebuild it first, so leftovers of an earlier run cannot decide the result.
struct TextCase {
  const char *name;
  std::vector<std::string> args;
  std::string input;
  std::string expected;
};

// Covers only runs that succeed: each case must end with status 0 and an empty stderr, so a
// warning added to any of these inputs would fail here even if the rows stayed right.
TEST(PlughostEval, WritesTheExpectedText) {
  // The feedback case and the infinity case run the same six-argument library, so they share this
  // header: six argument columns, then the result column named after the library.
  const std::string bandHeader = "x,target,prev,halfWidth,wTarget,wBand,PLUG_bandRelax_v1\n";
  // In the feedback case each result becomes the next row's prev: x = 0, 2, 3, 1, -1 gives 0, 1,
  // 2, 2, 0, so the prev column reads 0, 0, 1, 2, 2, starting from the 0 in --feedback prev=0. A
  // sweep includes both ends: 0:2:5 steps by (2 - 0) / (5 - 1) = 0.5. Output columns follow the
  // order of the library's arguments, not that of the input, and fixed or swept arguments get a
  // column too.
  const TextCase cases[] = {
      {"quoting, CRLF, byte order mark, spaces, plus sign and negative zero",
       {"eval", ratio},
       "\xEF\xBB\xBFreference,value\r\n\"2\",1\r\n+2, 0.5 \n-0,-0\n\"4\",\"3\"",
       "reference,value,PLUG_ratioStep_v1\n2,1,0.5\n2,0.5,0.84375\n-0,-0,1\n4,3,0.15625\n"},
      {"rows of empty fields at the end, as spreadsheet programs write them",
       {"eval", ratio},
       "reference,value\r\n2,1\r\n,\r\n\"\",\r\n,\r\n\r\n",
       "reference,value,PLUG_ratioStep_v1\n2,1,0.5\n"},
      {"columns chosen by name, other columns ignored",
       {"eval", ratio, "--columns", "r,v"},
       "v,\"note, with \"\"quotes\"\"\",r\n1,\"multi\nline\",2\n0,x,-3\n",
       "r,v,PLUG_ratioStep_v1\n2,1,0.5\n-3,0,1\n"},
      {"a column name holding a comma, in quotes in --columns",
       {"eval", ratio, "--columns", "r,\"a, b\""},
       "\"a, b\",r\n1,2\n",
       "r,\"a, b\",PLUG_ratioStep_v1\n2,1,0.5\n"},
      {"columns matched by the arguments' names, whatever their order",
       {"eval", ratio},
       "value,note,reference\n1,x,2\n0,y,-3\n",
       "reference,value,PLUG_ratioStep_v1\n2,1,0.5\n-3,0,1\n"},
      {"names matched without the spaces around them",
       {"eval", ratio},
       " value , reference\n1,2\n",
       " reference, value ,PLUG_ratioStep_v1\n2,1,0.5\n"},
      {"columns by position when the header names no argument; their names kept",
       {"eval", ratio},
       "b,a\n2,1\n",
       "b,a,PLUG_ratioStep_v1\n2,1,0.5\n"},
      {"a fixed argument's column beside the named free one",
       {"eval", ratio, "--set", "reference=4"},
       "reference,value\n2,1\n",
       "reference,value,PLUG_ratioStep_v1\n4,1,0.84375\n"},
      {"arguments fixed by name and by index",
       {"eval", ratio, "--set", "0=4"},
       "value\n1\n8\n",
       "reference,value,PLUG_ratioStep_v1\n4,1,0.84375\n4,8,0\n"},
      {"a sweep over the first free argument",
       {"eval", ratio, "--set", "reference=2", "--sweep", "0:2:5"},
       "",
       "reference,value,PLUG_ratioStep_v1\n2,0,1\n2,0.5,0.84375\n2,1,0.5\n2,1.5,0.15625\n2,2,0\n"},
      {"a result fed back as the next row's argument",
       {"eval", band, "--feedback", "prev=0", "--set", "target=0", "--set", "halfWidth=1", "--set",
        "wTarget=0", "--set", "wBand=1"},
       "x\n0\n2\n3\n1\n-1\n",
       bandHeader + "0,0,0,1,0,1,0\n2,0,0,1,0,1,1\n3,0,1,1,0,1,2\n1,0,2,1,0,1,2\n-1,0,2,1,0,1,0\n"},
      {"infinite and NaN values, read and written",
       {"eval", band, "--block", "2"},
       "x,target,prev,halfWidth,wTarget,wBand\n2,0,2,0,1,-1\n2,2,2,0,1,-1\n2,0,2,0,-1,1\n"
       "nan,0,2,INF,1,1\n",
       bandHeader + "2,0,2,0,1,-1,-inf\n2,2,2,0,1,-1,nan\n2,0,2,0,-1,1,inf\nnan,0,2,inf,1,1,nan\n"},
      {"a header without rows",
       {"eval", ratio, "-"},
       "reference,value\n",
       "reference,value,PLUG_ratioStep_v1\n"},
      {"blank lines at the end, a header followed by a blank line",
       {"eval", helium},
       "T\n\n",
       "T,PLUG_heliumHeatCap_v1\n"},
      {"blank lines (LF, CRLF, a final CR) at the end of the rows",
       {"eval", helium},
       "T\r\n3\r\n\n\r\n\r",
       "T,PLUG_heliumHeatCap_v1\n3,354599.7630000015\n"},
      {"a lone CR as the last byte ends the row",
       {"eval", ratio},
       "reference,value\n\"2\",1\r",
       "reference,value,PLUG_ratioStep_v1\n2,1,0.5\n"},
      {"tabs around numbers",
       {"eval", helium},
       "T\n\t3\t\n",
       "T,PLUG_heliumHeatCap_v1\n3,354599.7630000015\n"},
      {"a sweep takes START and STOP exactly, also -0",
       {"eval", ratio, "--set", "reference=1", "--sweep", "-0:1:3"},
       "",
       "reference,value,PLUG_ratioStep_v1\n1,-0,1\n1,0.5,0.5\n1,1,0\n"},
      {"a sweep over the whole range of doubles does not overflow",
       {"eval", ratio, "--set", "reference=1", "--sweep", "-1e308:1e308:3"},
       "",
       "reference,value,PLUG_ratioStep_v1\n1,-1e+308,0\n1,0,1\n1,1e+308,0\n"},
      {"a sweep of one point",
       {"eval", ratio, "--set", "reference=1", "--sweep", "0.5:0.5:1"},
       "",
       "reference,value,PLUG_ratioStep_v1\n1,0.5,0.5\n"},
  };
  for (const TextCase &test : cases) {
    SCOPED_TRACE(test.name);
    const ProcessResult run = runPlughost(test.args, test.input);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // The whole text is compared, so line ends count as well: input with CRLF still comes out with
    // plain line feeds.
    EXPECT_EQ(run.out, test.expected);
  }
}

// With -o the rows go to the file alone; stdout has to stay empty, or a caller that reads both
// would see the result twice.
TEST(PlughostEval, WritesToTheOutputFile) {
  const std::string output = scratchPath("out.csv");
  const ProcessResult run = runPlughost({"eval", ratio, "-o", output}, "reference,value\n2,1\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(readFile(output), "reference,value,PLUG_ratioStep_v1\n2,1,0.5\n");
}

// The values written, read back, are the bits the library computed, and the
// echoed arguments are the bits that were read.
void expectRoundTrip(const std::string &identifier, const std::vector<std::vector<double>> &rows,
                     const std::vector<std::string> &extraArgs = {}) {
  // The header is a, a1, a2 and so on, names that match no argument of the libraries used here, so
  // the columns are taken by position. A header that named some arguments but not others would be
  // refused.
  std::string input = "a";
  for (std::size_t k = 1; k < rows.front().size(); ++k)
    input += ",a" + std::to_string(k);
  input += "\n";
  for (const std::vector<double> &row : rows) {
    for (std::size_t k = 0; k < row.size(); ++k) {
      char text[64];
      // 17 significant digits are enough to give back any finite double exactly; with 16, some
      // neighbouring doubles would print alike and the bit comparison below would fail. The comma
      // goes before each value but the first, and sign, digits, point and exponent fit well within
      // the 64 bytes.
      std::snprintf(text, sizeof text, "%s%.17g", k ? "," : "", row[k]);
      input += text;
    }
    input += "\n";
  }
  std::vector<std::string> args = {"eval", lib(identifier)};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  const ProcessResult run = runPlughost(args, input);
  // A failed ASSERT in a void helper returns from the helper only, so the calling test goes on
  // with its next call. It also keeps the code below from indexing rows that were not written.
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> written = lines(run.out);
  ASSERT_EQ(written.size(), rows.size() + 1);

  // The expected results come from a direct call of the library in this process, without CSV text
  // in between, so a digit lost in reading or writing cannot cancel out.
  const plughost::Plugin plugin = loadPlugin(identifier);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // One span of length 1 per argument makes each call a single point, while the child evaluates
    // in blocks. Equal bits therefore also show that the grouping of points does not change a
    // result.
    std::vector<std::span<const double>> inputs;
    // The loop variable must stay a reference: the span keeps the address of the element in rows,
    // and a copy would be gone by the time evaluate reads it.
    for (const double &argument : rows[r])
      inputs.emplace_back(&argument, 1);
    double expected = 0.0;
    ASSERT_TRUE(plugin.evaluate(inputs, std::span(&expected, 1)));
    const std::vector<double> values = numbers(written[r + 1]);
    ASSERT_EQ(values.size(), rows[r].size() + 1);
    for (std::size_t k = 0; k < rows[r].size(); ++k)
      EXPECT_EQ(bits(values[k]), bits(rows[r][k])) << written[r + 1];
    // Bits are compared because == calls 0.0 and -0.0 equal and so would miss a lost sign.
    EXPECT_EQ(bits(values.back()), bits(expected)) << written[r + 1];
  }
}

// The seed is fixed, so a failing row comes back on the next run with the same standard library.
// How the uniform distribution turns the engine's numbers into doubles may differ between
// libraries.
TEST(PlughostEval, RoundTripsEveryBit) {
  std::mt19937_64 random(20261218);
  // Ten chosen values come before the random ones: both zeros, two pairs of adjacent doubles that
  // only a full set of digits tells apart, the smallest subnormal (4.9e-324), another subnormal
  // (1e-310) and a very large value. With the 3000 drawn below, the child gets 3010 rows.
  std::vector<std::vector<double>> temperatures = {{0.0},    {-0.0},
                                                   {2.17},   {std::nextafter(2.17, 3.0)},
                                                   {4.3},    {std::nextafter(4.3, 5.0)},
                                                   {15.0},   {4.9e-324},
                                                   {1e-310}, {1e150}};
  std::uniform_real_distribution<double> kelvin(0.0, 400.0);
  for (int i = 0; i < 3000; ++i)
    temperatures.push_back({kelvin(random)});
  expectRoundTrip("PLUG_heliumHeatCap_v1", temperatures);

  // Any finite bit pattern, in both arguments: extreme exponents, subnormals, signs.
  std::vector<std::vector<double>> pairs;
  // The loop counts accepted pairs, not draws. A pattern whose exponent bits are all ones, about 1
  // in 2048, is an infinity or a NaN and is skipped: the text nan cannot carry a NaN's payload, so
  // its bits would not come back.
  while (pairs.size() < 3000) {
    const double reference = std::bit_cast<double>(random());
    const double value = std::bit_cast<double>(random());
    if (std::isfinite(reference) && std::isfinite(value))
      pairs.push_back({reference, value});
  }
  // 3000 rows in blocks of 7 make 428 full blocks and a last one of 4 rows, so the partly filled
  // block is covered too.
  expectRoundTrip("PLUG_ratioStep_v1", pairs, {"--block", "7"});
}

// A point the library refuses ends the run, but the rows before it count as results and must still
// be written, even when they share a block with the failing one.
TEST(PlughostEval, StopsAtTheFailingRowAfterWritingTheRowsBefore) {
  // The block sizes move the failing row about within its block. Row 3 of 4 is the first of its
  // block with --block 2 and alone in it with --block 1; nan is in the middle of a block of 3; inf
  // in row 4 is the last of the second block of 2. The ratio case fails in row 1, with no row
  // before it.
  const struct {
    std::string library;
    std::vector<std::string> options;
    std::string header;
    std::vector<std::string> rows;
    std::size_t failingRow; // counted from 1
    std::string message;
  } cases[] = {
      {helium, {}, "T", {"3", "2", "-1", "5"}, 3, "T is negative!"},
      {helium, {"--block", "2"}, "T", {"3", "2", "-1", "5"}, 3, "T is negative!"},
      {helium, {"--block", "1"}, "T", {"3", "2", "-1", "5"}, 3, "T is negative!"},
      {helium, {"--block", "3"}, "T", {"3", "nan", "5"}, 2, "Output is nan"},
      {helium, {"--block", "2"}, "T", {"3", "4", "5", "inf"}, 4, "Output is nan"},
      {ratio, {}, "reference,value", {"inf,-inf", "1,1"}, 1, "Output is nan"},
  };
  for (const auto &test : cases) {
    // Both texts start as the header line; before then gets only the rows ahead of the failing
    // one. For failingRow 3 of 3, 2, -1, 5 it ends as the header, 3 and 2.
    std::string input = test.header + "\n", before = input;
    for (std::size_t r = 0; r < test.rows.size(); ++r) {
      input += test.rows[r] + "\n";
      if (r + 1 < test.failingRow)
        before += test.rows[r] + "\n";
    }
    SCOPED_TRACE(input);
    std::vector<std::string> args = {"eval", test.library};
    args.insert(args.end(), test.options.begin(), test.options.end());
    // The shortened input, run with the same options, supplies the expected stdout, so the table
    // needs no computed values. If that run fails there is nothing to compare with, hence the
    // ASSERT after it.
    const ProcessResult expected = runPlughost(args, before);
    ASSERT_EQ(expected.status, 0);
    const ProcessResult run = runPlughost(args, input);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, expected.out);
    // A library's message follows the row number without the "plughost: " prefix that errors in
    // the input or the command line carry.
    EXPECT_EQ(run.err, "row " + std::to_string(test.failingRow) + ": " + test.message + "\n");
  }
}

// The reason the loader gives for refusing `library`, as this process sees it.
std::string loaderMessage(const std::string &library) {
  // The constructor throws when it cannot load the library, and the text of that exception is the
  // result. A library that does load is released again at the end of the try block.
  try {
    const plughost::Plugin plugin(library);
  } catch (const plughost::LoadError &error) {
    return error.what();
  }
  // Reached only when nothing was thrown. The word matches none of the expected messages, so a
  // library that loads by surprise shows up as a plain text mismatch.
  return "loaded";
}

TEST(PlughostEval, RejectsBadInputWithOneLineAndStatus2) {
  // The file has the platform's library name and can be opened, but holds only the letter T and a
  // line feed. Loading therefore fails on the contents, not on a missing file as with
  // missingLibrary.
  const std::string notAPlugin = scratchPath(plughost::pluginFileName("not_a_plugin"));
  writeFile(notAPlugin, std::string(4096, 'T') + "\n");
  const std::string missingLibrary = "/nonexistent/" + plughost::pluginFileName("PLUG_x_v1");
#if !defined(_WIN32)
  // The loader's reason, as the user sees it on Linux.
  EXPECT_EQ(loaderMessage(missingLibrary),
            "cannot load /nonexistent/PLUG_x_v1.so: /nonexistent/PLUG_x_v1.so: cannot open shared "
            "object file: No such file or directory");
  // The path appears twice because the system loader's own reason, which follows "cannot load
  // <path>: ", begins with the path again. The table below does not spell this reason out but
  // calls loaderMessage, as the text depends on the platform.
  EXPECT_EQ(loaderMessage(notAPlugin),
            "cannot load " + notAPlugin + ": " + notAPlugin + ": invalid ELF header");
#endif
  // Three commands have to give this same explanation: eval and check as their error in the table,
  // info within its arguments line after the loop.
  const std::string refusedOther =
      plughost::pluginFileName("PLUG_heliumHeatCap_v1") +
      " does not answer to the identifier \"PLUG_other_v1\" (it says \"Unknown function\"); the "
      "file name or --id must be the function's identifier (its description names "
      "\"PLUG_heliumHeatCap_v1\")";
  // Rows are counted from 1 after the header, so the bad third line of "T\n1\n1.5x\n" is row 2.
  // Blank or empty rows are an error only when a row with values follows; at the end of the input
  // they are accepted, as WritesTheExpectedText shows. The inputs with NUL bytes are built with an
  // explicit length, because a std::string made from the bare literal "T\0\n\0" would stop after
  // the T.
  const struct {
    std::vector<std::string> args;
    std::string input;
    std::string error; // the stderr line, after "plughost: "
  } cases[] = {
      {{"eval", helium}, "T\n1\n1.5x\n", "row 2, column 1 (T): cannot read \"1.5x\" as a number"},
      {{"eval", helium},
       "T\n1\n\n2\n",
       "row 2, column 1 (T): empty field where a number is expected"},
      {{"eval", helium},
       "T\n1e999\n",
       "row 1, column 1 (T): \"1e999\" is outside the range of a double"},
      {{"eval", ratio}, "reference,value\n1,2\n3\n", "row 2: 1 fields where the header has 2"},
      {{"eval", ratio}, "reference,value\n1,2,3\n", "row 1: 3 fields where the header has 2"},
      {{"eval", ratio},
       "a,b,c\n1,2,3\n",
       "standard input has 3 columns but PLUG_ratioStep_v1 reads 2 from it (reference, value); "
       "name them in the header or choose them with --columns"},
      {{"eval", helium},
       "T\n\"1\n",
       "row 1, column 1: quoted field not closed before the end of the input"},
      {{"eval", helium}, "T\n\"1\"2\n", "row 1, column 1: text after the closing quote of a field"},
      {{"eval", helium}, "T\n1\"\n", "row 1, column 1: quote inside an unquoted field"},
      {{"eval", helium}, "T\n1\x01\n", "row 1, column 1: control character \\x01 outside quotes"},
      {{"eval", ratio, "--columns", "reference,value"},
       "reference,value,note\n1,2,a\x1b b\n",
       "row 1, column 3: control character \\x1b outside quotes"},
      {{"eval", helium},
       std::string(1000, '\0'),
       "header, column 1: control character \\x00 outside quotes"},
      {{"eval", helium}, "T\n1\r2\n", "row 1, column 1: carriage return without a line feed"},
      {{"eval", helium}, "T\n1\n\r2\n", "row 2, column 1: carriage return without a line feed"},
      {{"eval", ratio},
       "reference,b\n1,2\n",
       "standard input has no column value (its header: reference, b); the header must name "
       "every argument read from the input (reference, value) or none, or choose the columns "
       "with --columns"},
      {{"eval", ratio, "--set", "reference=2"},
       "reference\n1\n",
       "standard input has no column value (its header: reference); the header must name every "
       "argument read from the input (value) or none, or choose the columns with --columns"},
      {{"eval", ratio},
       "value,reference,value\n1,2,3\n",
       "standard input has more than one column value (its header: value, reference, value)"},
      {{"eval", ratio, "--set", "0=1", "--sweep", "1:nan:3"},
       "",
       "--sweep STOP: \"nan\" is not a finite number"},
      {{"eval", ratio, "--set", "0=1", "--sweep", "-inf:1:3"},
       "",
       "--sweep START: \"-inf\" is not a finite number"},
      {{"eval", ratio, "--set", "0=1", "--sweep", "0:1:-2"},
       "",
       "--sweep COUNT: \"-2\" is not a whole number >= 1"},
      {{"eval", ratio, "--set", "0=1", "--sweep", "0:1:1"},
       "",
       "--sweep with COUNT 1 needs START equal to STOP"},
      {{"frobnicate", helium},
       "",
       "unknown command \"frobnicate\"; the commands are info, check, eval, demo, compare and plot "
       "(see "
       "plughost --help)"},
      {{"eval", helium, "--args", "-1"},
       "",
       "--args: \"-1\" is not a count (0, 1, 2...) (see plughost --help)"},
      {{"eval", helium}, "", "standard input is empty; expected a header row"},
      {{"eval", ratio},
       "reference,value\n2,1\n,\n3,4\n",
       "row 2, column 1 (reference): empty field where a number is expected"},
      {{"eval", ratio},
       "reference;value\n2;1\n",
       "standard input: the header \"reference;value\" is split by ';', not ','; read it with "
       "--separator ';' (and --decimal ',' when its numbers have decimal commas), or save the "
       "CSV with ',' between fields and '.' in numbers"},
      {{"eval", ratio},
       "reference,value\n\"2,5\",1\n",
       "row 1, column 1 (reference): cannot read \"2,5\" as a number; numbers take a decimal "
       "point (2.5), not a decimal comma: give --decimal ',' (with a --separator other than "
       "',', such as ';') or save the CSV with '.' in numbers"},
      {{"eval", helium},
       std::string("\xff\xfeT\0\n\0", 6),
       "standard input is UTF-16 text (it starts with the byte order mark FF FE); save it as "
       "UTF-8 or plain-text CSV"},
      {{"eval", helium},
       std::string("T\0\n\0", 4),
       "standard input is UTF-16 text (a NUL byte beside every character); save it as UTF-8 or "
       "plain-text CSV"},
      {{"eval", helium, "/nonexistent/input.csv"},
       "",
       "cannot open /nonexistent/input.csv: No such file or directory"},
      {{"eval", missingLibrary}, "", "cannot load " + missingLibrary + ": no such file"},
      {{"info", missingLibrary}, "", "cannot load " + missingLibrary + ": no such file"},
      {{"check", missingLibrary}, "", "cannot load " + missingLibrary + ": no such file"},
      {{"info", plughost::utf8Text(std::filesystem::temp_directory_path())},
       "",
       "cannot load " + plughost::utf8Text(std::filesystem::temp_directory_path()) +
           ": it is a folder, not a library file"},
      {{"check", plughost::utf8Text(std::filesystem::temp_directory_path())},
       "",
       "cannot load " + plughost::utf8Text(std::filesystem::temp_directory_path()) +
           ": it is a folder, not a library file"},
      {{"eval", plughost::utf8Text(std::filesystem::temp_directory_path())},
       "",
       "cannot load " + plughost::utf8Text(std::filesystem::temp_directory_path()) +
           ": it is a folder, not a library file"},
      {{"eval", notAPlugin}, "", loaderMessage(notAPlugin)},
      {{"eval", fixture("broken_missing_eval")},
       "",
       fixture("broken_missing_eval") + " does not export eval"},
      {{"eval", helium, "--id", "PLUG_other_v1"}, "T\n1\n", refusedOther},
      {{"check", helium, "--id", "PLUG_other_v1", "--args", "1"}, "", refusedOther},
      {{"eval", ratio, "--names", "a,b,c"},
       "a,b\n1,2\n",
       "--names gives 3 names, but PLUG_ratioStep_v1 takes 2 arguments"},
      {{"eval", ratio, "--names", "a,a"}, "a,b\n1,2\n", "--names gives \"a\" twice"},
      {{"eval", helium, "--args", "2"},
       "T\n1\n",
       "PLUG_heliumHeatCap_v1 does not take 2 arguments (it says \"One argument expected\")"},
      {{"eval", ratio, "--columns", "reference,nope"},
       "reference,value\n1,2\n",
       "standard input has no column \"nope\" (its header: reference, value)"},
      {{"eval", ratio, "--columns", "reference"},
       "reference,value\n1,2\n",
       "--columns names 1 column but PLUG_ratioStep_v1 reads 2 from the input (reference, value)"},
      {{"eval", ratio, "--set", "ref=1"},
       "value\n1\n",
       "--set: PLUG_ratioStep_v1 has no argument \"ref\" (its arguments: reference, value, or "
       "their indices from 0)"},
      {{"eval", ratio, "--set", "reference=one"},
       "value\n1\n",
       "--set reference=one: cannot read \"one\" as a number"},
      {{"eval", ratio, "--set", "reference=1", "--set", "0=2"},
       "value\n1\n",
       "--set gives reference more than once"},
      {{"eval", ratio, "--sweep", "0:1:4"},
       "",
       "--sweep generates reference; give value with --set"},
      {{"eval", ratio, "--set", "0=1", "--sweep", "0:1"},
       "",
       "--sweep \"0:1\": expected START:STOP:COUNT"},
      {{"eval", ratio, "--set", "0=1", "--sweep", "0:1:0"},
       "",
       "--sweep COUNT: \"0\" is not a whole number >= 1"},
      {{"eval", helium, "--block", "0"}, "T\n1\n", "--block must be between 1 and 1048576"},
      {{"eval", helium, "--bogus"},
       "",
       "The following argument was not expected: --bogus (see "
       "plughost --help)"},
      {{}, "", "A subcommand is required (see plughost --help)"},
      {{"demo", "/nonexistent"},
       "",
       "no folder /nonexistent; build the plug-ins or pass the folder"},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.error);
    const ProcessResult run = runPlughost(test.args, test.input);
    EXPECT_EQ(run.status, 2);
    // Equality with the whole of stderr, its one line feed included, is what holds each error to a
    // single line: a second message or a usage text after it would fail.
    EXPECT_EQ(run.err, "plughost: " + test.error + "\n");
  }
  // info shows what it can and says the same in its arguments line.
  const ProcessResult info = runPlughost({"info", helium, "--id", "PLUG_other_v1", "--args", "1"});
  // The identifier that makes eval and check end with status 2 leaves info at 0, since info
  // reports what it found out and puts the refusal where the arguments would stand.
  EXPECT_EQ(info.status, 0);
  // The line feed in the searched text makes sure that nothing follows the explanation on its
  // line.
  EXPECT_NE(info.out.find("arguments   unknown: " + refusedOther + "\n"), std::string::npos)
      << info.out;
}

// Spaces, quotes, backslashes (also before a quote and at the end) and
// non-ASCII letters reach the program as they were given, and a file name
// that starts with a slash is a file name, never an option (Windows tools
// often take /x for options; plughost spells every option with dashes).
TEST(PlughostArguments, ReachTheProgramUnchanged) {
  // No such files are expected to exist, so each run ends in a load error that quotes the name,
  // and the echo shows what reached the program. A name taken for an option, as /help or /? might
  // be, would give another message or status 0.
  for (const std::string name :
       {"two words.dll", "quote\"inside.dll", "back\\slash\\", "slashes\\\\\"then quote", "\ttab",
        "K\xc3\xa4lte \xe2\x84\x83.dll", "/h", "/help", "/?", "/id"}) {
    SCOPED_TRACE(name);
    const ProcessResult run = runPlughost({"info", name});
    EXPECT_EQ(run.status, 2);
    // Only the part up to the colon after the name is compared; the reason behind it may differ by
    // name and platform.
    const std::string expected = "plughost: cannot load " + name + ": ";
    EXPECT_EQ(run.err.substr(0, expected.size()), expected) << run.err;
  }
}

// Each --set takes one value, so a file may follow it: eval's input, or
// compare's second build.
TEST(PlughostArguments, AFileAfterSetIsNotItsValue) {
  const std::string input = scratchPath("after_set.csv");
  // The header has value alone because reference is fixed by --set. If --set also took the path
  // after it, eval would have no input file and would find standard input empty.
  writeFile(input, "value\n1\n8\n");
  const ProcessResult eval = runPlughost({"eval", ratio, "--set", "reference=4", input});
  EXPECT_EQ(eval.status, 0) << eval.err;
  EXPECT_EQ(eval.out, "reference,value,PLUG_ratioStep_v1\n4,1,0.84375\n4,8,0\n");
  // The same library stands on both sides, so the nine points 0, 1, ... 8 agree and the status is
  // 0. The second path comes right after --set's value, where an option that took several values
  // would take it in.
  const ProcessResult compare =
      runPlughost({"compare", ratio, "--set", "reference=4", ratio, "--sweep", "0:8:9"});
  EXPECT_EQ(compare.status, 0) << compare.err;
  std::remove(input.c_str());
}

// Where plughost is run from, and how its file arguments are spelt: every
// file argument of every command, in a folder with spaces and non-ASCII
// letters in its name, by absolute and relative paths, with the platform's
// separators and with forward slashes.
TEST(PlughostArguments, TakeFilesInAnyFolderAndSpelling) {
  namespace fs = std::filesystem;
  // The name is UTF-8 text and has to be converted explicitly: on Windows a path made from a plain
  // std::string is read in the system's code page, which would garble these letters.
  const fs::path folder = plughost::pathFromUtf8(scratchPath("K\xc3\xa4lte \xe2\x84\x83 \xce\xb1"));
  fs::remove_all(folder);
  fs::create_directories(folder / "sub");
  // The eval, info and check runs below use PLUG_ratioStep_v1 alone; the other two libraries are
  // there for the demo run at the end, which is given the whole folder.
  for (const char *identifier : {"PLUG_heliumHeatCap_v1", "PLUG_ratioStep_v1", "PLUG_bandRelax_v1"})
    fs::copy_file(pluginPath(identifier), folder / plughost::pluginFileName(identifier));
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a child reads it. Binary mode keeps the line feeds from becoming CRLF on Windows.
  std::ofstream(folder / "in put.csv", std::ios::binary) << "reference,value\n2,1\n";
  const std::string expected = "reference,value,PLUG_ratioStep_v1\n2,1,0.5\n";
  const std::string dll = plughost::pluginFileName("PLUG_ratioStep_v1");
  const fs::path absolute = fs::absolute(folder);

  // The relative spelling begins with .. and is right only for a child started in sub, which is
  // why fromSub is passed to each run in the loop. The generic form turns the separators into
  // forward slashes, which changes the path only where the platform's separator is another one.
  const struct {
    const char *what;
    fs::path library;
    fs::path input;
  } spellings[] = {
      {"absolute, the platform's separators", absolute / dll, absolute / "in put.csv"},
      {"absolute, forward slashes", (absolute / dll).generic_u8string(),
       (absolute / "in put.csv").generic_u8string()},
      {"relative, from a folder below", fs::path("..") / dll, fs::path("..") / "in put.csv"},
  };
  ProcessOptions fromSub;
  fromSub.workingDirectory = folder / "sub";
  for (const auto &spelling : spellings) {
    SCOPED_TRACE(spelling.what);
    const std::string library = plughost::utf8Text(spelling.library);
    const fs::path output = folder / "out put.csv";
    // Each spelling writes the same file, so the last one's output is deleted first; otherwise a
    // run that wrote nothing, or wrote elsewhere, would pass on the old contents.
    fs::remove(output);
    // The -o path is built from the library's own folder as spelt, so the output argument is
    // tested in the same form. The result is then read through the test's own path, which shows
    // that it landed in the intended folder.
    const ProcessResult eval =
        runPlughost({"eval", library, plughost::utf8Text(spelling.input), "-o",
                     plughost::utf8Text(spelling.library.parent_path() / "out put.csv")},
                    fromSub);
    EXPECT_EQ(eval.status, 0) << eval.err;
    std::ifstream written(output, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), expected);

    const ProcessResult info = runPlughost({"info", library}, fromSub);
    EXPECT_EQ(info.status, 0) << info.err;
    // info prints the full path however the library was named: ../ plus the file name, seen from
    // sub, must come out as the absolute path without the "..".
    EXPECT_EQ(lines(info.out).front(), "library     " + plughost::utf8Text(absolute / dll));

    const ProcessResult check = runPlughost({"check", library, "--args", "2"}, fromSub);
    // check, in contrast, repeats the library's name just as it was typed.
    EXPECT_EQ(lines(check.out).front(),
              "checking " + library + " as PLUG_ratioStep_v1, 2 arguments (reference, value)")
        << check.err;
  }
  const ProcessResult demo = runPlughost({"demo", "--plugins", plughost::utf8Text(folder)});
  EXPECT_EQ(demo.status, 0) << demo.err;
  EXPECT_NE(demo.out.find("Plug-ins from " + plughost::utf8Text(folder)), std::string::npos);
  fs::remove_all(folder);
}

// All three rows fit in one block of 4, so the bad second row is met before the block is full. The
// first row must still be written, and the good third row must not.
TEST(PlughostEval, WritesTheRowsBeforeABadRow) {
  const ProcessResult run =
      runPlughost({"eval", ratio, "--block", "4"}, "reference,value\n2,1\n2,x\n2,0\n");
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "reference,value,PLUG_ratioStep_v1\n2,1,0.5\n");
}

// Whether the target is replaced depends on the kind of failure: an input error (status 2) leaves
// it as it was, while a point the library refuses (status 1) still yields a result, the rows
// before it.
TEST(PlughostEval, OutputReplacesItsTargetOnlyWithAResult) {
  const std::filesystem::path folder = scratchPath("output_folder");
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::string target = (folder / "out.csv").string();
  const std::string old = "the user's old contents\n";
  const struct {
    const char *name;
    std::string input;
    int status;
    std::string written; // the target afterwards
  } cases[] = {
      {"an input error keeps the old contents", "T\n3\nx\n", 2, old},
      {"a bad header keeps the old contents", std::string(100, '\0'), 2, old},
      {"a failing point gives the rows before it", "T\n3\n-1\n", 1,
       "T,PLUG_heliumHeatCap_v1\n3,354599.7630000015\n"},
      {"a whole run replaces the target", "T\n3\n", 0,
       "T,PLUG_heliumHeatCap_v1\n3,354599.7630000015\n"},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.name);
    // The old contents are put back before each case, since an earlier case may have replaced them
    // and "kept" would then mean nothing.
    writeFile(target, old);
    const ProcessResult run = runPlughost({"eval", helium, "-o", target}, test.input);
    EXPECT_EQ(run.status, test.status) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(readFile(target), test.written);
    // Checked after failures as well as successes: no temporary file may stay beside the target,
    // whichever way the run ended.
    EXPECT_EQ(temporaryFilesIn(folder), std::vector<std::string>());
  }
  // A failed run creates no target where there was none.
  std::filesystem::remove(target);
  // The header T is good and the first row is bad, so the error comes only after reading has
  // begun; even then no empty or partial file may appear.
  EXPECT_EQ(runPlughost({"eval", helium, "-o", target}, "T\nx\n").status, 2);
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_EQ(temporaryFilesIn(folder), std::vector<std::string>());
}

// A device is written to, not replaced: putting a finished file in its place, as can be done with
// an ordinary target, would fail or turn the device's name into a regular file.
TEST(PlughostEval, WritesADeviceDirectly) {
#if defined(_WIN32)
  const std::string nullDevice = "NUL";
#else
  const std::string nullDevice = "/dev/null";
#endif
  const ProcessResult run = runPlughost({"eval", helium, "-o", nullDevice}, "T\n3\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "");
}

// Opening the output for writing would empty the input before it was read, so the run has to be
// refused before that. The comparison must be of files, not of path texts.
TEST(PlughostEval, RefusesAnOutputThatIsTheInput) {
  const std::filesystem::path folder = scratchPath("same_folder");
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder / "sub");
  const std::string input = (folder / "same.csv").string();
  const std::string contents = "T\n3\n";
  const std::string link = (folder / "link.csv").string();
  writeFile(input, contents);
  // A hard link is a second name for the same file, so this needs the file written just above. No
  // tidying of paths can show that link.csv and same.csv are one; only the identity of the file
  // can.
  std::filesystem::create_hard_link(input, link);
  const std::vector<std::string> spellings = {input, (folder / "sub" / ".." / "same.csv").string(),
                                              link};
  for (const std::string &output : spellings) {
    SCOPED_TRACE(output);
    const ProcessResult run = runPlughost({"eval", helium, input, "-o", output});
    EXPECT_EQ(run.status, 2);
    // The message names the output as the user spelt it, not the input's path or a resolved one.
    EXPECT_EQ(run.err,
              "plughost: -o " + output + " is the input file; write the output elsewhere\n");
    // An error alone is not enough: the contents show that the file was not emptied before the
    // refusal.
    EXPECT_EQ(readFile(input), contents);
  }
#if !defined(_WIN32)
  // Standard input redirected from the output file, as a shell does it.
  const std::vector<std::string> command = {PLUGHOST_LAUNCHER PLUGHOST_EXE};
  // The word sh after the script becomes $0, and what is appended below becomes "$@", so the
  // program and its arguments pass through the shell unsplit. The shell opens the file, so
  // plughost gets an open descriptor and no name to compare. exec makes plughost take the shell's
  // place, and its status is the one returned. The single quotes hold as long as the path has none
  // itself.
  std::vector<std::string> shell = {"-c", "exec \"$@\" < '" + input + "'", "sh"};
  shell.insert(shell.end(), command.begin(), command.end());
  shell.insert(shell.end(), {"eval", helium, "-o", input});
  const ProcessResult run = runProcess("/bin/sh", shell);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "plughost: -o " + input + " is the input file; write the output elsewhere\n");
  EXPECT_EQ(readFile(input), contents);
#endif
}

TEST(PlughostEval, RefusesLinesLongerThanTheLimit) {
  constexpr std::size_t limit = std::size_t{1} << 20;
  // Each input passes the limit by a byte or two: limit + 1 letters, limit spaces and a digit, or
  // limit line feeds between two quotes. The last case shows that a line here means a whole
  // record: line feeds inside quotes do not start the count again, and the error names row 2,
  // where the field opened.
  const struct {
    const char *name;
    std::string input;
    std::string error;
  } cases[] = {
      {"a header without a line break", std::string(limit + 1, 'T'), "header"},
      {"a row of spaces", "T\n" + std::string(limit, ' ') + "1\n", "row 1"},
      {"a quoted field over many lines", "T\n1\n\"" + std::string(limit, '\n') + "\"\n", "row 2"},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.name);
    const ProcessResult run = runPlughost({"eval", helium}, test.input);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err,
              "plughost: " + test.error +
                  ": a line longer than 1048576 bytes (1 MiB), the longest that is read\n");
  }
  // Just within the limit, the line is read.
  const ProcessResult run =
      runPlughost({"eval", helium}, "T\n" + std::string(limit - 2, ' ') + "3\n");
  // limit - 2 spaces and the digit make 1048575 bytes, or 1048576 with the line feed, so the line
  // passes whether or not its end is counted. The spaces before the number are accepted, as in
  // shorter rows.
  EXPECT_EQ(run.status, 0) << run.err;
}

TEST(PlughostEval, RefusesBinaryJunkAsAHeader) {
  // Bytes with no comma, line break or quote would make one header field.
  std::mt19937 random(11);
  // Commas, line feeds and quotes are left out so that the 4000 bytes stay one unquoted field and
  // the error must name column 1. The engine's sequence for a given seed is set by the C++
  // standard, so the bytes are the same on every platform.
  std::string junk;
  while (junk.size() < 4000) {
    const char c = static_cast<char>(random() & 0xff);
    if (c != ',' && c != '\n' && c != '"')
      junk.push_back(c);
  }
  const ProcessResult run = runPlughost({"eval", helium}, junk);
  EXPECT_EQ(run.status, 2);
  // The first 28 characters are exactly "plughost: header, column 1: "; which complaint follows
  // depends on the bytes drawn.
  EXPECT_EQ(run.err.substr(0, 28), "plughost: header, column 1: ") << run.err;
  EXPECT_EQ(run.out, "");
}

TEST(PlughostEval, EndlessInputEndsWithAnError) {
#if !defined(_WIN32)
  // An endless device; Windows has none to name.
  const ProcessResult zeros = runPlughost({"eval", helium, "/dev/zero"});
  // There is no line feed to wait for, so the bytes have to be judged as they arrive; a reader
  // that first collected the whole line would report its length instead.
  EXPECT_EQ(zeros.status, 2);
  EXPECT_EQ(zeros.err, "plughost: header, column 1: control character \\x00 outside quotes\n");
#endif
  // One line that never ends, streamed: the feeder stops when plughost
  // closes its input, or after far more than the limit.
  std::string chunk(65536, '7');
  // The stream starts with T and goes on with sevens, all of them printable, so no control
  // character ends the run early and the length limit alone can stop it.
  chunk.front() = 'T';
  int chunks = 0;
  const std::vector<std::string> command = {PLUGHOST_LAUNCHER PLUGHOST_EXE};
  // The macros may expand to a launcher followed by the program, so the first string is what gets
  // started and the rest go in front of plughost's own arguments.
  std::vector<std::string> arguments(command.begin() + 1, command.end());
  arguments.insert(arguments.end(), {"eval", helium});
  ProcessOptions options;
  // Each call hands over one chunk of 65536 bytes, and returning false ends the input. The cap of
  // 1024 chunks, 64 MiB, only keeps the test from running forever if plughost never stops reading.
  options.inputSource = [&](std::string &text) {
    text = chunk;
    return ++chunks <= 1024;
  };
  const ProcessResult endless = runProcess(command.front(), arguments, options);
  EXPECT_EQ(endless.status, 2);
  EXPECT_EQ(endless.err, "plughost: header: a line longer than 1048576 bytes (1 MiB), the "
                         "longest that is read\n");
  // Sixteen chunks make exactly 1048576 bytes, so the seventeenth passes the limit. The bound of
  // 100 leaves room for data already under way in the pipe, yet lies far below the cap, so it
  // shows that plughost stopped reading by itself.
  EXPECT_LT(chunks, 100);
}

// The library's message holds a line feed and an escape character. They are printed as \x0a and
// \x1b, so the error stays on one line and the terminal does not act on the sequence; the
// printable [2J after it is left as it is.
TEST(PlughostEval, PrintsAPluginsMessageEscaped) {
  const ProcessResult run = runPlughost({"eval", fixture("broken_control_message")}, "x\n1\n-1\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "x,broken_control_message\n1,2\n");
  EXPECT_EQ(run.err, "row 2: x is negative\\x0a\\x1b[2Jcleared\n");
}

} // namespace
