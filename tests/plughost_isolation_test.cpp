// A plug-in that crashes, hangs or ends its process, as every command
// reports it.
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

// A library that crashes, hangs or ends the process ends the command with
// one line naming it and what happened, and status 3: never a signal, never
// a success.
TEST(PlughostIsolation, APluginFaultIsReportedWithStatus3) {
  // The demo command takes a folder instead of one library, so the crashing fixture is copied
  // there under the file names of three plug-ins. Overwriting lets the test run again over copies
  // left behind.
  const std::string demoDir = scratchPath("crashing_plugins");
  std::filesystem::create_directories(demoDir);
  for (const char *identifier : {"PLUG_heliumHeatCap_v1", "PLUG_ratioStep_v1", "PLUG_bandRelax_v1"})
    std::filesystem::copy_file(fixture("broken_crash_at_load"),
                               demoDir + "/" + plughost::pluginFileName(identifier),
                               std::filesystem::copy_options::overwrite_existing);
  // Every case gets this input, so eval has rows to pass on to the plug-in and reaches the faults
  // that occur only in a call.
  const std::string input = "arg0\n1\n2\n";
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
    // The limit of 2 s keeps the hanging case short and is the number its message repeats ("within
    // 2 s").
    const ProcessResult run = runPlughost(test.args, input, {{"PLUGHOST_TIME_LIMIT", "2"}});
    // Where the loader itself catches a crash, the library counts as one that cannot be loaded:
    // status 2 and a message of which only the beginning is compared. Cases that end the process
    // during loading do not match this prefix and still expect status 3.
    if (loaderCatchesCrashes && test.happened.starts_with("crashed during loading")) {
      EXPECT_EQ(run.status, 2);
      const std::string refused = "plughost: cannot load " + test.library + ": ";
      EXPECT_EQ(run.err.substr(0, refused.size()), refused) << run.err;
      continue;
    }
    EXPECT_EQ(run.status, 3);
    // The whole of standard error is compared, so a second line or any extra text would fail the
    // test.
    EXPECT_EQ(run.err, "plughost: " + test.library + " " + test.happened + "\n");
  }
  std::filesystem::remove_all(demoDir);
}

// A child that crashes before it renames its output leaves neither a
// changed target nor its temporary file.
TEST(PlughostIsolation, ACrashKeepsTheOutputFile) {
  const std::filesystem::path folder = scratchPath("crash_output");
  // Starts from an empty folder: a temporary file left by an earlier run would otherwise be
  // counted against this one below.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::string target = plughost::utf8Text(folder / "out.csv");
  // The target exists beforehand, so the test can tell a file left alone from one that was emptied
  // or replaced.
  writeFile(target, "the user's old contents\n");
  const ProcessResult run =
      runPlughost({"eval", fixture("broken_crash_in_eval"), "-o", target}, "arg0\n1\n");
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_EQ(readFile(target), "the user's old contents\n");
  // Checked apart from the target, since an abandoned temporary file would not show in the
  // target's contents.
  EXPECT_EQ(temporaryFilesIn(folder), std::vector<std::string>{});
  std::filesystem::remove_all(folder);
}

// The limit is per call into the plug-in: waiting for input is not one.
TEST(PlughostIsolation, SlowInputIsNotAHang) {
  // Counts the calls of the input source: call 0 gives the header, call 1 waits and gives the row,
  // and call 2 returns false to end the input. It is captured by reference so that the count lasts
  // between calls.
  int chunk = 0;
  ProcessOptions options;
  options.inputSource = [&chunk](std::string &text) {
    if (chunk == 1)
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    text = chunk == 0 ? "T\n" : "1\n";
    return chunk++ < 2;
  };
  // The pause of 1.5 s is three times the limit of 0.5 s, so a limit that also ran while waiting
  // for input would stop this run.
  const ProcessResult run =
      runPlughost({"eval", helium}, options, {{"PLUGHOST_TIME_LIMIT", "0.5"}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "T,PLUG_heliumHeatCap_v1\n1,324612.18146000005\n");
}

TEST(PlughostIsolation, RefusesAMalformedTimeLimit) {
  // Zero, a negative number, a word, a NaN and a number with a unit after it: the text must be a
  // number in full and lie within the range.
  for (const char *limit : {"0", "-1", "abc", "nan", "2s"}) {
    const ProcessResult run =
        runPlughost({"eval", helium}, "T\n1\n", {{"PLUGHOST_TIME_LIMIT", limit}});
    EXPECT_EQ(run.status, 2) << limit;
    // The message repeats the value exactly as it was given, so a user can see which setting was
    // refused.
    EXPECT_EQ(run.err, std::string("plughost: PLUGHOST_TIME_LIMIT=\"") + limit +
                           "\" is not a number of seconds between 0 and 1e6\n");
    // The input is valid, so the empty output shows that the run was refused before any result, or
    // even the header, was written.
    EXPECT_EQ(run.out, "");
  }
}

} // namespace
