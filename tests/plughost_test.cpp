// The command-line host, run as a program: exact output text, the bit round
// trip through CSV, the failing row, every kind of bad input, and the
// conformance check on our plug-ins and on deliberately broken ones.
#include "contract.hpp"
#include "library_exports.hpp"
#include "path_text.hpp"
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

// The line of `output` that holds `text`, or "" when there is none.
std::string lineWith(const std::string &output, const std::string &text) {
  // Gives the first match only, so a caller must pass text that fits a single line. The check
  // tests do this by searching for a verdict, two spaces, the rule's id and one more space, such
  // as "FAIL  messages ", where the closing space keeps a longer id from matching. As a missing
  // line comes back as "", EXPECT_NE against "" serves as a test that the line is there.
  for (const std::string &line : lines(output)) {
    if (line.find(text) != std::string::npos)
      return line;
  }
  return "";
}

// Every field of a CSV line without quotes, read back as doubles.
std::vector<double> numbers(const std::string &line) {
  // Walks the line comma by comma. A field that is not a number fails the test through EXPECT_TRUE
  // but still adds a value, so the length of the result equals the number of fields. An empty line
  // counts as one empty field, and "1," as two fields of which the second fails.
  std::vector<double> values;
  std::size_t begin = 0;
  for (;;) {
    // find gives npos once no comma is left; taking the smaller of that and the size makes the
    // last field end at the end of the line.
    const std::size_t end = std::min(line.find(',', begin), line.size());
    double value = 0.0;
    // from_chars ignores the locale, gives the nearest double and also reads inf and nan. It
    // accepts neither leading blanks nor a plus sign, and it stops quietly at the first character
    // it cannot use, which is why the check below also wants ptr at the end of the field.
    const auto [ptr, ec] = std::from_chars(line.data() + begin, line.data() + end, value);
    EXPECT_TRUE(ec == std::errc() && ptr == line.data() + end) << line;
    values.push_back(value);
    // Tested after the value is stored, so that the last field is kept. With "2,1" the first pass
    // ends at 1 and moves begin to 2; the second ends at 3, the size, and returns.
    if (end == line.size())
      return values;
    begin = end + 1;
  }
}

// One run of plughost that must succeed: args is the command line after the program's name, input
// is what arrives on standard input, and expected is the whole of standard output, compared byte
// for byte.
struct TextCase {
  const char *name;
  std::vector<std::string> args;
  std::string input;
  std::string expected;
};

// Covers the reading of headers, quotes and line ends, the choice of columns, --set, --sweep and
// --feedback in one table, because they share a single check: status 0, nothing on standard error
// and exactly the expected text. A new feature that writes CSV can be added as one more row of the
// table.
TEST(PlughostEval, WritesTheExpectedText) {
  // The six arguments of the band plug-in in their own order, then its identifier as the name of
  // the result column. The feedback and the infinite cases share it. With --feedback prev=0 the
  // last column of a row becomes prev in the next: x = 2 gives 1, so the row of x = 3 shows prev 1
  // and gives 2, which the row of x = 1 shows as its prev.
  const std::string bandHeader = "x,target,prev,halfWidth,wTarget,wBand,PLUG_bandRelax_v1\n";
  // The ratio results can be checked by hand: with t = value / reference between 0 and 1 they
  // equal 1 - 3t^2 + 2t^3. For 2 and 0.5, t is 0.25, so 1 - 0.1875 + 0.03125 = 0.84375; for t =
  // 0.5 the result is 0.5. These numbers are exact in binary, so the short decimal text is the
  // whole value. The sweep 0:2:5 has five points including both ends, hence a step of 2 / 4 = 0.5.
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
  // The cases do not depend on one another: each starts a process of its own, and the checks are
  // EXPECT, so a failing case does not hide those after it.
  for (const TextCase &test : cases) {
    SCOPED_TRACE(test.name);
    const ProcessResult run = runPlughost(test.args, test.input);
    EXPECT_EQ(run.status, 0) << run.err;
    // A successful run must be silent on standard error, so that a script can treat any text there
    // as a problem.
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, test.expected);
  }
}

// With -o the CSV goes to the file alone. Standard output must stay empty, as otherwise the table
// would appear twice for a user who also redirects it.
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
  // The header is a,a1,a2 and so on, names that match no argument of the plug-ins tested here, so
  // the columns are taken by position. The function needs at least one row, since the width comes
  // from rows.front(), and every row must have that same width.
  std::string input = "a";
  for (std::size_t k = 1; k < rows.front().size(); ++k)
    input += ",a" + std::to_string(k);
  input += "\n";
  for (const std::vector<double> &row : rows) {
    for (std::size_t k = 0; k < row.size(); ++k) {
      char text[64];
      // Seventeen significant digits are enough to tell any two doubles apart, so the text gives
      // back the same bits when read correctly. The longest field is a comma, a sign, 17 digits, a
      // point and an exponent such as e-308, 25 characters in all, well within the 64 of the
      // buffer.
      std::snprintf(text, sizeof text, "%s%.17g", k ? "," : "", row[k]);
      input += text;
    }
    input += "\n";
  }
  // Extra options come after the library; the second caller uses them to set a small block size.
  std::vector<std::string> args = {"eval", lib(identifier)};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  const ProcessResult run = runPlughost(args, input);
  // An ASSERT leaves only this helper, not the test that called it, so RoundTripsEveryBit still
  // goes on to its second set of rows after a failure in the first.
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> written = lines(run.out);
  // One line for the header and one for each row. It must hold before the loop below, which reads
  // written[r + 1] without a check of its own.
  ASSERT_EQ(written.size(), rows.size() + 1);

  // The same library is loaded into the test's own process and asked for one point at a time. The
  // reference value therefore comes straight from the plug-in, without any text in between,
  // whatever block size plughost used.
  const plughost::Plugin plugin = loadPlugin(identifier);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::vector<std::span<const double>> inputs;
    // The loop variable must be a reference: each span then points at the number inside rows[r],
    // which outlives the call. With a copy the span would point at a variable that is gone after
    // each pass.
    for (const double &argument : rows[r])
      inputs.emplace_back(&argument, 1);
    double expected = 0.0;
    ASSERT_TRUE(plugin.evaluate(inputs, std::span(&expected, 1)));
    const std::vector<double> values = numbers(written[r + 1]);
    ASSERT_EQ(values.size(), rows[r].size() + 1);
    // Bits are compared instead of values, because -0 == 0 holds for doubles and a lost sign would
    // go unnoticed.
    for (std::size_t k = 0; k < rows[r].size(); ++k)
      EXPECT_EQ(bits(values[k]), bits(rows[r][k])) << written[r + 1];
    EXPECT_EQ(bits(values.back()), bits(expected)) << written[r + 1];
  }
}

TEST(PlughostEval, RoundTripsEveryBit) {
  // A fixed seed, so that a failing row turns up again in the next run. The engine's numbers are
  // set by the C++ standard; those of the uniform distribution may differ between standard
  // libraries.
  std::mt19937_64 random(20261218);
  // Chosen values that are hard to print or to read: both zeros, two numbers each followed by the
  // next double above it, which differs only in the last bit, and 4.9e-324 and 1e-310, which lie
  // below the normal range of a double. An error of one unit in the last place shows up in the
  // pairs of neighbours.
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
  // Any 64 random bits form a double, so this covers the exponents evenly, where a uniform
  // distribution would yield almost nothing but large numbers. About one pattern in 2048 is
  // infinite or NaN; such a pair is dropped and another drawn, until there are 3000.
  while (pairs.size() < 3000) {
    const double reference = std::bit_cast<double>(random());
    const double value = std::bit_cast<double>(random());
    // Values that are not finite are left out because they can make the plug-in refuse the row:
    // inf with -inf gives "Output is nan", as the next test shows. That would end the run with
    // status 1 before the remaining rows were compared.
    if (std::isfinite(reference) && std::isfinite(value))
      pairs.push_back({reference, value});
  }
  // Blocks of 7 do not divide 3000 evenly: 428 full blocks cover 2996 rows and a last one holds 4,
  // so both full and short blocks are compared.
  expectRoundTrip("PLUG_ratioStep_v1", pairs, {"--block", "7"});
}

