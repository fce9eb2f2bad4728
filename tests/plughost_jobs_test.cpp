// plughost eval on several threads against one: the same standard output,
// standard error and exit status, byte for byte, over inputs whose records,
// errors and failing points fall on every side of block boundaries.
#include "plughost_run.hpp"

#include <gtest/gtest.h>

#include <cctype>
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

// Where a case runs: everywhere, or natively only (the splitting of work
// among threads is the same code on every platform; what differs under an
// emulator is the process start, the pipes to the child and the thread that
// writes to them).
enum class Runs { everywhere, natively };

struct JobsCase {
  std::string name;
  std::string library;
  std::vector<std::string> options;   // after LIB
  std::function<std::string()> input; // made when the case runs
  std::vector<int> blocks;            // --block values to try
  Runs runs = Runs::natively;
};

// Makes the input when called: only the cases a test process runs are made.
template <typename Make> std::function<std::string()> later(Make make) { return make; }

std::function<std::string()> text(std::string input) {
  return [input = std::move(input)] { return input; };
}

std::string at(const char *name, int row) {
  return std::string(name) + " at " + std::to_string(row);
}

std::vector<JobsCase> makeJobsCases() {
  std::vector<JobsCase> cases;
  const std::vector<int> blocks = {1, 3, 7, 1024};
  for (const int failing : {0, 1, 2, 6, 7, 8, 1023, 1024, 1025, 2999})
    cases.push_back({at("a failing row", failing),
                     helium,
                     {},
                     later([failing] { return heliumFailingAt(3000, failing); }),
                     blocks,
                     failing == 1024 ? Runs::everywhere : Runs::natively});
  // Threads take about 8192 rows at a time: 8 blocks of 1024, 1170 of 7.
  for (const int row : {8189, 8190, 8191, 8192, 8193, 16383, 16384}) {
    cases.push_back({at("a failing row past a batch", row),
                     helium,
                     {},
                     later([row] { return heliumFailingAt(20000, row); }),
                     {7, 1024},
                     row == 8192 ? Runs::everywhere : Runs::natively});
    cases.push_back({at("a bad number past a batch", row),
                     helium,
                     {},
                     later([row] { return heliumWith(20000, row, "x"); }),
                     {7, 1024}});
  }
  cases.push_back({"rows ending at a batch",
                   helium,
                   {},
                   later([] { return heliumWith(8192, 0, "3"); }),
                   {7, 1024}});
  cases.push_back(
      {"a sweep over batches", helium, {"--sweep", "1:300:20001"}, text(""), {7, 1024}});
  for (const int row : {0, 6, 7, 1024, 2999}) {
    const auto with = [row](std::string bad) {
      return later([row, bad = std::move(bad)] { return heliumWith(3000, row, bad); });
    };
    cases.push_back({at("a bad number", row), helium, {}, with("1.5x"), blocks});
    cases.push_back({at("a control character", row), helium, {}, with("1\x01"), blocks});
    cases.push_back(
        {at("a line over 1 MiB", row), helium, {}, with(std::string(1 << 20, '1')), {7, 1024}});
    cases.push_back({at("a quoted line over 1 MiB", row),
                     helium,
                     {},
                     with("\"" + std::string(1 << 20, '\n') + "\""),
                     {7, 1024}});
    cases.push_back({at("a blank line", row), helium, {}, with(""), blocks});
    cases.push_back({at("a CR without LF", row), helium, {}, with("1\r2"), blocks});
    cases.push_back({at("a quote inside a field", row), helium, {}, with("1\"2\""), blocks});
    cases.push_back({at("text after a closing quote", row), helium, {}, with("\"1\"2"), blocks});
    cases.push_back({at("two fields", row), helium, {}, with("1,2"), blocks});
  }
  // Rows of empty fields, as spreadsheets write below the data: nothing at
  // the end, an error before a row.
  const auto pairs = [](int empty) {
    return table("reference,value", 2000, [empty](int row) {
      return row == empty ? std::string(",")
                          : std::to_string(1 + row % 9) + "," + std::to_string(row % 11);
    });
  };
  const std::pair<const char *, const char *> emptyRows[] = {
      {"empty rows at the end", ",\n,\n"},
      {"empty quoted rows at the end", "\"\",\"\"\n\"\",\"\"\n"},
      {"empty CRLF rows at the end", "\r\n\r\n"}};
  for (const auto &[name, empty] : emptyRows)
    cases.push_back({name,
                     ratio,
                     {},
                     later([rows = std::string(empty), pairs] {
                       std::string text = pairs(-1);
                       text += rows;
                       return text;
                     }),
                     blocks});
  for (const int row : {0, 6, 1023, 1999}) {
    cases.push_back(
        {at("an empty row", row), ratio, {}, later([row, pairs] { return pairs(row); }), blocks});
    cases.push_back({at("an empty row then empty ones to the end", row),
                     ratio,
                     {},
                     later([row, pairs] { return pairs(row) + ",\n,\n"; }),
                     blocks});
  }
  cases.push_back(
      {"quoted notes, LF", ratio, {}, later([] { return ratioWithNotes(2500, "\n"); }), blocks});
  cases.push_back({"quoted notes, CRLF",
                   ratio,
                   {},
                   later([] { return ratioWithNotes(2500, "\r\n"); }),
                   blocks});
  // Line ends as a Windows program writes them, read on every platform.
  cases.push_back(
      {"CRLF, no final line end",
       band,
       {"--set", "halfWidth=0.5", "--set", "wTarget=1", "--set", "wBand=2", "--set", "prev=0"},
       later([] {
         return table(
                    "x,target", 2000,
                    [](int row) {
                      return std::to_string(row % 13) + "," + std::to_string(row % 5);
                    },
                    "\r\n") +
                "1,2";
       }),
       blocks,
       Runs::everywhere});
  const auto helium2000 = [](std::string after) {
    return later([after = std::move(after)] { return heliumWith(2000, 0, "3") + after; });
  };
  cases.push_back({"trailing blank lines", helium, {}, helium2000("\n\r\n\n"), blocks});
  cases.push_back({"a final CR", helium, {}, helium2000("4\r"), blocks});
  cases.push_back({"a quote not closed", helium, {}, helium2000("\"4\n5\n"), blocks});
  // No request at all: the children start and are told to end.
  cases.push_back({"empty input", helium, {}, text(""), {1, 1024}, Runs::everywhere});
  cases.push_back({"header only", helium, {}, text("T\n"), {1, 1024}});
  cases.push_back({"header only, no line end", helium, {}, text("T"), {1, 1024}});
  cases.push_back({"blank lines after the header", helium, {}, text("T\n\n\n1\n"), {1, 1024}});
  cases.push_back({"a byte order mark",
                   helium,
                   {},
                   text("\xEF\xBB\xBFT\n1\n\xEF\xBB\xBF"
                        "2\n"),
                   {1, 1024}});
  cases.push_back({"a sweep", helium, {"--sweep", "1:300:5000"}, text(""), blocks});
  cases.push_back({"a sweep failing", helium, {"--sweep", "300:-1:3001"}, text(""), blocks});
  cases.push_back(
      {"feedback",
       band,
       {"--feedback", "prev=0", "--set", "target=1", "--set", "halfWidth=0.5", "--set", "wTarget=1",
        "--set", "wBand=2"},
       later([] { return table("x", 100, [](int row) { return std::to_string(row % 17); }); }),
       {1024}});
  const auto digits = [](int count) {
    return later(
        [count] { return table("arg0", count, [](int row) { return std::to_string(row % 9); }); });
  };
  // Requests sent ahead fill their pipe while the child waits for room for
  // what the plug-in prints: the parent must keep reading.  Under Wine each
  // call's 100 printed lines cost some 20 ms, so the emulators take blocks of
  // 32: 512 calls, still 140 KB of requests and 300 KB of prints, each over
  // twice a 64 KiB pipe.
  cases.push_back({"prints while blocks wait", fixture("hostile_prints"), {}, digits(3000), {1}});
  cases.push_back({"prints while larger blocks wait",
                   fixture("hostile_prints"),
                   {},
                   digits(16384),
                   {32},
                   Runs::everywhere});
  // Each hostile plug-in's faults are told by the children as by one thread.
  for (const char *fault : {"rounds_up", "prints", "changes_input", "writes_after_failure",
                            "leaves_unwritten", "returns_two", "null_message", "writes_past_end"})
    cases.push_back({std::string("hostile ") + fault,
                     fixture(std::string("hostile_") + fault),
                     {},
                     digits(40),
                     {1, 3, 1024},
                     Runs::everywhere});
  return cases;
}

