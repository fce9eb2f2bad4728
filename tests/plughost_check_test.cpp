// check run as a program: the report of every rule on our plug-ins and
// on deliberately broken ones.
#include "check_report.hpp"
#include "contract.hpp"
#include "library_exports.hpp"
#include "path_text.hpp"
#include "plughost_output.hpp"
#include "plughost_run.hpp"
#include "plugin_fixture.hpp"
#include "process_runner.hpp"
#include "sandbox_level.hpp"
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

// The rules as the contract library lists them.  Their ids are a promise to
// scripts, so the list of ids is written out here once more.
const char *const stableRuleIds[] = {
    "exports",          "init",         "null-at-load",  "stable-yaml",      "result-codes",
    "wrong-id",         "wrong-count",  "id-first",      "empty-block",      "fills-outputs",
    "stops-at-failure", "block-points", "guard-pages",   "inputs-untouched", "fp-control",
    "fp-flags",         "silent",       "no-threads",    "no-files",         "no-network",
    "process-state",    "messages",     "keeps-message", "replaces-message", "count-message",
    "threads",          "description"};

TEST(PlughostCheck, RuleIdsAreStable) {
  ASSERT_EQ(allRules.size(), std::size(stableRuleIds));
  for (std::size_t i = 0; i < allRules.size(); ++i)
    EXPECT_EQ(allRules[i].id, std::string(stableRuleIds[i]));
}

TEST(PlughostCheck, OurPluginsPassEveryRule) {
  for (const std::string &library : {helium, ratio, band, fixture("breaks_none")}) {
    SCOPED_TRACE(library);
    const ProcessResult run = runPlughost({"check", library});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.err, "");
    const std::map<std::string, RuleLine> byId = expectEveryRule(run.out);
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
  EXPECT_EQ(run.err, "");
  std::map<std::string, RuleLine> byId = expectEveryRule(run.out);
  for (const contract::Rule &rule : allRules) {
    const RuleLine &line = byId[rule.id];
    if (std::find(failing.begin(), failing.end(), rule.id) != failing.end()) {
      EXPECT_EQ(line.verdict, "FAIL") << rule.id << ": " << line.text;
      if (!detail.empty()) {
        EXPECT_NE(line.text.find(": " + detail), std::string::npos) << rule.id << ": " << line.text;
      }
    } else if (othersPass) {
      EXPECT_EQ(line.verdict, "PASS") << rule.id << ": " << line.text;
    }
  }
  if (othersPass || failing.size() == allRules.size()) {
    EXPECT_EQ(lines(run.out).back(), std::to_string(failing.size()) +
                                         (failing.size() == 1 ? " rule failed" : " rules failed"));
  }
}

// The rules that make eval calls with points in them.
const std::vector<std::string> rulesWithPoints = {
    "result-codes",     "fills-outputs", "stops-at-failure", "block-points", "guard-pages",
    "inputs-untouched", "fp-control",    "fp-flags",         "silent",       "no-threads",
    "no-files",         "no-network",    "process-state",    "messages",     "keeps-message",
    "replaces-message", "threads"};

struct BrokenCase {
  std::string fixture;
  std::vector<std::string> failing; // rule ids
  std::string detail;               // on each failing line, after ": "; empty: any
  bool othersPass;
};

const std::vector<BrokenCase> &brokenCases() {
  static const std::vector<BrokenCase> cases = [] {
    std::vector<std::string> everyRule;
    everyRule.reserve(allRules.size());
    for (const contract::Rule &rule : allRules)
      everyRule.emplace_back(rule.id);
    return std::vector<BrokenCase>{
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
         "after eval of 64 points, which succeeds, getLastError gives null, not \"Unknown "
         "function\"",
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
         {"init", "fp-control", "silent", "no-threads", "no-files", "no-network", "process-state"},
         "crashed in init: " + memoryFault,
         true},
        {"broken_crash_in_eval", rulesWithPoints, "crashed in eval: " + memoryFault, true},
        // A fault while loading fails every rule, each in a process of its own.
        {"broken_crash_at_load", everyRule, "crashed during loading: " + memoryFault, false},
        {"broken_exit_at_load", everyRule, "ended the process during loading (exit status 0)",
         false},
    };
  }();
  return cases;
}

// One test per fixture, named after it: ctest runs them side by side.
template <typename Case>
std::string fixtureName(const ::testing::TestParamInfo<std::size_t> &info,
                        const std::vector<Case> &cases) {
  return cases[info.param].fixture;
}

class BrokenFixture : public ::testing::TestWithParam<std::size_t> {};

TEST_P(BrokenFixture, FailsItsRule) {
  const BrokenCase &test = brokenCases()[GetParam()];
  const ProcessResult run = runPlughost({"check", fixture(test.fixture)});
  if (loaderCatchesCrashes && test.fixture == "broken_crash_at_load") {
    EXPECT_EQ(run.status, 2);
    const std::string refused = "plughost: cannot load " + fixture(test.fixture) + ": ";
    EXPECT_EQ(run.err.substr(0, refused.size()), refused);
    return;
  }
  expectFailures(run, test.failing, test.detail, test.othersPass);
}