TEST(PlughostEval, StopsAtTheFailingRowAfterWritingTheRowsBefore) {
  // The block sizes place the failing row differently within its block. Row 3 of 4 lies inside the
  // single block by default, is the first of the second block with --block 2, and has a block to
  // itself with --block 1. The nan is in the middle of a block of 3, the inf at the end of a block
  // of 2, and the last case fails in the very first row.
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
    // The declarators are initialized from left to right, so before starts as a copy of the header
    // line just put into input.
    std::string input = test.header + "\n", before = input;
    for (std::size_t r = 0; r < test.rows.size(); ++r) {
      input += test.rows[r] + "\n";
      // r counts from 0 and failingRow from 1. For failingRow 3 the rows with r = 0 and r = 1 are
      // copied; for failingRow 1 none is, and the run must then print the header alone.
      if (r + 1 < test.failingRow)
        before += test.rows[r] + "\n";
    }
    SCOPED_TRACE(input);
    std::vector<std::string> args = {"eval", test.library};
    args.insert(args.end(), test.options.begin(), test.options.end());
    // The output wanted is made by plughost itself from the rows before the failing one, with the
    // same options. The test thus needs no computed values and states the rule directly: a run
    // that stops prints what a shorter input would have printed.
    const ProcessResult expected = runPlughost(args, before);
    ASSERT_EQ(expected.status, 0);
    const ProcessResult run = runPlughost(args, input);
    // The exit statuses used throughout these tests: 0 for success, 1 when the plug-in refuses a
    // point or check finds a failing rule, 2 for bad input, bad options or a library that cannot
    // be loaded, and 3 when the plug-in crashes, hangs or ends the process.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, expected.out);
    // The row is counted from 1 without the header, over the whole input and not within its block:
    // with --block 2 the failing row 3 is the first of its block but is still reported as row 3.
    // This line carries no "plughost: " in front, unlike the errors of status 2.
    EXPECT_EQ(run.err, "row " + std::to_string(test.failingRow) + ": " + test.message + "\n");
  }
}

// The reason the loader gives for refusing `library`, as this process sees it.
std::string loaderMessage(const std::string &library) {
  // Loads the library into the test program itself, so it is fit only for files that the loader
  // refuses; one that crashed while loading would take the test down with it. An exception other
  // than LoadError passes through to the caller.
  try {
    const plughost::Plugin plugin(library);
  } catch (const plughost::LoadError &error) {
    return error.what();
  }
  return "loaded";
}

TEST(PlughostEval, RejectsBadInputWithOneLineAndStatus2) {
  // The name has the form of a plug-in's file name while the contents are plain text, so it is the
  // loader that must refuse it, not a check of the name or of whether the file exists.
  const std::string notAPlugin = scratchPath(plughost::pluginFileName("not_a_plugin"));
  writeFile(notAPlugin, std::string(4096, 'T') + "\n");
  const std::string missingLibrary = "/nonexistent/" + plughost::pluginFileName("PLUG_x_v1");
#if !defined(_WIN32)
  // The loader's reason, as the user sees it on Linux.
  EXPECT_EQ(loaderMessage(missingLibrary),
            "cannot load /nonexistent/PLUG_x_v1.so: /nonexistent/PLUG_x_v1.so: cannot open shared "
            "object file: No such file or directory");
  // The path appears twice because plughost puts it in front and the loader's own message begins
  // with it again.
  EXPECT_EQ(loaderMessage(notAPlugin),
            "cannot load " + notAPlugin + ": " + notAPlugin + ": invalid ELF header");
#endif
  // One text for three commands: eval and check end with it as their error, while info prints it
  // in its arguments line and still succeeds. Keeping it in one place makes sure that they agree.
  const std::string refusedOther =
      plughost::pluginFileName("PLUG_heliumHeatCap_v1") +
      " does not answer to the identifier \"PLUG_other_v1\" (it says \"Unknown function\"); the "
      "file name or --id must be the function's identifier (its description names "
      "\"PLUG_heliumHeatCap_v1\")";
  // Most cases have a single mistake, so that the message cannot depend on which of two is found
  // first. The UTF-16 texts and the run of NUL bytes are built with an explicit length, because a
  // string made from a literal alone would end at the first NUL: "T\0\n\0" would be just "T". Rows
  // and columns in the messages count from 1, and the column's name follows in parentheses where
  // the error concerns a number.
  const struct {
    // The first entry is the command, except in the case with an empty list, which checks plughost
    // called without one.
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
       "unknown command \"frobnicate\"; the commands are info, check, eval and demo (see "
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
       "standard input: the header \"reference;value\" is split by ';', not ','; save the CSV "
       "with ',' between fields and '.' in numbers (the C/English format)"},
      {{"eval", ratio},
       "reference,value\n\"2,5\",1\n",
       "row 1, column 1 (reference): cannot read \"2,5\" as a number; numbers take a decimal "
       "point (2.5), not a decimal comma: save the CSV with the C/English number format"},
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
  // Standard error is compared as a whole, so a second line or a missing line break fails too.
  // Standard output is not looked at here, since rows before the bad one may already have been
  // written; WritesTheRowsBeforeABadRow checks that side.
  for (const auto &test : cases) {
    SCOPED_TRACE(test.error);
    const ProcessResult run = runPlughost(test.args, test.input);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "plughost: " + test.error + "\n");
  }
  // info shows what it can and says the same in its arguments line.
  const ProcessResult info = runPlughost({"info", helium, "--id", "PLUG_other_v1", "--args", "1"});
  // The same wrong identifier that ends eval and check with status 2 leaves info at 0: it is meant
  // for looking at a library, so it reports the problem and goes on.
  EXPECT_EQ(info.status, 0);
  EXPECT_NE(info.out.find("arguments   unknown: " + refusedOther + "\n"), std::string::npos)
      << info.out;
}

// Spaces, quotes, backslashes (also before a quote and at the end) and
// non-ASCII letters reach the program as they were given, and a file name
// that starts with a slash is a file name, never an option (Windows tools
// often take /x for options; plughost spells every option with dashes).
TEST(PlughostArguments, ReachTheProgramUnchanged) {
  // None of these names is a library that can be loaded, and that is the point: the error repeats
  // the argument as the program received it. A quote lost or a backslash doubled on the way to the
  // child changes the message.
  for (const std::string name :
       {"two words.dll", "quote\"inside.dll", "back\\slash\\", "slashes\\\\\"then quote", "\ttab",
        "K\xc3\xa4lte \xe2\x84\x83.dll", "/h", "/help", "/?", "/id"}) {
    SCOPED_TRACE(name);
    const ProcessResult run = runPlughost({"info", name});
    EXPECT_EQ(run.status, 2);
    // Only the beginning is compared, up to the colon after the name, because the reason that
    // follows depends on the platform and on the name. Had "/help" been taken for an option, this
    // beginning would be missing.
    const std::string expected = "plughost: cannot load " + name + ": ";
    EXPECT_EQ(run.err.substr(0, expected.size()), expected) << run.err;
  }
}

// Where plughost is run from, and how its file arguments are spelt: every
// file argument of every command, in a folder with spaces and non-ASCII
// letters in its name, by absolute and relative paths, with the platform's
// separators and with forward slashes.
TEST(PlughostArguments, TakeFilesInAnyFolderAndSpelling) {
  namespace fs = std::filesystem;
  // The name goes through pathFromUtf8 because a path made directly from a std::string uses the
  // platform's narrow encoding, which on Windows is usually not UTF-8; the non-ASCII letters would
  // then name another folder.
  const fs::path folder = plughost::pathFromUtf8(scratchPath("K\xc3\xa4lte \xe2\x84\x83 \xce\xb1"));
  // Leftovers of an earlier, interrupted run have to go first: copy_file below throws when its
  // target already exists.
  fs::remove_all(folder);
  fs::create_directories(folder / "sub");
  for (const char *identifier : {"PLUG_heliumHeatCap_v1", "PLUG_ratioStep_v1", "PLUG_bandRelax_v1"})
    fs::copy_file(pluginPath(identifier), folder / plughost::pluginFileName(identifier));
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before plughost opens it. Binary mode keeps the line feeds as they are on Windows.
  std::ofstream(folder / "in put.csv", std::ios::binary) << "reference,value\n2,1\n";
  const std::string expected = "reference,value,PLUG_ratioStep_v1\n2,1,0.5\n";
  const std::string dll = plughost::pluginFileName("PLUG_ratioStep_v1");
  // Made absolute here, in the test's own working directory. The children below run in another
  // folder, where a relative path would mean something else.
  const fs::path absolute = fs::absolute(folder);

  // Three ways to name the same two files. The relative one works only from the folder sub, where
  // ".." leads back to the folder with the library and the input; that is why fromSub sets the
  // child's working directory.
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
    // The output is looked for at one fixed place, while -o below is spelt through the library's
    // parent folder and so follows the spelling under test. Both name the same file.
    const fs::path output = folder / "out put.csv";
    // Without this, a file left by the previous spelling would satisfy the check below even if
    // this run wrote elsewhere or nothing.
    fs::remove(output);
    const ProcessResult eval =
        runPlughost({"eval", library, plughost::utf8Text(spelling.input), "-o",
                     plughost::utf8Text(spelling.library.parent_path() / "out put.csv")},
                    fromSub);
    EXPECT_EQ(eval.status, 0) << eval.err;
    std::ifstream written(output, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), expected);

    const ProcessResult info = runPlughost({"info", library}, fromSub);
    EXPECT_EQ(info.status, 0) << info.err;
    // info prints the absolute path with the platform's separators, whichever spelling it was
    // given; "../" must be gone from it as well.
    EXPECT_EQ(lines(info.out).front(), "library     " + plughost::utf8Text(absolute / dll));

    // check, in contrast, repeats the library as it was spelt on the command line. Only its first
    // line matters here; the verdicts have tests of their own.
    const ProcessResult check = runPlughost({"check", library, "--args", "2"}, fromSub);
    EXPECT_EQ(lines(check.out).front(),
              "checking " + library + " as PLUG_ratioStep_v1, 2 arguments (reference, value)")
        << check.err;
  }
  // Started without fromSub, in the test's own directory, so the folder can be given as it is. The
  // three plug-ins copied above are what demo has to find in it.
  const ProcessResult demo = runPlughost({"demo", "--plugins", plughost::utf8Text(folder)});
  EXPECT_EQ(demo.status, 0) << demo.err;
  EXPECT_NE(demo.out.find("Plug-ins from " + plughost::utf8Text(folder)), std::string::npos);
  fs::remove_all(folder);
}

