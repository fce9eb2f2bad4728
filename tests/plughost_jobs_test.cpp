// plughost eval on several threads against one: the same standard output,
// standard error and exit status, byte for byte, over inputs whose records,
// errors and failing points fall on every side of block boundaries.
#include "plughost_run.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

// `count` rows of `columns(row)`, after `header`, with `end` after each.
std::string table(const std::string &header, int count, const std::function<std::string(int)> &row,
                  const std::string &end = "\n") {
  std::string text = header + end;
  for (int i = 0; i < count; ++i)
    text += row(i) + end;
  return text;
}

std::string temperature(int row) {
  return std::to_string(1 + row % 290) + "." + std::to_string(row % 7);
}

// Temperatures with a failing one (a negative) at `failing`.
std::string heliumFailingAt(int count, int failing) {
  return table("T", count, [failing](int row) {
    return row == failing ? std::string("-1") : temperature(row);
  });
}

// Temperatures with `bad` as row `at` (from 0).
std::string heliumWith(int count, int at, const std::string &bad) {
  return table("T", count, [at, &bad](int row) { return row == at ? bad : temperature(row); });
}

// Pairs beside a quoted note that holds commas, quotes and line breaks, some
// long enough to cross the readers' buffers.
std::string ratioWithNotes(int count, const std::string &end) {
  std::mt19937 random(7);
  return table(
      "note,reference,value", count,
      [&](int row) {
        std::string note = "\"r" + std::to_string(row);
        if (row % 3 == 0)
          note += ",\"\"x\"\"" + end + "y";
        if (row % 5 == 0)
          note += std::string(random() % 3000, row % 2 ? '\n' : ',');
        if (row % 401 == 0)
          note += std::string(70000 + random() % 200000, 'z');
        note += "\"";
        return note + "," + std::to_string(1 + row % 9) + "," + std::to_string(row % 11);
      },
      end);
}

struct JobsCase {
  const char *name;
  std::string library;
  std::vector<std::string> options; // after LIB
  std::string input;
  std::vector<int> blocks; // --block values to try
};

