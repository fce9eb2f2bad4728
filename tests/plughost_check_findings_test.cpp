// What `plughost check` finds besides its rules' verdicts: the sampled
// points a correct library fails at, told as notes; and the records of the
// sample calls, which cross from the process that made them to the one
// that judges them.
#include "contract.hpp"
#include "plughost_run.hpp"
#include "plugin_library.hpp"
#include "process_runner.hpp"
#include "tape.hpp"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

std::vector<std::string> linesStartingWith(const std::string &output, const std::string &start) {
  std::vector<std::string> found;
  for (const std::string &line : lines(output)) {
    if (line.starts_with(start))
      found.push_back(line);
  }
  return found;
}

std::string userFixture(const std::string &name) {
  return std::string(PLUGHOST_FIXTURE_DIR) + "/user/" + plughost::pluginFileName(name);
}

// A correct library whose output check fails over half of its ordinary
// range passes every rule; the points it fails at are notes.
TEST(PlughostCheckFindings, FailingSampledPointsAreNotesNotFaults) {
  const ProcessResult run = runPlughost({"check", userFixture("PLUG_rootDepth_v1")});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(linesStartingWith(run.out, "FAIL").empty()) << run.out;
  EXPECT_EQ(lines(run.out).back(), "all rules pass");
  const std::vector<std::string> notes = linesStartingWith(run.out, "note  ");
  ASSERT_EQ(notes.size(), 4U) << run.out; // a few points, then the summary
  for (std::size_t i = 0; i + 1 < notes.size(); ++i) {
    EXPECT_TRUE(notes[i].starts_with("note  the point (")) << notes[i];
    EXPECT_TRUE(notes[i].ends_with(") fails: \"Output is nan\"")) << notes[i];
  }
  EXPECT_NE(notes.back().find(" points sampled in the ordinary ranges fail alone; the rules that "
                              "need succeeding points use the "),
            std::string::npos)
      << notes.back();

  const ProcessResult json =
      runPlughost({"check", "--format", "json", userFixture("PLUG_rootDepth_v1")});
  EXPECT_EQ(json.status, 0);
  EXPECT_NE(json.out.find("\"notes\": [\"the point ("), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"failures\": 0}"), std::string::npos) << json.out;
}

TEST(PlughostCheckFindings, NoNotesWhereEverySampledPointSucceeds) {
  for (const std::string &library : {ratio, band}) {
    SCOPED_TRACE(library);
    const ProcessResult run = runPlughost({"check", library});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(linesStartingWith(run.out, "note").empty()) << run.out;
    const ProcessResult json = runPlughost({"check", "--format", "json", library});
    EXPECT_NE(json.out.find("\"notes\": [], \"failures\": 0}"), std::string::npos) << json.out;
  }
}

#if !defined(_WIN32)
// The C library's own libm is a shared library with none of the four
// exports: one line says so, and its file name gives no identifier.
TEST(PlughostCheckFindings, ALibraryWithoutTheInterfaceIsNamedOnce) {
  Dl_info info{};
  double (*const power)(double, double) = &std::pow;
  ASSERT_NE(dladdr(reinterpret_cast<void *>(power), &info), 0);
  const std::string libm = info.dli_fname;
  ASSERT_TRUE(libm.ends_with(".so.6")) << libm;
  const ProcessResult run = runPlughost({"check", libm});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "checking " + libm +
                         ": not a plug-in: it exports none of init, eval, getLastError and "
                         "return_test_yaml\n");
  const ProcessResult json = runPlughost({"check", "--format", "json", libm});
  EXPECT_EQ(json.status, 1);
  EXPECT_NE(json.out.find("\"rules\": [], \"notes\": [], \"failures\": 1}"), std::string::npos)
      << json.out;
  const ProcessResult shown = runPlughost({"info", libm});
  EXPECT_NE(shown.out.find("identifier  libm.so (from the file name, which is not an identifier: "
                           "no function answers to it; pass --id ID)\n"),
            std::string::npos)
      << shown.out;
}
#endif