// All three rows fit into one block of 4, so row 1 has been read but its block is not yet full
// when row 2 turns out to be unreadable. It must still be computed and written before the error
// ends the run, and the good row 3 must not be.
TEST(PlughostEval, WritesTheRowsBeforeABadRow) {
  const ProcessResult run =
      runPlughost({"eval", ratio, "--block", "4"}, "reference,value\n2,1\n2,x\n2,0\n");
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "reference,value,PLUG_ratioStep_v1\n2,1,0.5\n");
}

// Names of the files in `folder` that a run of plughost left behind while
// writing an output there.
std::vector<std::string> temporaryFilesIn(const std::filesystem::path &folder) {
  // Looks only at the folder itself, not below it. The order in which a directory is listed is
  // unspecified, so the result is good for comparing with an empty list but not with several names
  // in order.
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".plughost-") != std::string::npos)
      names.push_back(name);
  }
  return names;
}

TEST(PlughostEval, OutputReplacesItsTargetOnlyWithAResult) {
  const std::filesystem::path folder = scratchPath("output_folder");
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::string target = (folder / "out.csv").string();
  const std::string old = "the user's old contents\n";
  // What decides is whether the run has a result. Status 2 means that the input was unusable and
  // the old file stays; status 1 means that a point failed, and the rows before it are a valid
  // result that replaces the file. The target holds old text in each case, so that keeping it and
  // replacing it can be told apart.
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
    // Put back before every case, since the last two replace the file.
    writeFile(target, old);
    const ProcessResult run = runPlughost({"eval", helium, "-o", target}, test.input);
    EXPECT_EQ(run.status, test.status) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(readFile(target), test.written);
    // Neither success nor failure may leave a temporary file beside the target, where a user would
    // come across it.
    EXPECT_EQ(temporaryFilesIn(folder), std::vector<std::string>());
  }
  // A failed run creates no target where there was none.
  std::filesystem::remove(target);
  // An unreadable first row, with no target present: not even an empty file may appear, as a
  // script could take it for a result.
  EXPECT_EQ(runPlughost({"eval", helium, "-o", target}, "T\nx\n").status, 2);
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_EQ(temporaryFilesIn(folder), std::vector<std::string>());
}

// A device must be opened and written as it is. Writing a temporary file and renaming it over the
// target, which suits ordinary files, would replace /dev/null itself where permissions allow, or
// fail where they do not.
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

// Opening the output for writing, or renaming over it, would destroy the data still to be read.
// The test therefore wants a refusal before anything is written, and compares the input's contents
// after each try.
TEST(PlughostEval, RefusesAnOutputThatIsTheInput) {
  const std::filesystem::path folder = scratchPath("same_folder");
  std::filesystem::remove_all(folder);
  // The folder sub is needed for the spelling "sub/../same.csv" below, which on POSIX systems
  // resolves only if sub exists.
  std::filesystem::create_directories(folder / "sub");
  const std::string input = (folder / "same.csv").string();
  const std::string contents = "T\n3\n";
  const std::string link = (folder / "link.csv").string();
  writeFile(input, contents);
  // A hard link is a second name for the same file. No comparison of path texts, however well
  // normalized, can see this; the files themselves have to be compared.
  std::filesystem::create_hard_link(input, link);
  const std::vector<std::string> spellings = {input, (folder / "sub" / ".." / "same.csv").string(),
                                              link};
  for (const std::string &output : spellings) {
    SCOPED_TRACE(output);
    const ProcessResult run = runPlughost({"eval", helium, input, "-o", output});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err,
              "plughost: -o " + output + " is the input file; write the output elsewhere\n");
    EXPECT_EQ(readFile(input), contents);
  }
#if !defined(_WIN32)
  // Standard input redirected from the output file, as a shell does it.
  const std::vector<std::string> command = {PLUGHOST_LAUNCHER PLUGHOST_EXE};
  // The word "sh" after the script becomes $0, and the words appended below become "$@", which are
  // the command to run. exec puts plughost in the shell's place. The path stands in single quotes
  // inside the script, so it may contain blanks but no single quote.
  std::vector<std::string> shell = {"-c", "exec \"$@\" < '" + input + "'", "sh"};
  shell.insert(shell.end(), command.begin(), command.end());
  shell.insert(shell.end(), {"eval", helium, "-o", input});
  const ProcessResult run = runProcess("/bin/sh", shell);
  // Here plughost is given no input name at all, only an open standard input, and must still
  // recognize that it is the file named by -o.
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "plughost: -o " + input + " is the input file; write the output elsewhere\n");
  EXPECT_EQ(readFile(input), contents);
#endif
}

TEST(PlughostEval, RefusesLinesLongerThanTheLimit) {
  // 2^20 = 1048576 bytes, the number given in the message below; the two have to be changed
  // together.
  constexpr std::size_t limit = std::size_t{1} << 20;
  // Each input passes the limit by a byte or two: the header has limit + 1 bytes, the row of
  // spaces limit and a digit, the quoted field limit line feeds and two quotes. The last shows
  // that a "line" is a whole CSV row: line breaks inside quotes do not start the count again. It
  // is reported as row 2 because the 1 before it is row 1.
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
  // The row is limit - 2 spaces and the digit 3, so 1048575 bytes, or exactly 1048576 with its
  // line feed.
  EXPECT_EQ(run.status, 0) << run.err;
}

TEST(PlughostEval, RefusesBinaryJunkAsAHeader) {
  // Bytes with no comma, line break or quote would make one header field.
  std::mt19937 random(11);
  std::string junk;
  // Draws bytes from 0 to 255 and leaves out the three that would end the field or open a quote,
  // until there are 4000. The seed is fixed, so the bytes are the same in every run.
  while (junk.size() < 4000) {
    const char c = static_cast<char>(random() & 0xff);
    if (c != ',' && c != '\n' && c != '"')
      junk.push_back(c);
  }
  const ProcessResult run = runPlughost({"eval", helium}, junk);
  EXPECT_EQ(run.status, 2);
  // The first 28 characters are the text up to and including "column 1: ". What follows names the
  // byte at fault and is not fixed here.
  EXPECT_EQ(run.err.substr(0, 28), "plughost: header, column 1: ") << run.err;
  EXPECT_EQ(run.out, "");
}

TEST(PlughostEval, EndlessInputEndsWithAnError) {
#if !defined(_WIN32)
  // An endless device; Windows has none to name.
  const ProcessResult zeros = runPlughost({"eval", helium, "/dev/zero"});
  // The first byte read is already a NUL, so the error must be about that byte and come at once,
  // not after a megabyte has been collected.
  EXPECT_EQ(zeros.status, 2);
  EXPECT_EQ(zeros.err, "plughost: header, column 1: control character \\x00 outside quotes\n");
#endif
  // One line that never ends, streamed: the feeder stops when plughost
  // closes its input, or after far more than the limit.
  std::string chunk(65536, '7');
  // Each chunk is a T followed by 65535 sevens, without a comma, quote, line break or control
  // character, so nothing but the length of the line can stop the reading.
  chunk.front() = 'T';
  int chunks = 0;
  const std::vector<std::string> command = {PLUGHOST_LAUNCHER PLUGHOST_EXE};
  std::vector<std::string> arguments(command.begin() + 1, command.end());
  arguments.insert(arguments.end(), {"eval", helium});
  ProcessOptions options;
  // Called each time the child can be given more. Returning false ends the input, here after 1024
  // chunks of 64 KiB, 64 MiB in all, so that the test finishes even if plughost were to read on
  // without a limit.
  options.inputSource = [&](std::string &text) {
    text = chunk;
    return ++chunks <= 1024;
  };
  const ProcessResult endless = runProcess(command.front(), arguments, options);
  EXPECT_EQ(endless.status, 2);
  EXPECT_EQ(endless.err, "plughost: header: a line longer than 1048576 bytes (1 MiB), the "
                         "longest that is read\n");
  // Sixteen chunks make exactly 1 MiB, so the 17th passes the limit. The bound of 100 leaves room
  // for what pipes and buffers take in beyond that, yet it is far below the 1024 that would mean
  // the whole supply was read.
  EXPECT_LT(chunks, 100);
}