INSTANTIATE_TEST_SUITE_P(, BrokenFixture, ::testing::Range<std::size_t>(0, brokenCases().size()),
                         [](const auto &info) { return fixtureName(info, brokenCases()); });

// What the guard-pages rule was doing when the library crashed: its first
// layout.  The note comes just before the crash; under Wine the child's end
// can be seen before it, so only Linux is held to it.
std::string crashContext() {
#if defined(_WIN32)
  return "";
#else
  return " (eval of 1 point with every array ending at a guard page)";
#endif
}

// Each rule breaker breaks one promise: check fails exactly that rule,
// and says what it found.
struct RuleBreakerCase {
  std::string fixture;
  std::string rule;
  std::string detail; // part of the failing line's detail
};

const std::vector<RuleBreakerCase> &ruleBreakerCases() {
  static const std::vector<RuleBreakerCase> cases = {
    {"breaks_result_two", "result-codes", "returns 2"},
    {"breaks_result_minus_one", "result-codes", "eval of the point (-1) returns -1"},
    {"breaks_writes_after_failure", "stops-at-failure",
     "eval of 2 points failing at index 0 (-1): later output 1 holds 0, not nothing"},
    {"breaks_writes_past_end", "guard-pages", "crashed in eval: " + memoryFault + crashContext()},
    // The canaries see it in the first layout, before a guard page could.
    {"breaks_writes_before_start", "guard-pages",
     "eval of 1 point with every array ending at a guard page writes 8 bytes before the start of "
     "the output array"},
    {"breaks_reads_past_end", "guard-pages", "crashed in eval: " + memoryFault + crashContext()},
    {"breaks_no_outputs", "fills-outputs",
     "eval of 1 point of ordinary values: returned 1 but left output 0 unwritten"},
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
    {"breaks_starts_thread_at_load", "no-threads", "loading: 1 more thread"},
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
    {"breaks_non_ascii_message", "messages",
     "eval of the failing point (-1) gives a message that is not printable ASCII: "
     "\"x is \\xe2\\x80\\xaeevitagen\\x9b2J\\xe2\\x80\\xa8!\""},
    {"breaks_keeps_first_message", "replaces-message",
     "the failing point (-1) after a wrong count leaves \"One argument expected\" instead of "
     "\"x is negative\""},
#if defined(_WIN32)
    {"breaks_sets_std_handle", "process-state",
     "eval of 64 points: setting standard output: handle "},
    {"breaks_sets_dll_directory", "process-state",
     "eval of 64 points: setting DLL directory:  -> "},
    {"breaks_sets_priority", "process-state",
     "eval of 64 points: setting priority class: 0x20 -> "},
    {"breaks_sets_path", "process-state", "eval of 64 points: environment PATH="},
#endif
#if !defined(_WIN32)
    {"breaks_replaces_stdout", "process-state", "init: standard streams [0 "},
    {"breaks_forks", "no-threads",
     sandboxRecords() ? "the sandbox denied fork" : "eval of 64 points: started 1 process"},
    {"breaks_changes_umask", "process-state", " -> 000"},
    {"breaks_blocks_signals", "process-state", "eval of 64 points: signal mask +blocked 1-8, "},
    {"breaks_sets_alarm", "process-state", "eval of 64 points: timer +ITIMER_REAL (alarm) running"},
    {"breaks_sets_locale", "process-state",
     "eval of 64 points: locale LC_NUMERIC C -> LC_NUMERIC C.UTF-8"},
    {"breaks_sets_environment", "process-state",
     "eval of 64 points: environment +LD_PRELOAD=/tmp/not_there.so"},
    {"breaks_lowers_limit", "process-state", "eval of 64 points: resource limit RLIMIT_NOFILE "},
    {"breaks_opens_descriptor", "process-state", "eval of 64 points: descriptor +"},
    {"breaks_leaves_segv_handler", "process-state", "eval of 64 points: signal dispositions ["},
    {"breaks_hides_write_past_end", "guard-pages",
     "eval of 1 point with every array ending at a guard page writes 8 bytes after the end of the "
     "output array"},
    {"breaks_huge_message", "messages",
     "eval of the failing point (-1) gives a message of 10485760 bytes, not a short phrase: "
     "\"xxxxxxxxxx"},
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
  return cases;
}

class RuleBreaker : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RuleBreaker, FailsOnlyItsRule) {
  const RuleBreakerCase &test = ruleBreakerCases()[GetParam()];
  const ProcessResult run = runPlughost({"check", fixture(test.fixture)});
  expectFailures(run, {test.rule}, "");
  const std::string line = lineWith(run.out, "FAIL  " + test.rule + " ");
  EXPECT_NE(line.find(test.detail), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(, RuleBreaker, ::testing::Range<std::size_t>(0, ruleBreakerCases().size()),
                         [](const auto &info) { return fixtureName(info, ruleBreakerCases()); });

TEST(PlughostCheck, TheCountMessageIsHeldAgainstTheGivenCount) {
  // With --args, the count message is held against the given count.
  const ProcessResult given =
      runPlughost({"check", fixture("breaks_count_message_lies"), "--args", "1"});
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
  EXPECT_NE(line.find("eval of 0 points succeeds with argCount 0 to 64, so a wrong count is not "
                      "refused"),
            std::string::npos)
      << run.out;
  EXPECT_NE(lineWith(run.out, "FAIL  fills-outputs ").find("pass --args N"), std::string::npos);
  EXPECT_NE(lineWith(run.out, "PASS  exports "), "");
  const ProcessResult given =
      runPlughost({"check", fixture("breaks_ignores_count"), "--args", "1"});
  expectFailures(given, {"wrong-count"}, "argCount 0 returns 1");
}

// Short time limits.  Under an emulator on a loaded machine a library's
// load alone may take half a second, so there they are longer; a sampling
// rule still spends more than either in calls (breaks_slow: 150-300 calls of
// 30 ms in each of its busiest rules).  The time between two watched calls
// counts as well, so a loaded machine needs many times one call's 30 ms.
constexpr const char *shortLimit = PLUG_EMULATED_SUITE ? "2" : "1";
constexpr const char *hangLimit = PLUG_EMULATED_SUITE ? "2" : "1";

// A library whose calls are slow, each well within the time limit, passes:
// the limit is per call, not per rule.
TEST(PlughostCheck, TheTimeLimitIsPerCall) {
  const ProcessResult run =
      runPlughost({"check", fixture("breaks_slow")}, "", {{"PLUGHOST_TIME_LIMIT", shortLimit}});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(lines(run.out).back(), "all rules pass");
}

TEST(PlughostCheck, AHangFailsItsRuleAtTheTimeLimit) {
  const ProcessResult run = runPlughost({"check", fixture("broken_hang_in_eval")}, "",
                                        {{"PLUGHOST_TIME_LIMIT", hangLimit}});
  expectFailures(run, rulesWithPoints,
                 std::string("did not return from eval within ") + hangLimit +
                     " s and was stopped");
}

TEST(PlughostCheck, WritesAJsonRecordPerRule) {
  const ProcessResult run =
      runPlughost({"check", fixture("breaks_result_two"), "--format", "json"});
  EXPECT_EQ(run.status, 1);
  const std::vector<std::string> all = lines(run.out);
  ASSERT_EQ(all.size(), allRules.size() + 2) << run.out;
  EXPECT_EQ(all.front().substr(0, 13), "{\"library\": \"");
  EXPECT_NE(all.front().find("\", \"sandbox\": \"" + sandboxLevel() +
                             "\", \"identifier\": "
                             "\"breaks_result_two\", \"arguments\": \"1 "
                             "argument (arg0)\", \"timeLimitSecondsPerCall\": 60, \"rules\": ["),
            std::string::npos)
      << all.front();
  for (std::size_t i = 0; i < allRules.size(); ++i) {
    const std::string &record = all[i + 1];
    const std::string id = std::string("  {\"id\": \"") + allRules[i].id + "\", \"verdict\": \"";
    EXPECT_EQ(record.substr(0, id.size()), id) << record;
    const bool fails = allRules[i].id == std::string("result-codes");
    EXPECT_NE(record.find(fails ? "\"verdict\": \"fail\"" : "\"verdict\": \"pass\""),
              std::string::npos)
        << record;
    EXPECT_EQ(record.back(), i + 1 < allRules.size() ? ',' : '}') << record;
  }
  EXPECT_EQ(all.back(), "], \"notes\": [], \"failures\": 1}");
}

// Faults in what getLastError gives are found without reading the message
// where it cannot be read: the count comes from zero-point calls, and only
// the rule on messages fails.  A library without getLastError has no count.
TEST(PlughostCheck, FindsTheCountWithoutReadingABadMessage) {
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

// Faults seen in the library file and right after loading (--args: no
// probe call before the rules).
TEST(PlughostCheck, ReadsTheExportTableAndTheSlotAfterLoading) {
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
    EXPECT_EQ(byId[test.rule].verdict + " " + byId[test.rule].text, test.expected) << run.out;
  }
  const ProcessResult info = runPlughost({"info", fixture("broken_fifth_export")});
  EXPECT_EQ(info.status, 0);
  EXPECT_EQ(lineWith(info.out, "all exports"),
            "all exports eval, getLastError, helper, init, return_test_yaml");
}

// With --args N, a count message that states another number fails a rule.
TEST(PlughostCheck, ACountMessageStatingAnotherCountFails) {
  const ProcessResult run =
      runPlughost({"check", fixture("broken_count_message_lies"), "--args", "1"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(lineWith(run.out, "FAIL  count-message ")
                .find(": the wrong-count message \"Two arguments expected\" states 2, but it "
                      "takes 1 (--args)"),
            std::string::npos)
      << run.out;
}

} // namespace
