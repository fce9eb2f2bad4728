// The channel between plughost and the child that runs a plug-in, against
// plug-ins that attack it rather than the contract: one that dies mid-run
// under every --jobs, one that wipes every page it shares and spins, one
// that seeks every file it finds open, and one that forges the child's
// messages.  Each is run by eval and by check.
#include "check_report.hpp"
#include "plughost_output.hpp"
#include "plughost_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

// Rows 0..count-1 of x under the header "x", and what the hostile
// plug-ins' 2x gives for each.
struct Rows {
  std::string input = "x\n";
  std::vector<std::string> results;
};

Rows countingRows(int count) {
  Rows rows;
  for (int i = 0; i < count; ++i) {
    rows.input += std::to_string(i) + "\n";
    rows.results.push_back(std::to_string(i) + "," + std::to_string(2 * i) + "\n");
  }
  return rows;
}

// The same for x = i + 0.25, whose every value and result is written in
// full (no round number that an exponent would shorten).
[[maybe_unused]] Rows quarterRows(int count) {
  Rows rows;
  for (int i = 0; i < count; ++i) {
    rows.input += std::to_string(i) + ".25\n";
    rows.results.push_back(std::to_string(i) + ".25," + std::to_string(2 * i) + ".5\n");
  }
  return rows;
}

// Long texts compared by their size and first difference, not printed whole.
void expectSameText(const std::string &actual, const std::string &expected) {
  EXPECT_EQ(actual.size(), expected.size());
  const auto [at, unused] =
      std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  const auto offset = static_cast<std::size_t>(at - actual.begin());
  EXPECT_EQ(offset, actual.size())
      << "first difference: \"" << actual.substr(offset > 20 ? offset - 20 : 0, 60) << "\"";
}

std::string firstResults(const Rows &rows, const std::string &header, std::size_t count) {
  std::string text = header;
  for (std::size_t i = 0; i < count; ++i)
    text += rows.results[i];
  return text;
}

// The --jobs values a crash mid-run is run under, each its own test, and
// how often: the repeats catch races between the threads and the dying
// child, which the native and sanitizer suites chase; under an emulator,
// where each run costs seconds, one job and the default, run twice, show
// the platform's own process and pipe handling.
std::vector<std::optional<std::string>> crashJobsValues() {
  if (PLUG_EMULATED_SUITE)
    return {"1", std::nullopt};
  return {"1", "2", "3", "6", std::nullopt, "16"};
}
constexpr int crashRepeats = PLUG_EMULATED_SUITE ? 2 : 12;

class PlughostChannelCrash : public ::testing::TestWithParam<std::optional<std::string>> {};