TEST(PlughostEval, PrintsAPluginsMessageEscaped) {
  // The plug-in's message contains a line feed and an escape sequence that clears a terminal. They
  // must come out as the printable characters \x0a and \x1b, so that the error stays on one line
  // and cannot control the terminal. The good row before it, where 1 gives 2, is still written.
  const ProcessResult run = runPlughost({"eval", fixture("broken_control_message")}, "x\n1\n-1\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "x,broken_control_message\n1,2\n");
  EXPECT_EQ(run.err, "row 2: x is negative\\x0a\\x1b[2Jcleared\n");
}

// The rules as the contract library lists them.  Their ids are a promise to
// scripts, so the list of ids is written out here once more.
const char *const stableRuleIds[] = {"exports",          "init",
                                     "null-at-load",     "stable-yaml",
                                     "result-codes",     "wrong-id",
                                     "wrong-count",      "id-first",
                                     "empty-block",      "fills-outputs",
                                     "stops-at-failure", "block-points",
                                     "guard-pages",      "inputs-untouched",
                                     "fp-control",       "fp-flags",
                                     "silent",           "no-threads",
                                     "process-state",    "messages",
                                     "keeps-message",    "replaces-message",
                                     "count-message",    "threads",
                                     "description"};

// expectEveryRule and expectFailures walk this list, so a rule added to the library is expected in
// the reports from then on. Its id also has to be added to stableRuleIds above, at the same
// position.
const std::vector<contract::Rule> &allRules = contract::rules();

TEST(PlughostCheck, RuleIdsAreStable) {
  // The sizes must agree before the loop, which would otherwise read past the end of
  // stableRuleIds. The ids are compared in order, so moving a rule fails as well as renaming it.
  ASSERT_EQ(allRules.size(), std::size(stableRuleIds));
  for (std::size_t i = 0; i < allRules.size(); ++i)
    EXPECT_EQ(allRules[i].id, std::string(stableRuleIds[i]));
}

// One line of check's report: "PASS  ID  TEXT[: detail or (note)]".
struct RuleLine {
  // "PASS" or "FAIL". It is empty when an entry was made by looking up an id that the report
  // lacks, so such an entry equals neither.
  std::string verdict;
  std::string text; // the rule's text and what follows it
};

// The report's rule lines by id, in the order printed; fails the test on a
// line that is not one.
std::vector<std::pair<std::string, RuleLine>> ruleLines(const std::string &report) {
  std::vector<std::pair<std::string, RuleLine>> found;
  const std::vector<std::string> all = lines(report);
  // Leaves out the first line, which names the library, and the last, which sums up. Written as i
  // + 1 < size because size - 1 would wrap round to a huge number for an empty report. With 25
  // rules and no notes there are 27 lines, and the loop takes those with index 1 to 25.
  for (std::size_t i = 1; i + 1 < all.size(); ++i) {
    if (all[i].starts_with("note  "))
      continue;
    std::istringstream words(all[i]);
    std::string verdict, id;
    // std::ws drops the blanks between the id and the text, however many there are, so that rest
    // begins with the rule's text itself.
    words >> verdict >> id >> std::ws;
    std::string rest;
    std::getline(words, rest);
    EXPECT_TRUE(verdict == "PASS" || verdict == "FAIL") << all[i];
    found.push_back({id, {verdict, rest}});
  }
  return found;
}

// Each rule of the table once, in its order, each line starting with the
// rule's text; gives the lines by id.
std::map<std::string, RuleLine> expectEveryRule(const std::string &report) {
  const auto found = ruleLines(report);
  std::map<std::string, RuleLine> byId;
  // A wrong number of lines is reported, but the comparison still goes on as far as both lists
  // reach, which shows where they part.
  EXPECT_EQ(found.size(), allRules.size()) << report;
  for (std::size_t i = 0; i < found.size() && i < allRules.size(); ++i) {
    EXPECT_EQ(found[i].first, allRules[i].id);
    // Only the beginning has to match, since a failing rule adds ": " and its finding, and a
    // passing one may add a note.
    EXPECT_EQ(found[i].second.text.substr(0, std::strlen(allRules[i].text)), allRules[i].text);
    byId[found[i].first] = found[i].second;
  }
  return byId;
}

#if defined(_WIN32)
// How a read or write at an invalid address is reported, part of many messages expected below. It
// names the platform's own code or signal, hence one text per system.
const std::string memoryFault = "exception 0xC0000005 (access violation)";
#else
const std::string memoryFault = "SIGSEGV (Segmentation fault)";
#endif

// A library that crashes while Windows loads it does not end the process
// there: the loader catches the exception and LoadLibrary fails, so it is a
// load error (status 2) with the loader's reason.
#if defined(_WIN32)
constexpr bool loaderCatchesCrashes = true;
#else
// Elsewhere a crash during loading is a signal that ends the process doing the loading, so
// plughost reports it as a fault of the plug-in: a failing rule in check, status 3 in the other
// commands.
constexpr bool loaderCatchesCrashes = false;
#endif

TEST(PlughostCheck, OurPluginsPassEveryRule) {
  for (const std::string &library : {helium, ratio, band, fixture("breaks_none")}) {
    SCOPED_TRACE(library);
    const ProcessResult run = runPlughost({"check", library});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.err, "");
    const std::map<std::string, RuleLine> byId = expectEveryRule(run.out);
    // Looks up each known rule instead of walking the report, so that a rule missing from it stops
    // the test; an absent line can contain no FAIL and would otherwise pass unseen.
    for (const contract::Rule &rule : allRules) {
      const auto line = byId.find(rule.id);
      ASSERT_NE(line, byId.end()) << rule.id;
      EXPECT_EQ(line->second.verdict, "PASS") << rule.id << ": " << line->second.text;
    }
    EXPECT_EQ(lines(run.out).back(), "all rules pass");
  }
}

// Checks a report in which exactly the rules `failing` fail, each line
// holding `detail` after the rule's text (empty: any detail), every other
// rule passing when `othersPass`.
void expectFailures(const ProcessResult &run, const std::vector<std::string> &failing,
                    const std::string &detail, bool othersPass = true) {
  EXPECT_EQ(run.status, 1) << run.err << run.out;
  // Failing rules are the result of check, not an error of the program, so they belong on standard
  // output and standard error stays empty.
  EXPECT_EQ(run.err, "");
  std::map<std::string, RuleLine> byId = expectEveryRule(run.out);
  for (const contract::Rule &rule : allRules) {
    // operator[] makes an empty entry for an id that the report lacks. Its verdict is "", which
    // fails both comparisons below.
    const RuleLine &line = byId[rule.id];
    if (std::find(failing.begin(), failing.end(), rule.id) != failing.end()) {
      EXPECT_EQ(line.verdict, "FAIL") << rule.id << ": " << line.text;
      if (!detail.empty()) {
        // The colon and blank belong to the search, so detail must be the start of what follows
        // the rule's text, not words from its middle.
        EXPECT_NE(line.text.find(": " + detail), std::string::npos) << rule.id << ": " << line.text;
      }
    } else if (othersPass) {
      EXPECT_EQ(line.verdict, "PASS") << rule.id << ": " << line.text;
    }
  }
  // The number in the summary is known only if the other rules pass or if there are no others. One
  // failure gives "1 rule failed", five give "5 rules failed".
  if (othersPass || failing.size() == allRules.size()) {
    EXPECT_EQ(lines(run.out).back(), std::to_string(failing.size()) +
                                         (failing.size() == 1 ? " rule failed" : " rules failed"));
  }
}

// The rules that make eval calls with points in them.
const std::vector<std::string> rulesWithPoints = {
    "result-codes",  "fills-outputs",    "stops-at-failure", "block-points",
    "guard-pages",   "inputs-untouched", "fp-control",       "fp-flags",
    "silent",        "no-threads",       "process-state",    "messages",
    "keeps-message", "replaces-message", "threads",          "description"};