#if !defined(_WIN32)
// A library that finds the child's token in its own memory and answers for
// itself, then ends the process: "pass", or a record of no calls.  Every
// rule judged in the parent that calls eval fails: its verdict is made from
// what the child saw, and the child gave no true record.
TEST(PlughostCheckFindings, AForgedAnswerPassesNoRuleJudgedInTheParent) {
  for (const char *forger : {"forges_verdict", "forges_empty_record"}) {
    SCOPED_TRACE(forger);
    const ProcessResult run = runPlughost({"check", fixture(forger), "--args", "1"});
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_EQ(run.out.find("all rules pass"), std::string::npos) << run.out;
    for (const contract::Rule &rule : contract::rules()) {
      // The two rules that never call eval see a correct library.
      const std::string id = rule.id;
      if (id == "exports" || id == "init")
        continue;
      EXPECT_EQ(linesStartingWith(run.out, "FAIL  " + id + " ").size(), 1U) << id << "\n"
                                                                            << run.out;
    }
  }
}
#endif

#if defined(_WIN32)
// A library that resets the x87 unit of every thread that attaches to it,
// as mingw-w64's runtime can (_fpreset in its thread-attach callback).  The
// thread still begins with the state the system gives it (the loader puts
// its first context back after the attach calls), so no rule fails; where
// a system kept the change, process-state would fail it, and no other rule.
TEST(PlughostCheckFindings, AnFpResetOnThreadAttachFailsNoRuleButProcessState) {
  const ProcessResult run = runPlughost({"check", fixture("breaks_resets_new_threads_fp")});
  for (const std::string &line : linesStartingWith(run.out, "FAIL"))
    EXPECT_TRUE(line.starts_with("FAIL  process-state ") &&
                line.find("a thread started after loading, init and eval begins with ") !=
                    std::string::npos)
        << line;
  EXPECT_EQ(run.status, linesStartingWith(run.out, "FAIL").empty() ? 0 : 1) << run.out;
}
#endif

// check replays its rules here on blocks of the count in use, so it takes
// no more arguments than eval does, and says so in eval's words.
TEST(PlughostCheckFindings, TakesNoMoreArgumentsThanEval) {
  for (const char *command : {"check", "eval"}) {
    const ProcessResult run = runPlughost({command, ratio, "--args", "65537"}, "");
    EXPECT_EQ(run.status, 2) << command;
    EXPECT_EQ(run.err, "plughost: --args must be between 0 and 65536\n") << command;
  }
}

// A message with a C1 control, a bidirectional override and a line
// separator reaches no terminal raw: every byte outside printable ASCII is
// escaped, in eval's failing row as in check's report.
TEST(PlughostCheckFindings, LibraryTextIsPrintableAsciiWherePrinted) {
  const std::string escaped = "x is \\xe2\\x80\\xaeevitagen\\x9b2J\\xe2\\x80\\xa8!";
  const ProcessResult eval = runPlughost({"eval", fixture("breaks_non_ascii_message")}, "x\n-1\n");
  EXPECT_EQ(eval.status, 1);
  EXPECT_EQ(eval.err, "row 1: " + escaped + "\n");
  const ProcessResult check = runPlughost({"check", fixture("breaks_non_ascii_message")});
  EXPECT_NE(check.out.find(escaped), std::string::npos) << check.out;
  const ProcessResult json =
      runPlughost({"check", "--format", "json", fixture("breaks_non_ascii_message")});
  for (const ProcessResult *run : {&eval, &check, &json}) {
    for (const char c : run->out + run->err)
      EXPECT_TRUE(c == '\n' || (c >= 0x20 && c <= 0x7e)) << static_cast<int>(c);
  }
}