// The cases this build runs: under an emulator the platform's own, each one
// a process start that costs it about a second.
const std::vector<JobsCase> &jobsCases() {
  static const std::vector<JobsCase> cases = [] {
    std::vector<JobsCase> all = makeJobsCases();
    if (PLUG_EMULATED_SUITE)
      std::erase_if(all, [](const JobsCase &test) { return test.runs != Runs::everywhere; });
    return all;
  }();
  return cases;
}

class PlughostJobs : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PlughostJobs, OutputAndErrorsAreThoseOfOneThread) {
  const JobsCase &test = jobsCases()[GetParam()];
  const std::string input = scratchPath("jobs.csv");
  writeFile(input, test.input());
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
      SCOPED_TRACE(test.name + ", --block " + std::to_string(block) + ", --jobs " + jobs + ": " +
                   one.err);
      EXPECT_EQ(many.status, one.status);
      EXPECT_EQ(many.err, one.err);
      EXPECT_TRUE(many.out == one.out) << many.out.size() << " bytes, not " << one.out.size();
    }
  }
  std::remove(input.c_str());
}

// One test per case, named after it: ctest runs them side by side.
std::string caseName(const ::testing::TestParamInfo<std::size_t> &info) {
  std::string name;
  for (const char c : jobsCases()[info.param].name)
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(, PlughostJobs, ::testing::Range<std::size_t>(0, jobsCases().size()),
                         caseName);

TEST(PlughostJobsOptions, JobsOutsideItsRangeAreAUsageError) {
  for (const char *jobs : {"0", "-1", "1025"}) {
    const ProcessResult run = runPlughost({"eval", helium, "--jobs", jobs}, "T\n1\n");
    EXPECT_EQ(run.status, 2) << jobs;
    EXPECT_NE(run.err.find("--jobs must be between 1 and 1024"), std::string::npos) << run.err;
  }
}

} // namespace