TEST(PlughostCheck, BrokenFixturesFailOnTheirRule) {
  std::vector<std::string> everyRule;
  everyRule.reserve(allRules.size());
  for (const contract::Rule &rule : allRules)
    everyRule.emplace_back(rule.id);
  // Unlike the breaks_ fixtures further down, several of these fail more than one rule with the
  // same cause. A crash in init shows up in five rules, one in eval in the sixteen of
  // rulesWithPoints. As each failing rule must name the fault on its own line and the rest must
  // still pass, the table also shows that check goes on after a crash.
  const struct {
    const char *fixture;
    std::vector<std::string> failing; // rule ids
    std::string detail;               // on each failing line, after ": "; empty: any
    // False for the library without eval, where rules other than exports may fail too and only the
    // exports line is compared. It makes no difference for the two that fail while loading: every
    // rule is in their list, so the summary line is still checked.
    bool othersPass;
  } cases[] = {
      {"broken_fifth_export", {"exports"}, "also exports helper", true},
      {"broken_writes_on_wrong_count", {"wrong-count"}, "argCount 0 writes outputs", true},
      {"broken_count_before_id",
       {"id-first"},
       "a wrong identifier with a wrong count gives \"One argument expected\", not \"Unknown "
       "function\"",
       true},
      {"broken_reads_empty_block", {"empty-block"}, "crashed in eval: " + memoryFault, true},
      {"broken_clears_slot",
       {"keeps-message"},
       "after eval of 64 points, which succeeds, getLastError gives null, not \"Unknown function\"",
       true},
      {"broken_shared_scratch", {"threads"}, "", true},
      {"broken_missing_eval", {"exports"}, "missing eval", false},
      // A description that disagrees with the library, or cannot be read.
      {"broken_description_other_id",
       {"description"},
       "it names the identifier \"PLUG_other_v1\", not \"broken_description_other_id\"",
       true},
      {"broken_description_other_count",
       {"description"},
       "it lists 2 arguments, the library takes 1; its wrong-count message is \"Two arguments "
       "expected\", the library says \"One argument expected\"",
       true},
      {"broken_description_other_message",
       {"description"},
       "its wrong-identifier message is \"Function not found\", the library says \"Unknown "
       "function\"",
       true},
      {"broken_description_invalid",
       {"description"},
       "the description is not valid: its first line is \"plugin-description 2\", not "
       "\"plugin-description 1\"",
       true},
      // A fault inside a rule fails that rule, naming the call; the check goes on.
      {"broken_crash_in_init",
       {"init", "fp-control", "silent", "no-threads", "process-state"},
       "crashed in init: " + memoryFault,
       true},
      {"broken_crash_in_eval", rulesWithPoints, "crashed in eval: " + memoryFault, true},
      // A fault while loading fails every rule, each in a process of its own.
      {"broken_crash_at_load", everyRule, "crashed during loading: " + memoryFault, false},
      {"broken_exit_at_load", everyRule, "ended the process during loading (exit status 0)", false},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.fixture);
    const ProcessResult run = runPlughost({"check", fixture(test.fixture)});
    // Only the crash is caught by the Windows loader. A library that ends the process while
    // loading is not, so broken_exit_at_load goes through the same check on both systems.
    if (loaderCatchesCrashes && test.fixture == std::string("broken_crash_at_load")) {
      EXPECT_EQ(run.status, 2);
      const std::string refused = "plughost: cannot load " + fixture(test.fixture) + ": ";
      EXPECT_EQ(run.err.substr(0, refused.size()), refused);
      continue;
    }
    expectFailures(run, test.failing, test.detail, test.othersPass);
  }
}

// What the guard-pages rule was doing when the library crashed.  The note
// comes just before the crash; under Wine the child's end can be seen
// before it, so only Linux is held to it.
std::string crashContext(bool atTheEnd) {
#if defined(_WIN32)
  static_cast<void>(atTheEnd);
  return "";
#else
  // The rule places the arrays against a page that may not be touched: ending there, a step past
  // the last element faults; starting there, a step before the first. The note tells which of the
  // two was being tried.
  return std::string(" (eval of 1 point with every array ") + (atTheEnd ? "ending" : "starting") +
         " at a guard page)";
#endif
}

// Each rule breaker breaks one promise: check fails exactly that rule,
// and says what it found.
TEST(PlughostCheck, RuleBreakersFailOnlyTheirRule) {
  // The fixture names the library to check, and rule is the one id that may fail. The
  // floating-point cases depend on the processor and the process cases on the operating system,
  // hence the conditions inside the table.
  const struct {
    const char *fixture;
    const char *rule;
    std::string detail; // part of the failing line's detail
  } cases[] = {
    {"breaks_result_two", "result-codes", "returns 2"},
    {"breaks_result_minus_one", "result-codes", "eval of the point (-1) returns -1"},
    {"breaks_writes_after_failure", "stops-at-failure",
     "eval of 2 points failing at index 0 (-1): later output 1 holds 0, not nothing"},
    {"breaks_writes_past_end", "guard-pages",
     "crashed in eval: " + memoryFault + crashContext(true)},
    {"breaks_writes_before_start", "guard-pages",
     "crashed in eval: " + memoryFault + crashContext(false)},
    {"breaks_reads_past_end", "guard-pages",
     "crashed in eval: " + memoryFault + crashContext(true)},
    {"breaks_no_outputs", "fills-outputs",
     "eval of 1 point of ordinary values succeeds but leaves output 0 unwritten"},
    {"breaks_succeeds_at_failure", "keeps-message",
     "after eval of the point (-1), which succeeds, getLastError gives \"x is negative\", not "
     "\"Unknown function\""},
    {"breaks_null_message", "messages",
     "eval with a wrong identifier fails and leaves getLastError null"},
    {"breaks_tail_differs", "block-points", "eval of 3 points: point 2 "},
    {"breaks_overwrites_inputs", "inputs-untouched", "changes input 0 at point 0 from "},
    {"breaks_extra_flag", "fp-flags",
     "eval of 2 points raises overflow, inexact, which none of its points raises alone"},
    {"breaks_rounds_upward", "fp-control", "(rounding up)"},
    {"breaks_prints", "silent", "wrote 35 bytes to standard output: \"eval of 64 points"},
    {"breaks_prints_at_load", "silent", "wrote 23 bytes to standard error: \"hostile plug-in"},
    {"breaks_starts_thread", "no-threads", "eval of 64 points: 1 more thread"},
    {"breaks_changes_directory", "process-state", "eval of 64 points: working directory"},
    {"breaks_stack_message", "messages",
     "eval with a wrong identifier gives a pointer outside the library's image"},
    {"breaks_pointer_message", "messages",
     "eval with a wrong identifier gives a pointer outside the library's image"},
    {"breaks_rotating_message", "messages",
     "eval with a wrong identifier gives a message in writable memory (\"Unknown function\" at "},
    {"breaks_count_message_lies", "count-message",
     "the wrong-count message \"Two arguments expected\" states 2, but it takes 1"},
    {"breaks_one_control_message", "messages",
     "eval with a wrong identifier gives a message that is not printable ASCII: "
     "\"Failed\\x1b[0m\""},
    {"breaks_nan_message_null", "messages",
     "eval of the failing point (nan) fails and leaves getLastError null"},
    {"breaks_third_call_succeeds", "result-codes",
     "eval of the point (-1) returns 0, then 1 when called again"},
    {"breaks_undescribed_message", "description",
     "it does not list the message \"x is negative\", which the library gives at the point (-1)"},
    {"breaks_keeps_first_message", "replaces-message",
     "the failing point (-1) after a wrong count leaves \"One argument expected\" instead of "
     "\"x is negative\""},
#if !defined(_WIN32)
    {"breaks_replaces_stdout", "process-state", "init: standard streams [0 "},
    {"breaks_forks", "no-threads", "eval of 64 points: started 1 process"},
    {"breaks_changes_umask", "process-state", " -> 000"},
    // Sanitizer runtimes install handlers of their own before the library
    // loads, so the dispositions before loading need not be empty.
    {"breaks_catches_signal", "process-state", "loading: signal dispositions ["},
#endif
#if defined(__x86_64__) || defined(_M_X64)
    {"breaks_flush_to_zero", "fp-control", "(flush-to-zero on, denormals-are-zero on)"},
    {"breaks_x87_24_bits", "fp-control", "(precision 24 bits)"},
    {"breaks_unmasks_traps", "fp-control", "(exception traps unmasked)"},
    {"breaks_traps_at_load", "fp-control",
     "loading changes MXCSR 0x1F80 -> 0x0000 (exception traps unmasked)"},
#elif defined(__aarch64__)
    {"breaks_flush_to_zero", "fp-control", "(flush-to-zero on)"},
#endif
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.fixture);
    const ProcessResult run = runPlughost({"check", fixture(test.fixture)});
    // The detail is left empty here because these findings may stand anywhere in the line, such as
    // "(rounding up)" at its end, while expectFailures looks for them directly after the colon.
    // The two lines below search the whole line instead.
    expectFailures(run, {test.rule}, "");
    const std::string line = lineWith(run.out, std::string("FAIL  ") + test.rule + " ");
    EXPECT_NE(line.find(test.detail), std::string::npos) << line;
  }
  // With --args, the count message is held against the given count.
  const ProcessResult given =
      runPlughost({"check", fixture("breaks_count_message_lies"), "--args", "1"});
  // The finding ends in "(--args)" to show where the 1 came from; without the option, as in the
  // table above, that ending is not required.
  expectFailures(given, {"count-message"},
                 "the wrong-count message \"Two arguments expected\" "
                 "states 2, but it takes 1 (--args)");
}

// A library that refuses no argument count fails the wrong-count rule; the
// rules that call eval need the count given.
TEST(PlughostCheck, ALibraryThatRefusesNoCountFailsWrongCount) {
  const ProcessResult run = runPlughost({"check", fixture("breaks_ignores_count")});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.err, "");
  const std::string line = lineWith(run.out, "FAIL  wrong-count ");
  // Without --args the count is found by trying calls with no points. A library that accepts each
  // count from 0 to 64 gives no answer, and the finding says so.
  EXPECT_NE(line.find("eval of 0 points succeeds with argCount 0 to 64, so a wrong count is not "
                      "refused"),
            std::string::npos)
      << run.out;
  // Rules that need the count fail with advice on how to supply it, while exports, which makes no
  // calls with arguments, must still pass.
  EXPECT_NE(lineWith(run.out, "FAIL  fills-outputs ").find("pass --args N"), std::string::npos);
  EXPECT_NE(lineWith(run.out, "PASS  exports "), "");
  const ProcessResult given =
      runPlughost({"check", fixture("breaks_ignores_count"), "--args", "1"});
  // Given the count, the other rules can run and pass. wrong-count remains, now with a direct
  // finding: argCount 0 returns 1, which is success.
  expectFailures(given, {"wrong-count"}, "argCount 0 returns 1");
}