// What a call was seen to do crosses whole: a message of any bytes, every
// bit of a changed output.  Bytes that are not exactly what was written (a
// record cut anywhere, one byte more, a flag that is neither) are refused.
TEST(PlughostCheckFindings, ObservationsCrossUnchangedOrNotAtAll) {
  contract::CallSeen call;
  call.result = -3;
  call.message.null = false;
  call.message.address = 0xfeedf00d;
  call.message.inImage = true;
  call.message.text = std::string("a\0b\xff\n", 5);
  call.controlBefore = {0x1f80, 0x37f};
  call.controlAfter = {0x9f80, 0x27f};
  call.raised = 0x21;
  call.spentNanoseconds = 1234567;
  call.startedProcesses = 2;
  call.changes = {{0, 7, 0x7FF0000000000001}, {3, 0, 0x8000000000000000}};
  contract::CallSeen back;
  contract::decodeSeen(contract::encodeSeen(call), back);
  EXPECT_EQ(back.result, call.result);
  EXPECT_EQ(back.message.text, call.message.text);
  EXPECT_EQ(back.message.address, call.message.address);
  EXPECT_FALSE(back.message.length);
  EXPECT_EQ(back.controlAfter, call.controlAfter);
  EXPECT_EQ(back.raised, call.raised);
  EXPECT_EQ(back.spentNanoseconds, call.spentNanoseconds);
  ASSERT_EQ(back.changes.size(), 2U);
  EXPECT_EQ(back.changes[0].bits, call.changes[0].bits);
  EXPECT_EQ(back.changes[1].array, 3U);

  contract::LoadSeen load;
  load.before.emplace();
  load.before->environment = {"A=1", "B="};
  load.before->umask = 022;
  load.fpBefore = contract::FpState{{0x1f80, 0x37f}, 0};
  contract::LoadSeen loadBack;
  contract::decodeSeen(contract::encodeSeen(load), loadBack);
  ASSERT_TRUE(loadBack.before);
  EXPECT_EQ(loadBack.before->environment, load.before->environment);
  EXPECT_EQ(loadBack.before->umask, 022);
  ASSERT_TRUE(loadBack.fpBefore);
  EXPECT_EQ(loadBack.fpBefore->control, load.fpBefore->control);
  EXPECT_FALSE(loadBack.fpAfter);

  const std::string bytes = contract::encodeSeen(call);
  for (std::size_t cut = 0; cut < bytes.size(); ++cut)
    EXPECT_THROW(contract::decodeSeen(bytes.substr(0, cut), back), contract::TapeFault) << cut;
  EXPECT_THROW(contract::decodeSeen(bytes + '\0', back), contract::TapeFault);
  std::string badFlag = bytes;
  badFlag[8] = 2; // the null flag
  EXPECT_THROW(contract::decodeSeen(badFlag, back), contract::TapeFault);
}