std::vector<JobsCase> jobsCases() {
  std::vector<JobsCase> cases;
  const std::vector<int> blocks = {1, 3, 7, 1024};
  for (const int failing : {0, 1, 2, 6, 7, 8, 1023, 1024, 1025, 2999})
    cases.push_back({"a failing row", helium, {}, heliumFailingAt(3000, failing), blocks});
  // Threads take about 8192 rows at a time: 8 blocks of 1024, 1170 of 7.
  for (const int at : {8189, 8190, 8191, 8192, 8193, 16383, 16384}) {
    cases.push_back(
        {"a failing row past a batch", helium, {}, heliumFailingAt(20000, at), {7, 1024}});
    cases.push_back(
        {"a bad number past a batch", helium, {}, heliumWith(20000, at, "x"), {7, 1024}});
  }
  cases.push_back({"rows ending at a batch", helium, {}, heliumWith(8192, 0, "3"), {7, 1024}});
  cases.push_back({"a sweep over batches", helium, {"--sweep", "1:300:20001"}, "", {7, 1024}});
  for (const int at : {0, 6, 7, 1024, 2999}) {
    cases.push_back({"a bad number", helium, {}, heliumWith(3000, at, "1.5x"), blocks});
    cases.push_back({"a control character", helium, {}, heliumWith(3000, at, "1\x01"), blocks});
    cases.push_back({"a line over 1 MiB",
                     helium,
                     {},
                     heliumWith(3000, at, std::string(1 << 20, '1')),
                     {7, 1024}});
    cases.push_back({"a quoted line over 1 MiB",
                     helium,
                     {},
                     heliumWith(3000, at, "\"" + std::string(1 << 20, '\n') + "\""),
                     {7, 1024}});
    cases.push_back({"a blank line", helium, {}, heliumWith(3000, at, ""), blocks});
    cases.push_back({"a CR without LF", helium, {}, heliumWith(3000, at, "1\r2"), blocks});
    cases.push_back({"a quote inside a field", helium, {}, heliumWith(3000, at, "1\"2\""), blocks});
    cases.push_back(
        {"text after a closing quote", helium, {}, heliumWith(3000, at, "\"1\"2"), blocks});
    cases.push_back({"two fields", helium, {}, heliumWith(3000, at, "1,2"), blocks});
  }
  // Rows of empty fields, as spreadsheets write below the data: nothing at
  // the end, an error before a row.
  const std::string pairs = table("reference,value", 2000, [](int row) {
    return std::to_string(1 + row % 9) + "," + std::to_string(row % 11);
  });
  for (const char *empty : {",\n", "\"\",\"\"\n", "\r\n"}) {
    std::string text = pairs;
    text += empty;
    text += empty;
    cases.push_back({"empty rows at the end", ratio, {}, text, blocks});
  }
  for (const int at : {0, 6, 1023, 1999}) {
    const std::string rows = table("reference,value", 2000, [at](int row) {
      return row == at ? std::string(",")
                       : std::to_string(1 + row % 9) + "," + std::to_string(row % 11);
    });
    cases.push_back({"an empty row", ratio, {}, rows, blocks});
    cases.push_back({"an empty row then empty ones to the end",
                     ratio,
                     {},
                     rows.substr(0, rows.size()) + ",\n,\n",
                     blocks});
  }
  cases.push_back({"quoted notes, LF", ratio, {}, ratioWithNotes(2500, "\n"), blocks});
  cases.push_back({"quoted notes, CRLF", ratio, {}, ratioWithNotes(2500, "\r\n"), blocks});
  cases.push_back(
      {"CRLF, no final line end",
       band,
       {"--set", "halfWidth=0.5", "--set", "wTarget=1", "--set", "wBand=2", "--set", "prev=0"},
       table(
           "x,target", 2000,
           [](int row) { return std::to_string(row % 13) + "," + std::to_string(row % 5); },
           "\r\n") +
           "1,2",
       blocks});
  cases.push_back(
      {"trailing blank lines", helium, {}, heliumWith(2000, 0, "3") + "\n\r\n\n", blocks});
  cases.push_back({"a final CR", helium, {}, heliumWith(2000, 0, "3") + "4\r", blocks});
  cases.push_back(
      {"a quote not closed", helium, {}, heliumWith(2000, 0, "3") + "\"4\n5\n", blocks});
  cases.push_back({"empty input", helium, {}, "", {1, 1024}});
  cases.push_back({"header only", helium, {}, "T\n", {1, 1024}});
  cases.push_back({"header only, no line end", helium, {}, "T", {1, 1024}});
  cases.push_back({"blank lines after the header", helium, {}, "T\n\n\n1\n", {1, 1024}});
  cases.push_back({"a byte order mark",
                   helium,
                   {},
                   "\xEF\xBB\xBFT\n1\n\xEF\xBB\xBF"
                   "2\n",
                   {1, 1024}});
  cases.push_back({"a sweep", helium, {"--sweep", "1:300:5000"}, "", blocks});
  cases.push_back({"a sweep failing", helium, {"--sweep", "300:-1:3001"}, "", blocks});
  cases.push_back({"feedback",
                   band,
                   {"--feedback", "prev=0", "--set", "target=1", "--set", "halfWidth=0.5", "--set",
                    "wTarget=1", "--set", "wBand=2"},
                   table("x", 100, [](int row) { return std::to_string(row % 17); }),
                   {1024}});
  // Requests sent ahead fill their pipe while the child waits for room for
  // what the plug-in prints: the parent must keep reading.
  cases.push_back({"prints while blocks wait",
                   fixture("hostile_prints"),
                   {},
                   table("arg0", 3000, [](int row) { return std::to_string(row % 9); }),
                   {1}});
  for (const char *fault : {"rounds_up", "prints", "changes_input", "writes_after_failure",
                            "leaves_unwritten", "returns_two", "null_message", "writes_past_end"}) {
    cases.push_back({fault,
                     fixture(std::string("hostile_") + fault),
                     {},
                     table("arg0", 40, [](int row) { return std::to_string(row % 9); }),
                     {1, 3, 1024}});
  }
  return cases;
}

TEST(PlughostJobs, OutputAndErrorsAreThoseOfOneThread) {
  const std::string input = scratchPath("jobs.csv");
  for (const JobsCase &test : jobsCases()) {
    writeFile(input, test.input);
    for (const int block : test.blocks) {
      std::vector<std::string> args = {"eval", test.library};
      args.insert(args.end(), test.options.begin(), test.options.end());
      if (test.options.empty() || test.options.front() != "--sweep")
        args.push_back(input);
      args.insert(args.end(), {"--block", std::to_string(block), "--jobs"});
      args.push_back("1");
      const ProcessResult one = runPlughost(args);
      for (const char *jobs : {"4", "3"}) {
        args.back() = jobs;
        const ProcessResult many = runPlughost(args);
        SCOPED_TRACE(std::string(test.name) + ", --block " + std::to_string(block) + ", --jobs " +
                     jobs + ": " + one.err);
        EXPECT_EQ(many.status, one.status);
        EXPECT_EQ(many.err, one.err);
        EXPECT_TRUE(many.out == one.out) << many.out.size() << " bytes, not " << one.out.size();
      }
    }
  }
  std::remove(input.c_str());
}

TEST(PlughostJobs, JobsOutsideItsRangeAreAUsageError) {
  for (const char *jobs : {"0", "-1", "1025"}) {
    const ProcessResult run = runPlughost({"eval", helium, "--jobs", jobs}, "T\n1\n");
    EXPECT_EQ(run.status, 2) << jobs;
    EXPECT_NE(run.err.find("--jobs must be between 1 and 1024"), std::string::npos) << run.err;
  }
}

} // namespace