// A library whose calls are slow, each well within the time limit, passes:
// the limit is per call, not per rule.
TEST(PlughostCheck, TheTimeLimitIsPerCall) {
  // The limit is set to half a second for this run only, through the child's environment. A clock
  // running over a whole rule would add up the slow calls and stop a library that does nothing
  // wrong.
  const ProcessResult run =
      runPlughost({"check", fixture("breaks_slow")}, "", {{"PLUGHOST_TIME_LIMIT", "0.5"}});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(lines(run.out).back(), "all rules pass");
}

TEST(PlughostCheck, AHangFailsItsRuleAtTheTimeLimit) {
  // Shortens the limit to one second; the default is 60, as the JSON report below shows. Each rule
  // that calls eval with points has to be stopped and reported by itself, and the others, such as
  // empty-block, must still pass.
  const ProcessResult run =
      runPlughost({"check", fixture("broken_hang_in_eval")}, "", {{"PLUGHOST_TIME_LIMIT", "1"}});
  expectFailures(run, rulesWithPoints, "did not return from eval within 1 s and was stopped");
}

TEST(PlughostCheck, WritesAJsonRecordPerRule) {
  const ProcessResult run =
      runPlughost({"check", fixture("breaks_result_two"), "--format", "json"});
  EXPECT_EQ(run.status, 1);
  const std::vector<std::string> all = lines(run.out);
  // One opening line, one record per rule and one closing line, so a script can also read the
  // report line by line.
  ASSERT_EQ(all.size(), allRules.size() + 2) << run.out;
  EXPECT_EQ(all.front().substr(0, 13), "{\"library\": \"");
  EXPECT_NE(all.front().find("\"identifier\": \"breaks_result_two\", \"arguments\": \"1 "
                             "argument (arg0)\", \"timeLimitSecondsPerCall\": 60, \"rules\": ["),
            std::string::npos)
      << all.front();
  for (std::size_t i = 0; i < allRules.size(); ++i) {
    const std::string &record = all[i + 1];
    // Fixes the order of the keys as well: id first, verdict second, with two blanks of
    // indentation.
    const std::string id = std::string("  {\"id\": \"") + allRules[i].id + "\", \"verdict\": \"";
    EXPECT_EQ(record.substr(0, id.size()), id) << record;
    const bool fails = allRules[i].id == std::string("result-codes");
    EXPECT_NE(record.find(fails ? "\"verdict\": \"fail\"" : "\"verdict\": \"pass\""),
              std::string::npos)
        << record;
    // JSON allows no comma after the last element of an array, so the last record must end in its
    // brace.
    EXPECT_EQ(record.back(), i + 1 < allRules.size() ? ',' : '}') << record;
  }
  EXPECT_EQ(all.back(), "], \"notes\": [], \"failures\": 1}");
}

// Faults in what getLastError gives are found without reading the message
// where it cannot be read: the count comes from zero-point calls, and only
// the rule on messages fails.  A library without getLastError has no count.
TEST(PlughostCheck, FindsTheCountWithoutReadingABadMessage) {
  // In both fixtures getLastError gives a pointer that check must not follow blindly. The first
  // line of the report must still say "1 argument", found from which counts are accepted and not
  // from the text.
  for (const char *name : {"breaks_pointer_message", "breaks_stack_message"}) {
    const ProcessResult run = runPlughost({"check", fixture(name)});
    EXPECT_EQ(lines(run.out).front(),
              "checking " + fixture(name) + " as " + name + ", 1 argument (arg0)");
    expectFailures(run, {"messages"}, "");
  }
  const std::string lacking = fixture("breaks_no_get_last_error");
  const ProcessResult run = runPlughost({"check", lacking});
  EXPECT_EQ(lines(run.out).front(),
            "checking " + lacking + " as breaks_no_get_last_error, argument count unknown");
  // exports fails because the function is missing; the rules whose needs include getLastError fail
  // because they cannot be run. The list is taken from the rule table, so a new rule with that
  // need is expected to fail here without a change to the test.
  std::vector<std::string> failing = {"exports"};
  for (const contract::Rule &rule : allRules) {
    if (std::find(rule.needs.begin(), rule.needs.end(), std::string("getLastError")) !=
        rule.needs.end())
      failing.emplace_back(rule.id);
  }
  expectFailures(run, failing, "");
  EXPECT_NE(lineWith(run.out, "FAIL  exports ").find(": missing getLastError"), std::string::npos);
  EXPECT_NE(lineWith(run.out, "FAIL  wrong-id ").find(": cannot be checked without getLastError"),
            std::string::npos);
}

// A library that crashes, hangs or ends the process ends the command with
// one line naming it and what happened, and status 3: never a signal, never
// a success.
TEST(PlughostIsolation, APluginFaultIsReportedWithStatus3) {
  const std::string demoDir = scratchPath("crashing_plugins");
  std::filesystem::create_directories(demoDir);
  // The same crashing library under the three names of the family, so that whichever one demo
  // loads first brings it down. The message is expected to name PLUG_bandRelax_v1, the first of
  // them in alphabetical order.
  for (const char *identifier : {"PLUG_heliumHeatCap_v1", "PLUG_ratioStep_v1", "PLUG_bandRelax_v1"})
    std::filesystem::copy_file(fixture("broken_crash_at_load"),
                               demoDir + "/" + plughost::pluginFileName(identifier),
                               std::filesystem::copy_options::overwrite_existing);
  const std::string input = "arg0\n1\n2\n";
  // The same fault must read the same in each command, so the table pairs one fixture with several
  // commands. The case with --sweep makes sure that computed points are guarded as well as rows
  // that were read.
  const struct {
    std::vector<std::string> args;
    std::string library; // named in the message
    std::string happened;
  } cases[] = {
      {{"eval", fixture("broken_crash_at_load")},
       fixture("broken_crash_at_load"),
       "crashed during loading: " + memoryFault},
      {{"info", fixture("broken_crash_at_load")},
       fixture("broken_crash_at_load"),
       "crashed during loading: " + memoryFault},
      {{"demo", demoDir},
       (std::filesystem::path(demoDir) / plughost::pluginFileName("PLUG_bandRelax_v1")).string(),
       "crashed during loading: " + memoryFault},
      {{"eval", fixture("broken_exit_at_load")},
       fixture("broken_exit_at_load"),
       "ended the process during loading (exit status 0)"},
      {{"info", fixture("broken_exit_at_load")},
       fixture("broken_exit_at_load"),
       "ended the process during loading (exit status 0)"},
      {{"info", fixture("broken_crash_in_init")},
       fixture("broken_crash_in_init"),
       "crashed in init: " + memoryFault},
      {{"eval", fixture("broken_crash_in_eval")},
       fixture("broken_crash_in_eval"),
       "crashed in eval: " + memoryFault},
      {{"eval", fixture("broken_crash_in_eval"), "--sweep", "1:2:2"},
       fixture("broken_crash_in_eval"),
       "crashed in eval: " + memoryFault},
      {{"eval", fixture("broken_hang_in_eval")},
       fixture("broken_hang_in_eval"),
       "did not return from eval within 2 s and was stopped"},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.args[0] + " " + test.args[1]);
    // The input is given to each command, though info, demo and the sweep take no rows from it.
    // The limit of 2 seconds matters only to the hanging library, whose message repeats the
    // number.
    const ProcessResult run = runPlughost(test.args, input, {{"PLUGHOST_TIME_LIMIT", "2"}});
    if (loaderCatchesCrashes && test.happened.starts_with("crashed during loading")) {
      EXPECT_EQ(run.status, 2);
      const std::string refused = "plughost: cannot load " + test.library + ": ";
      EXPECT_EQ(run.err.substr(0, refused.size()), refused) << run.err;
      continue;
    }
    // Status 3 comes from plughost itself after its child has ended. If the fault reached
    // plughost, the test would see a signal, or status 0 for the library that calls exit.
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.err, "plughost: " + test.library + " " + test.happened + "\n");
  }
  std::filesystem::remove_all(demoDir);
}

// A child that crashes before it renames its output leaves neither a
// changed target nor its temporary file.
TEST(PlughostIsolation, ACrashKeepsTheOutputFile) {
  const std::filesystem::path folder = scratchPath("crash_output");
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::string target = plughost::utf8Text(folder / "out.csv");
  writeFile(target, "the user's old contents\n");
  // The library crashes in its first call with a point, when the output has been asked for but no
  // result exists.
  const ProcessResult run =
      runPlughost({"eval", fixture("broken_crash_in_eval"), "-o", target}, "arg0\n1\n");
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_EQ(readFile(target), "the user's old contents\n");
  EXPECT_EQ(temporaryFilesIn(folder), std::vector<std::string>{});
  std::filesystem::remove_all(folder);
}

