// eval's cutting of its input into pieces for the parsers: whatever the
// length of the lines, wherever their line feeds fall against the bytes the
// cutter looks at together, and with quoted fields, CRLF ends and fields
// that begin with a space or a sign among them, every row comes out once,
// in order, with its own values.
#include "plughost_run.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

// Row `row`'s reference, padded with zeros to `width` bytes or more.
std::string reference(int row, std::size_t width) {
  std::string text = std::to_string(1 + row % 9);
  text.push_back('.');
  while (text.size() < width)
    text.push_back('0');
  return text;
}

// Under an emulator a block's round trip to the child costs far more, and
// the cutter is the native one (SSE2 on x86-64) or the memchr path that
// aarch64 takes; blocks of 7 points and more cut the same pieces there.
bool runsHere(const char *block) { return !PLUG_EMULATED_SUITE || std::atoi(block) >= 7; }

TEST(PlughostCut, EveryRowOnceInOrderWhereverItsLineFeedFalls) {
  // Several pieces of about 8192 rows each.
  constexpr int rows = 30000;
  std::string input = "reference,value\n";
  for (int row = 0; row < rows; ++row) {
    // Lines of 4 to 100 bytes: their ends fall on every offset.
    const std::size_t width = 2 + static_cast<std::size_t>(row * 7 % 97);
    const bool quoted = row % 13 == 0;
    input += quoted ? "\"" : "";
    input += reference(row, width);
    input += quoted ? "\"," : ",";
    input += row % 19 == 0 ? " " : row % 23 == 0 ? "+" : "";
    input += std::to_string(row);
    input += row % 17 == 0 ? "\r\n" : "\n";
  }
  const std::string path = scratchPath("cut.csv");
  writeFile(path, input);
  for (const char *block : {"1", "3", "7", "1024"}) {
    if (!runsHere(block))
      continue;
    for (const char *jobs : {"1", "3"}) {
      SCOPED_TRACE(std::string("--block ") + block + " --jobs " + jobs);
      const ProcessResult run =
          runPlughost({"eval", ratio, path, "--block", block, "--jobs", jobs});
      ASSERT_EQ(run.status, 0) << run.err;
      const std::vector<std::string> out = lines(run.out);
      ASSERT_EQ(out.size(), static_cast<std::size_t>(rows) + 1);
      for (int row = 0; row < rows; ++row) {
        std::string expected = std::to_string(1 + row % 9);
        expected += ',';
        expected += std::to_string(row);
        expected += ',';
        ASSERT_EQ(out[static_cast<std::size_t>(row) + 1].substr(0, expected.size()), expected)
            << "row " << row + 1;
      }
    }
  }
  std::remove(path.c_str());
}

// A record that may hold no value, between rows, is the reader's to judge
// (an error here), in whichever piece it falls: also as the last record of
// a piece (8192 records with --block 1, 8190 with --block 7), where the
// piece alone would take it for the end of the input.
TEST(PlughostCut, ARowWithoutValuesBetweenRowsIsTheReadersToJudge) {
  constexpr int rows = 20000;
  const struct {
    std::string line, error; // the error after "row R"
  } cases[] = {
      {"", ": 1 fields where the header has 2\n"},
      {",", ", column 1 (reference): empty field where a number is expected\n"},
      {"\r", ": 1 fields where the header has 2\n"},
  };
  const std::string path = scratchPath("cut_empty.csv");
  for (const auto &test : cases) {
    for (const int before : {8189, 8191, 15000}) {
      std::string input = "reference,value\n";
      for (int row = 0; row < rows; ++row) {
        if (row == before) {
          input += test.line;
          input += '\n';
        }
        input += std::to_string(1 + row % 9);
        input += ".5,";
        input += std::to_string(row);
        input += '\n';
      }
      writeFile(path, input);
      for (const char *block : {"1", "7"}) {
        if (!runsHere(block))
          continue;
        SCOPED_TRACE(std::to_string(before) + test.error + " --block " + block);
        const ProcessResult run =
            runPlughost({"eval", ratio, path, "--block", block, "--jobs", "3"});
        EXPECT_EQ(run.status, 2);
        std::string error = "plughost: row ";
        error += std::to_string(before + 1);
        error += test.error;
        EXPECT_EQ(run.err, error);
        EXPECT_EQ(lines(run.out).size(), static_cast<std::size_t>(before) + 1);
      }
    }
  }
  std::remove(path.c_str());
}

} // namespace
