// plughost eval on a European spreadsheet's CSV export (';' between fields,
// decimal commas): read with --separator ';' --decimal ',' and written back
// in the same convention, on one thread and on several.
#include "plughost_run.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace testing_support;

namespace {

// `text` with ',' and '.' in numbers and ';' between fields swapped for the
// ordinary convention (the notes hold no ';' nor '.').
std::string toOrdinary(std::string text) {
  for (char &c : text)
    c = c == ',' ? '.' : c == ';' ? ',' : c;
  return text;
}

TEST(PlughostSpreadsheet, ReadsAndWritesSemicolonsAndDecimalCommas) {
  // Past one batch of rows (8192), so that the threads cut the input too;
  // the rows of only separators below the data are what spreadsheets write.
  std::string input = "reference;note;value\n";
  for (int row = 0; row < 20000; ++row)
    input += std::to_string(1 + row % 9) + "," + std::to_string(row % 10) + ";r" +
             std::to_string(row) + " a b;" + std::to_string(row % 11) + ",25\n";
  input += ";;\n;;\n";
  const ProcessResult ordinary = runPlughost({"eval", ratio}, toOrdinary(input));
  ASSERT_EQ(ordinary.status, 0) << ordinary.err;
  for (const char *jobs : {"1", "3"}) {
    SCOPED_TRACE(jobs);
    const ProcessResult run =
        runPlughost({"eval", ratio, "--separator", ";", "--decimal", ",", "--jobs", jobs}, input);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.substr(0, 34), "reference;value;PLUG_ratioStep_v1\n");
    EXPECT_EQ(run.out.find('.'), std::string::npos);
    EXPECT_EQ(toOrdinary(run.out), ordinary.out);
  }
  // Without the options the header is named as the cause.
  const ProcessResult plain = runPlughost({"eval", ratio}, input);
  EXPECT_EQ(plain.status, 2);
  EXPECT_NE(plain.err.find("the header \"reference;note;value\" is split by ';'"),
            std::string::npos)
      << plain.err;
}

} // namespace