// The limit is per call into the plug-in: waiting for input is not one.
TEST(PlughostIsolation, SlowInputIsNotAHang) {
  // Counts the calls of the input source below. It is captured by reference, because the source
  // must remember between calls how far it has got.
  int chunk = 0;
  ProcessOptions options;
  options.inputSource = [&chunk](std::string &text) {
    // The pause comes between the header and the row, at 1.5 s three times the limit of 0.5 s. A
    // clock that also ran while waiting for input would stop this run.
    if (chunk == 1)
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    text = chunk == 0 ? "T\n" : "1\n";
    // The first two calls return true and deliver "T\n" and "1\n". The third returns false, which
    // ends the input; the text set in that call is not sent, as the single row in the expected
    // output shows.
    return chunk++ < 2;
  };
  const ProcessResult run =
      runPlughost({"eval", helium}, options, {{"PLUGHOST_TIME_LIMIT", "0.5"}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "T,PLUG_heliumHeatCap_v1\n1,324612.18146000005\n");
}

TEST(PlughostIsolation, RefusesAMalformedTimeLimit) {
  // One value for each way to be wrong: zero, negative, no number at all, nan, which parses as a
  // number but lies in no range, and a number with text after it.
  for (const char *limit : {"0", "-1", "abc", "nan", "2s"}) {
    const ProcessResult run =
        runPlughost({"eval", helium}, "T\n1\n", {{"PLUGHOST_TIME_LIMIT", limit}});
    EXPECT_EQ(run.status, 2) << limit;
    EXPECT_EQ(run.err, std::string("plughost: PLUGHOST_TIME_LIMIT=\"") + limit +
                           "\" is not a number of seconds between 0 and 1e6\n");
    // The setting must be refused before any work is done, so not even the header may have been
    // written.
    EXPECT_EQ(run.out, "");
  }
}

#if defined(_WIN32)
const std::string goneLibrary = "libgone.dll";
#else
const std::string goneLibrary = "libgone.so";
#endif

// The C runtime, as our plug-ins import it (a sanitizer's runtime as well
// in the sanitizer builds).
std::string systemLibraries() {
#if PLUG_SANITIZED_BUILD
  // In sanitizer builds the list depends on the compiler's runtime, so it is read from the library
  // file itself instead of being written out. The test then checks how info prints the list, not
  // which names are in it.
  const std::optional<plughost::LibraryFile> file = plughost::readLibraryFile(helium);
  return plughost::join(file->dependencies);
#elif defined(_WIN32)
  return "KERNEL32.dll, msvcrt.dll";
#else
  return "libm.so.6, libc.so.6";
#endif
}

// Faults seen in the library file and right after loading (--args: no
// probe call before the rules).
TEST(PlughostCheck, ReadsTheExportTableAndTheSlotAfterLoading) {
  // Each library is checked in full, but only the line of one rule is compared, this time word for
  // word, which also pins the wording of these two rules.
  const struct {
    std::string library;
    std::string rule;
    std::string expected; // verdict and text
  } cases[] = {
      {helium, "exports", "PASS exports exactly init, eval, getLastError and return_test_yaml"},
      {fixture("broken_fifth_export"), "exports",
       "FAIL exports exactly init, eval, getLastError and return_test_yaml: also exports helper"},
      {helium, "null-at-load", "PASS getLastError is null after loading"},
      {fixture("broken_slot_set_at_load"), "null-at-load",
       "FAIL getLastError is null after loading: it gives \"Ready\""},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.library);
    const ProcessResult run = runPlughost({"check", test.library, "--args", "1"});
    std::map<std::string, RuleLine> byId = expectEveryRule(run.out);
    // Verdict and text are joined with one blank here, so the expected strings do not look quite
    // like the report, which also has the id between them.
    EXPECT_EQ(byId[test.rule].verdict + " " + byId[test.rule].text, test.expected) << run.out;
  }
  const ProcessResult info = runPlughost({"info", fixture("broken_fifth_export")});
  // An extra export is a failure for check but not for info, which merely lists the five names.
  EXPECT_EQ(info.status, 0);
  EXPECT_EQ(lineWith(info.out, "all exports"),
            "all exports eval, getLastError, helper, init, return_test_yaml");
}

TEST(PlughostInfo, NamesTheMissingLibraryThatALibraryNeeds) {
  const std::string library = fixture("broken_missing_dependency");
  for (const char *command : {"info", "check", "eval"}) {
    SCOPED_TRACE(command);
    const ProcessResult run = runPlughost({command, library}, "arg0\n1\n");
    EXPECT_EQ(run.status, 2);
    // The beginning is the same on both systems apart from the library's name; what stands in
    // parentheses is the loader's own reason. Only Linux has its text compared in full.
    std::string expected = "plughost: cannot load " + library;
    expected += ": it needs " + goneLibrary + ", which is not found (";
    EXPECT_EQ(run.err.substr(0, expected.size()), expected) << run.err;
    EXPECT_TRUE(run.err.ends_with(")\n")) << run.err;
#if !defined(_WIN32)
    EXPECT_EQ(run.err, expected + "libgone.so: cannot open shared object file: No such file or "
                                  "directory)\n");
#endif
  }
  // info first shows what the file says, only the missing library marked.
  const ProcessResult run = runPlughost({"info", library});
  const std::string needs = lineWith(run.out, "needs");
  EXPECT_NE(needs.find(" " + goneLibrary + " NOT FOUND"), std::string::npos) << run.out;
  // The first and the last place of "NOT FOUND" are the same, so it occurs just once and the
  // libraries that do exist are not marked. The line above has already made sure that it occurs at
  // all.
  EXPECT_EQ(needs.find("NOT FOUND"), needs.rfind("NOT FOUND")) << run.out;
}

TEST(PlughostInfo, DescribesTheLibrary) {
  const ProcessResult run = runPlughost({"info", helium});
  EXPECT_EQ(run.status, 0);
  // Compared as a whole, so any new line or changed spacing in info's output has to be entered
  // here. The path is made absolute because info prints it that way, whatever form helium has.
  EXPECT_EQ(run.out, "library     " + std::filesystem::absolute(helium).string() +
                         "\n"
                         "identifier  PLUG_heliumHeatCap_v1 (from the file name)\n"
                         "exports     init yes, eval yes, getLastError yes, return_test_yaml yes\n"
                         "all exports eval, getLastError, init, return_test_yaml\n"
                         "needs       " +
                         systemLibraries() +
                         "\n"
                         "init        returns 1\n"
                         "test yaml   \"PLUG_heliumHeatCap_TARN_v1\"\n"
                         "arguments   1: T (from the message \"One argument expected\"; names "
                         "from the library's description)\n"
                         "description in the file (.plugdsc section)\n"
                         "  arg0      T: unit \"K\", ordinary range 0 to 20\n"
                         "result      unit \"J/(m^3 K)\"\n"
                         "messages    \"Unknown function\", \"One argument expected\", \"T is "
                         "negative!\", \"Output is nan\", \"Output is inf\"\n"
                         "output      checked: a NaN or infinite value fails the call\n");

  // A library without eval cannot be run, but info still describes it with status 0. The count
  // comes from --args, and the argument gets the general name arg0.
  const ProcessResult foreign =
      runPlughost({"info", fixture("broken_missing_eval"), "--args", "1"});
  EXPECT_EQ(foreign.status, 0);
  EXPECT_NE(foreign.out.find("exports     init yes, eval MISSING, getLastError yes, "
                             "return_test_yaml yes\n"),
            std::string::npos)
      << foreign.out;
  EXPECT_NE(foreign.out.find("arguments   1: arg0 (from --args)\n"), std::string::npos);
}

TEST(PlughostDemo, ShowsEachFunctionAndAFailingCall) {
  // The folder may be left out, given as a plain argument or given with --plugins, and the same
  // texts are wanted each time. Without a folder plughost has to find the built plug-ins by
  // itself.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"demo"},
        std::vector<std::string>{"demo", pluginDirectory().string()},
        std::vector<std::string>{"demo", "--plugins", pluginDirectory().string()}}) {
    const ProcessResult run = runPlughost(args);
    EXPECT_EQ(run.status, 0) << run.err;
    for (const char *expected :
         {"PLUG_heliumHeatCap_v1: T (K) -> result (J/(m^3 K))", "PLUG_ratioStep_v1",
          "PLUG_bandRelax_v1", "reference  value", "x  target  prev  halfWidth  wTarget  wBand",
          "A failing call: the block T = 10, -21, 10 returns 0, getLastError: \"T is negative!\""})
      EXPECT_NE(run.out.find(expected), std::string::npos) << expected;
  }
}

// A user's plug-in that plughost has never heard of, served by its own
// description: names and units in info, --set by name, its names in eval's
// header, and a place in demo beside the family's plug-ins.
const std::string userPlugin =
    std::string(PLUGHOST_FIXTURE_DIR) + "/user/" + plughost::pluginFileName("PLUG_dampedSpring_v1");