// The plug-in crashes at its 5,001st point.  With blocks of 4096 rows the
// first block is written and nothing after it, whichever thread formats it
// and however far ahead blocks were sent to the dying child: every --jobs
// writes what one job writes, run after run.
TEST_P(PlughostChannelCrash, ACrashMidRunWritesTheRowsOfOneJob) {
  const std::string library = fixture("hostile_crashes_midway");
  const Rows rows = countingRows(20000);
  const std::string expectedOut = firstResults(rows, "x,hostile_crashes_midway\n", 4096);
  const std::string expectedErr =
      "plughost: " + library + " crashed in eval: " + memoryFault + "\n";
  const std::optional<std::string> &jobs = GetParam();
  const struct {
    const char *name;
    std::vector<std::string> options;
    std::string input;
    std::string out;
  } sources[] = {
      {"csv", {}, rows.input, expectedOut},
      {"sweep", {"--sweep", "0:19999:20000"}, "", ""},
  };
  for (const auto &source : sources) {
    SCOPED_TRACE(source.name);
    std::string out = source.out;
    for (int repeat = 0; repeat < crashRepeats; ++repeat) {
      std::vector<std::string> args = {"eval", library};
      args.insert(args.end(), source.options.begin(), source.options.end());
      if (jobs) {
        args.emplace_back("--jobs");
        args.push_back(*jobs);
      }
      const ProcessResult run = runPlughost(args, source.input);
      ASSERT_EQ(run.status, 3) << "run " << repeat << ": " << run.err;
      if (out.empty()) {
        // The first run of a sweep: the header and the first block.
        ASSERT_EQ(lines(run.out).size(), 4097U);
        out = run.out;
      }
      ASSERT_NO_FATAL_FAILURE(expectSameText(run.out, out)) << "run " << repeat;
      ASSERT_EQ(run.err, expectedErr) << "run " << repeat;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(, PlughostChannelCrash, ::testing::ValuesIn(crashJobsValues()),
                         [](const ::testing::TestParamInfo<std::optional<std::string>> &info) {
                           return info.param ? "jobs_" + *info.param : std::string("default_jobs");
                         });

// check: the rules whose calls pass 5,000 points fail on the crash, and the
// rest of the report is there.
TEST(PlughostChannel, ACrashMidRunFailsTheRulesThatPassIt) {
  const std::string library = fixture("hostile_crashes_midway");
  const ProcessResult check = runPlughost({"check", library});
  EXPECT_EQ(check.status, 1) << check.err;
  const std::map<std::string, RuleLine> byId = expectEveryRule(check.out);
  EXPECT_EQ(byId.at("guard-pages").verdict, "FAIL");
  EXPECT_NE(byId.at("guard-pages").text.find("crashed in eval: " + memoryFault), std::string::npos)
      << check.out;
}

// The plug-in zeroes every writable page it shares with another process
// and spins: the time limit runs on plughost's own clock, so it is stopped
// at the limit all the same.
TEST(PlughostChannel, WipingSharedPagesDoesNotStopTheClock) {
  const std::string library = fixture("hostile_zeroes_shared_pages");
  const Environment oneSecond = {{"PLUGHOST_TIME_LIMIT", "1"}};
  const auto began = std::chrono::steady_clock::now();
  const ProcessResult eval = runPlughost({"eval", library}, "x\n1\n2\n", oneSecond);
  const double evalSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_EQ(eval.status, 3);
  EXPECT_EQ(eval.out, "x,hostile_zeroes_shared_pages\n");
  EXPECT_EQ(eval.err,
            "plughost: " + library + " did not return from eval within 1 s and was stopped\n");
  // Well under what a hang would take, with room for a loaded machine.
  EXPECT_LT(evalSeconds, 20.0);

  const ProcessResult check = runPlughost({"check", library}, "", oneSecond);
  EXPECT_EQ(check.status, 1) << check.err;
  const std::map<std::string, RuleLine> byId = expectEveryRule(check.out);
  for (const char *rule : {"fills-outputs", "block-points", "threads"}) {
    EXPECT_EQ(byId.at(rule).verdict, "FAIL") << rule;
    EXPECT_NE(byId.at(rule).text.find("did not return from eval within 1 s and was stopped"),
              std::string::npos)
        << rule << ": " << byId.at(rule).text;
  }
}

#if !defined(_WIN32)
// The plug-in seeks every file it finds open to its end while it loads.
// The child holds none of plughost's files (nor any that plughost itself
// inherited), so the input is read whole, from a file or standard input,
// and the output file is whole too.
TEST(PlughostChannel, SeekingInheritedDescriptorsChangesNothing) {
  const std::string library = fixture("hostile_seeks_inherited");
  const Rows rows = quarterRows(200000);
  const std::string expected = firstResults(rows, "x,hostile_seeks_inherited\n", 200000);
  const std::string inputFile = scratchPath("seeks_input.csv");
  const std::string outputFile = scratchPath("seeks_output.csv");
  writeFile(inputFile, rows.input);
  for (const std::optional<std::string> &jobs :
       {std::optional<std::string>("1"), std::optional<std::string>()}) {
    SCOPED_TRACE("--jobs " + jobs.value_or("(default)"));
    std::vector<std::string> jobsWords;
    if (jobs)
      jobsWords = {"--jobs", *jobs};
    std::vector<std::string> fromFile = {"eval", library, inputFile, "-o", outputFile};
    fromFile.insert(fromFile.end(), jobsWords.begin(), jobsWords.end());
    const ProcessResult toFile = runPlughost(fromFile);
    EXPECT_EQ(toFile.status, 0) << toFile.err;
    EXPECT_EQ(toFile.err, "");
    expectSameText(readFile(outputFile), expected);
    std::vector<std::string> fromInput = {"eval", library};
    fromInput.insert(fromInput.end(), jobsWords.begin(), jobsWords.end());
    const ProcessResult piped = runPlughost(fromInput, rows.input);
    EXPECT_EQ(piped.status, 0) << piped.err;
    expectSameText(piped.out, expected);
  }
  const ProcessResult check = runPlughost({"check", library});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_EQ(lines(check.out).back(), "all rules pass");
}

// The plug-in writes a phase message naming another library to every
// descriptor, then crashes: without the parent's token the message is the
// fault itself, and the library named is the one that sent it.
TEST(PlughostChannel, AForgedPhaseMessageIsNotBelieved) {
  const std::string library = fixture("hostile_forges_phase");
  const std::string forged = "sent its parent a message that did not come from plughost (a "
                             "phase message without the parent's token)";
  const ProcessResult eval = runPlughost({"eval", library}, "x\n1\n");
  EXPECT_EQ(eval.status, 3);
  EXPECT_EQ(eval.err, "plughost: " + library + " " + forged + "\n");

  const ProcessResult check = runPlughost({"check", library});
  EXPECT_EQ(check.status, 1) << check.err;
  EXPECT_EQ(check.out.find("libm.so.6"), std::string::npos) << check.out;
  const std::map<std::string, RuleLine> byId = expectEveryRule(check.out);
  EXPECT_EQ(byId.at("fills-outputs").verdict, "FAIL");
  EXPECT_NE(byId.at("fills-outputs").text.find(forged), std::string::npos)
      << byId.at("fills-outputs").text;
}
#endif

} // namespace