// The verdict follows the record alone: a correct library's record of a
// rule's calls, with one observation changed as a library with that one
// fault would have made it, fails exactly as that library would.
TEST(PlughostCheckFindings, ARuleIsJudgedFromItsRecordAlone) {
  contract::Subject subject;
  subject.newThreadFpBeforeLoad = contract::newThreadFpState();
  subject.beforeLoad = contract::readProcessState();
  subject.fpBeforeLoad = contract::currentFpState();
  const plughost::Plugin plugin(fixture("breaks_none"));
  subject.fpAfterLoad = contract::currentFpState();
  subject.init = plugin.initFunction();
  subject.eval = plugin.evalFunction();
  subject.getLastError = plugin.getLastErrorFunction();
  subject.returnTestYaml = plugin.returnTestYamlFunction();
  subject.library = plugin.path();
  subject.identifier = "breaks_none";
  subject.argCount = 1;
  const std::uint32_t flushToZero = plughost::fpFlushToZero;
  // Changes the observation of kind `tag` after `skip` of them (-1: every one).
  using Doctor = std::function<void(std::string &)>;
  const auto call = [](const std::function<void(contract::CallSeen &)> &change) -> Doctor {
    return [change](std::string &bytes) {
      contract::CallSeen seen;
      contract::decodeSeen(bytes, seen);
      change(seen);
      bytes = contract::encodeSeen(seen);
    };
  };
  const struct {
    const char *rule;
    char tag;
    int skip;
    Doctor doctor;
    const char *detail;
  } cases[] = {
  // (Not under Wine, which may start a thread of its own while this
  // process loads the library.)
#if !defined(_WIN32)
    {"no-threads", 'p', 1,
     [](std::string &bytes) {
       contract::ProcessState seen;
       contract::decodeSeen(bytes, seen);
       ++seen.threads;
       bytes = contract::encodeSeen(seen);
     },
     "init: 1 more thread"},
#endif
    {"process-state", 't', 0,
     [&](std::string &bytes) {
       contract::FpState seen;
       contract::decodeSeen(bytes, seen);
       seen.control.vector ^= flushToZero;
       bytes = contract::encodeSeen(seen);
     },
     "a thread started after loading, init and eval begins with "},
    {"fp-control", 'c', 0,
     call([&](contract::CallSeen &seen) { seen.controlAfter.vector ^= flushToZero; }),
     "init changes "},
    {"guard-pages", 'w', 0,
     [](std::string &bytes) { bytes = contract::encodeSeen(std::string("8 bytes after the end")); },
     "eval of 1 point with every array ending at a guard page writes 8 bytes after the end of "
     "the output array"},
    {"inputs-untouched", 'c', -1, call([](contract::CallSeen &seen) {
       if (!seen.changes.empty()) // an eval that wrote its outputs
         seen.changes.push_back({0, 8, 0});
     }),
     "eval of 1 point changes input 0 at point 0 from "},
    {"fills-outputs", 'c', 0, call([](contract::CallSeen &seen) { seen.changes.clear(); }),
     "eval of 1 point of ordinary values: returned 1 but left output 0 unwritten"},
    {"threads", 'r', 0,
     [](std::string &bytes) {
       contract::RoundSeen seen;
       contract::decodeSeen(bytes, seen);
       seen.digests[0] ^= 1;
       seen.differing[0].assign(4096, 0); // every output +0
       bytes = contract::encodeSeen(seen);
     },
     "thread 0, point 0: 0 where the serial call gave "},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.rule);
    const contract::Rule &rule = *contract::findRule(test.rule);
    contract::Tape tape;
    const contract::Outcome live = contract::record(rule, subject, tape);
    ASSERT_TRUE(live.pass) << live.detail;
    ASSERT_TRUE(contract::replay(rule, subject, tape).pass);
    int skip = test.skip;
    bool doctored = false;
    for (std::string &entry : tape.entries) {
      if (entry[0] != test.tag || (skip >= 0 && skip-- != 0))
        continue;
      std::string bytes = entry.substr(1);
      test.doctor(bytes);
      entry = test.tag + bytes;
      doctored = true;
      if (test.skip >= 0)
        break;
    }
    ASSERT_TRUE(doctored);
    const contract::Outcome judged = contract::replay(rule, subject, tape);
    EXPECT_FALSE(judged.pass);
    EXPECT_NE(judged.detail.find(test.detail), std::string::npos) << judged.detail;
  }
}

// A rule replayed on a record that ends early, or that holds another kind
// of observation where a call was made, or more than its calls, fails with
// that reason, whatever verdict the record would otherwise give.
TEST(PlughostCheckFindings, ARecordThatDoesNotMatchTheCallsFailsItsRule) {
  const contract::Rule &rule = *contract::findRule("init");
  contract::Subject facts;
  facts.standInFor({});
  contract::CallSeen succeeded;
  succeeded.result = 1;
  const std::string call = 'c' + contract::encodeSeen(succeeded);
  const struct {
    std::vector<std::string> entries;
    bool pass;
  } cases[] = {
      {{call, call}, true},
      {{call}, false},
      {{call, 'p' + contract::encodeSeen(contract::ProcessState{})}, false},
      {{call, call, call}, false},
      {{call, "c"}, false},
  };
  for (const auto &test : cases) {
    contract::Tape tape{contract::Tape::Mode::replay, test.entries, 0};
    const contract::Outcome outcome = contract::replay(rule, facts, tape);
    EXPECT_EQ(outcome.pass, test.pass) << test.entries.size() << ": " << outcome.detail;
    if (!test.pass) {
      EXPECT_NE(outcome.detail.find("do not match its calls"), std::string::npos) << outcome.detail;
    }
  }
}

} // namespace