TEST(PlughostDescription, ServesAUsersPluginByItsNames) {
  const ProcessResult info = runPlughost({"info", userPlugin});
  EXPECT_EQ(info.status, 0) << info.err;
  // The count and the names come from different places: 3 from the library's own message about a
  // wrong count, k, c and v from its description.
  const std::string argumentsLine = std::string("arguments   3: k, c, v (from the message ") +
                                    "\"Three arguments expected\"; names from the library's " +
                                    "description)\n";
  for (const std::string &expected : std::vector<std::string>{
           argumentsLine, "description in the file (.plugdsc section)\n",
           "  arg0      k: unit \"N/m\", ordinary range 0 to 1000\n",
           "  arg1      c: unit \"N s/m\", ordinary range 0 to 10\n",
           "  arg2      v: unit \"m/s\", ordinary range -5 to 5\n", "result      unit \"N\"\n"})
    EXPECT_NE(info.out.find(expected), std::string::npos) << expected << "\n" << info.out;

  // Two arguments are fixed by name and the sweep takes the one left over, v. The three results
  // fit k / 1000 - c * v: for v = -1, 0.1 + 0.5 = 0.6.
  const ProcessResult sweep =
      runPlughost({"eval", userPlugin, "--set", "k=100", "--set", "c=0.5", "--sweep", "-1:1:3"});
  EXPECT_EQ(sweep.status, 0) << sweep.err;
  EXPECT_EQ(sweep.out, "k,c,v,PLUG_dampedSpring_v1\n100,0.5,-1,0.6\n100,0.5,0,0.1\n"
                       "100,0.5,1,-0.4\n");
  // Columns by name, in any order.
  const ProcessResult csv = runPlughost({"eval", userPlugin}, "v,k,c\n2,1000,1\n-1,-5,0\n");
  // The second row has k = -5, which the plug-in refuses, hence status 1. The columns arrive as
  // v,k,c and leave in the plug-in's order: the row 2,1000,1 becomes k = 1000, c = 1, v = 2 with
  // the result 1 - 2 = -1.
  EXPECT_EQ(csv.status, 1);
  EXPECT_EQ(csv.out, "k,c,v,PLUG_dampedSpring_v1\n1000,1,2,-1\n");
  EXPECT_EQ(csv.err, "row 2: k is negative!\n");

  const ProcessResult check = runPlughost({"check", userPlugin});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_EQ(lines(check.out).front(),
            "checking " + userPlugin + " as PLUG_dampedSpring_v1, 3 arguments (k, c, v)");

  // demo DIR: every plug-in found there, ours and the user's.
  const std::filesystem::path folder = scratchPath("demo_folder");
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  // The user's plug-in comes from a folder of its own, so it is copied beside the three others to
  // let demo find them together.
  for (const std::string &library : {helium, ratio, band, userPlugin})
    std::filesystem::copy_file(library, folder / std::filesystem::path(library).filename());
  const ProcessResult demo = runPlughost({"demo", plughost::utf8Text(folder)});
  EXPECT_EQ(demo.status, 0) << demo.err;
  for (const char *expected :
       {"PLUG_dampedSpring_v1: k (N/m), c (N s/m), v (m/s) -> result (N)",
        "PLUG_heliumHeatCap_v1: T (K)", "PLUG_ratioStep_v1: ", "PLUG_bandRelax_v1: ",
        "getLastError: \"k is negative!\"", "getLastError: \"T is negative!\""})
    EXPECT_NE(demo.out.find(expected), std::string::npos) << expected << "\n" << demo.out;
  std::filesystem::remove_all(folder);
}

// A library without a description keeps arg0...; --names names it by hand.
TEST(PlughostDescription, NamesGivenByHand) {
  // This fixture has no description, so names can come only from --names or the general arg0. It
  // returns twice its argument.
  const std::string plain = fixture("broken_shared_scratch");
  const ProcessResult generic = runPlughost({"eval", plain, "--sweep", "1:2:2"});
  EXPECT_EQ(generic.out, "arg0,broken_shared_scratch\n1,2\n2,4\n");
  const ProcessResult named =
      runPlughost({"eval", plain, "--names", "speed", "--set", "speed=3"}, "other\nignored\n");
  // --set gives the only argument, so the rows on standard input would have no effect. plughost
  // refuses this instead of ignoring them without a word.
  EXPECT_EQ(named.status, 2);
  EXPECT_EQ(named.err, "plughost: --set and --feedback give every argument, so nothing is read "
                       "from the input; leave one out or use --sweep\n");
  // The given name is matched against the header just as a described one would be: speed is the
  // second column, x is ignored, and 1.5 gives 3.
  const ProcessResult byName = runPlughost({"eval", plain, "--names", "speed"}, "x,speed\n9,1.5\n");
  EXPECT_EQ(byName.status, 0) << byName.err;
  EXPECT_EQ(byName.out, "speed,broken_shared_scratch\n1.5,3\n");
  const ProcessResult info = runPlughost({"info", plain, "--names", "speed"});
  EXPECT_NE(info.out.find("arguments   1: speed (from the message \"One argument expected\"; "
                          "names from --names)\n"),
            std::string::npos)
      << info.out;
  EXPECT_NE(info.out.find("description none in the file"), std::string::npos) << info.out;
  const ProcessResult check = runPlughost({"check", plain, "--names", "speed"});
  // Only the first line is compared, because this fixture fails the threads rule by design.
  EXPECT_EQ(lines(check.out).front(),
            "checking " + plain + " as broken_shared_scratch, 1 argument (speed)");
}

// info shows a description that disagrees with the library, and says how.
TEST(PlughostDescription, InfoReportsADisagreement) {
  const ProcessResult info = runPlughost({"info", fixture("broken_description_other_count")});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("description DISAGREES with the library: it lists 2 arguments, the "
                          "library takes 1; its wrong-count message is \"Two arguments "
                          "expected\", the library says \"One argument expected\"\n"),
            std::string::npos)
      << info.out;
  // Names from a description that lists the wrong number of arguments cannot be assigned, so the
  // argument is called arg0 although the file offers names.
  EXPECT_NE(info.out.find("arguments   1: arg0 (from the message \"One argument expected\")\n"),
            std::string::npos)
      << info.out;
  const ProcessResult invalid = runPlughost({"info", fixture("broken_description_invalid")});
  EXPECT_NE(invalid.out.find("description not valid: its first line is \"plugin-description 2\", "
                             "not \"plugin-description 1\"\n"),
            std::string::npos)
      << invalid.out;
}

// With --args N, a count message that states another number fails a rule.
TEST(PlughostCheck, ACountMessageStatingAnotherCountFails) {
  const ProcessResult run =
      runPlughost({"check", fixture("broken_count_message_lies"), "--args", "1"});
  EXPECT_EQ(run.status, 1) << run.err;
  // --args settles the count, so the message is what is held to be wrong, and the finding names
  // both numbers and the option.
  EXPECT_NE(lineWith(run.out, "FAIL  count-message ")
                .find(": the wrong-count message \"Two arguments expected\" states 2, but it "
                      "takes 1 (--args)"),
            std::string::npos)
      << run.out;
}

// A library for another system or processor is named as such by every
// command, not handed to a loader that cannot read it.
TEST(PlughostDescription, NamesALibraryOfAnotherKind) {
  // Just enough of a file header to be recognized, with zeros for the rest. No loader could use
  // it, so the message expected below can come only from reading the header.
  std::vector<unsigned char> bytes(512, 0);
#if defined(_WIN32)
  const std::string file = scratchPath("PLUG_x_v1.so");
  const unsigned char ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
  std::memcpy(bytes.data(), ident, sizeof ident);
  // The ELF file type 3 marks a shared object, and 62, two bytes further on, is the machine number
  // of x86-64. Both are the low bytes of little-endian fields whose high bytes are already zero.
  bytes[16] = 3;
  bytes[18] = 62;
  const std::string said =
      file + " is a Linux x86-64 shared library: check it with plughost on Linux";
#else
  const std::string file = scratchPath("PLUG_x_v1.dll");
  bytes[0] = 'M';
  bytes[1] = 'Z';
  // The four bytes at 0x3c give the position of the PE header, here 0x80, where it is copied
  // below.
  bytes[0x3c] = 0x80;
  // The signature "PE" with two zero bytes, then the machine number 0x8664 for x64, low byte
  // first.
  const unsigned char header[] = {'P', 'E', 0, 0, 0x64, 0x86};
  std::memcpy(bytes.data() + 0x80, header, sizeof header);
  // The two bytes at offset 22 of the PE header are its characteristics, 0x2022 in all: the DLL
  // flag 0x2000 in the high byte, and in the low byte the flags for an executable image and for
  // large addresses.
  bytes[0x80 + 22] = 0x22;
  bytes[0x80 + 23] = 0x20; // IMAGE_FILE_DLL
  const std::string said =
      file + " is a Windows x64 DLL: check it with plughost.exe, e.g. under Wine";
#endif
  writeFile(file, std::string(bytes.begin(), bytes.end()));
  for (const char *command : {"info", "check", "eval"}) {
    SCOPED_TRACE(command);
    const ProcessResult run = runPlughost({command, file});
    EXPECT_EQ(run.status, 2);
    // The three commands must give the same sentence, which tells the user where the library can
    // be checked instead of passing on a loader's complaint about its format.
    EXPECT_EQ(run.err, "plughost: " + said + "\n");
  }
  std::filesystem::remove(file);
}

} // namespace
