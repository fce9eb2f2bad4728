// plughost against plug-ins that misbehave (tests/fixtures/hostile_plugin.cpp):
// the user's numbers come back bit for bit, the CSV stays clean, and every
// block that breaks the interface ends eval with status 3 and a line that
// names the fault and its rows.  And the tool's own robustness: signals
// during -o, libraries that are not files, a full device, headers.
#include "child_process.hpp"
#include "plughost_run.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace testing_support;

namespace {

std::string header(const std::string &fault) { return "arg0,hostile_" + fault + "\n"; }

// Five rows whose echo shows a changed rounding (0.3) or flush-to-zero
// (1e-310); the function is 2x.
const std::string fiveRows = "arg0\n0.3\n1e-310\n2\n3\n5\n";
const std::string fiveResults = "0.3,0.6\n1e-310,2e-310\n2,4\n3,6\n5,10\n";

struct HostileCase {
  const char *fault;
  std::vector<std::string> options; // after LIB
  std::string input;
  int status;
  std::string out;              // standard output after the header, exactly
  std::vector<std::string> err; // each is in standard error (none: it is empty)
};

const HostileCase hostileCases[] = {
    // The control state is set before every call: a change while loading
    // never reaches a call, one made by a call is a fault of that block.
    {"rounds_up_at_load", {}, fiveRows, 0, fiveResults, {}},
    {"flushes_to_zero_at_load", {}, fiveRows, 0, fiveResults, {}},
    {"flushes_to_zero_at_load",
     {"--sweep", "0:1e-310:3"},
     "",
     0,
     "0,0\n5e-311,1.00000000000005e-310\n1e-310,2e-310\n",
     {}},
    {"rounds_up",
     {},
     fiveRows,
     3,
     "",
     {"broke the interface in eval: changed the floating-point control state", "(rows 1 to 5)"}},
    {"flushes_to_zero", {}, fiveRows, 3, "", {"changed the floating-point control state"}},
#if !defined(__aarch64__)
    // Trapping is optional on ARM: there the enable bits may not stick.
    {"unmasks_traps",
     {"--sweep", "1:2:3"},
     "",
     3,
     "",
     {"changed the floating-point control state"}},
#endif
    // Rows before the block that broke the contract stay; its own are not written.
    {"rounds_up", {"--block", "1"}, fiveRows, 3, "", {"(row 1)"}},
    // What a plug-in prints is caught and noted, never part of the CSV.
    {"prints", {}, fiveRows, 0, fiveResults, {"note:", "600 bytes to standard output: \"9,9,9"}},
    {"prints_errors", {}, fiveRows, 0, fiveResults, {"bytes to standard error: \"hostile:"}},
    {"changes_input",
     {},
     fiveRows,
     3,
     "",
     {"broke the interface in eval: changed its input: argument 0 at point 0 (row 1)"}},
    {"writes_after_failure",
     {},
     "arg0\n1\n-1\n5\n",
     3,
     "",
     {"returned 0 but wrote output 2 after output 1, which it left unwritten", "(row 3)"}},
    {"writes_after_failure",
     {"--block", "2"},
     "arg0\n1\n2\n-1\n5\n",
     3,
     "1,2\n2,4\n",
     {"returned 0 but wrote output 1 after output 0", "(row 4)"}},
    {"leaves_unwritten",
     {},
     fiveRows,
     3,
     "",
     {"hostile_leaves_unwritten", "broke the interface in eval: returned 1 but left outputs 2..4 "
                                  "unwritten (rows 3 to 5)"}},
    // It stops before writing the points ahead of its failing one: the
    // first unwritten row is not blamed, since it succeeds alone.
    {"fails_unwritten",
     {},
     "arg0\n1\n2\n-1\n5\n",
     3,
     "",
     {"returned 0 and left output 0 unwritten, but that point alone succeeds (row 1)"}},
    {"returns_two",
     {},
     fiveRows,
     3,
     "",
     {"returned 2, which is neither 1 (success) nor 0 (failure) (rows 1 to 5)"}},
    // It sets no message at all, so its count is given.
    {"null_message",
     {"--args", "1"},
     "arg0\n1\n-1\n5\n",
     3,
     "",
     {"returned 0 but getLastError gives null (rows 1 to 3)"}},
    {"writes_past_end", {}, fiveRows, 3, "", {"wrote outside its output array"}},
#if !defined(_WIN32)
    // The sandbox denies the fork; the plug-in goes on (plughost_sandbox_test
    // has the fork that happens without it).
    {"forks", {}, fiveRows, 0, fiveResults, {}},
    {"raises_sigpipe", {}, fiveRows, 3, "", {"crashed in eval: SIGPIPE"}},
    {"raises_sigterm", {}, fiveRows, 3, "", {"crashed in eval: SIGTERM"}},
    {"raises_sigkill", {}, fiveRows, 3, "", {"crashed in eval: SIGKILL"}},
    // The old text of the last word, written where the child reports.
    {"forges_done", {}, fiveRows, 3, "", {"garbled the messages to its parent"}},
#endif
};

TEST(PlughostHostile, EveryFaultIsCaughtAndTheDataStaysTheUsers) {
  for (const HostileCase &test : hostileCases) {
    std::vector<std::string> args = {"eval", fixture(std::string("hostile_") + test.fault)};
    args.insert(args.end(), test.options.begin(), test.options.end());
    SCOPED_TRACE(std::string(test.fault) + " " + (test.options.empty() ? "" : test.options[0]));
    const ProcessResult run = runPlughost(args, test.input);
    EXPECT_EQ(run.status, test.status) << run.err;
    EXPECT_EQ(run.out, header(test.fault) + test.out);
    if (test.err.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_EQ(lines(run.err).size(), 1U) << run.err;
      for (const std::string &part : test.err)
        EXPECT_NE(run.err.find(part), std::string::npos) << run.err;
    }
  }
}

// The user's input is read by plughost alone: the child's standard input is
// empty, so a plug-in that reads it takes no row away.
TEST(PlughostHostile, APluginThatReadsStandardInputGetsNothing) {
  std::string input = "arg0\n", expected = header("reads_input");
  for (int i = 0; i < 5000; ++i) {
    input += std::to_string(i) + "\n";
    expected += std::to_string(i) + "," + std::to_string(2 * i) + "\n";
  }
  const ProcessResult run = runPlughost({"eval", fixture("hostile_reads_input")}, input);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, expected);
}

// Files are opened before the library loads, by the process that does not
// load it: a plug-in that changes the working directory (in its
// constructor, or in DllMain) changes nothing.
TEST(PlughostHostile, AChangedFolderDoesNotMoveTheFiles) {
  const std::filesystem::path folder = scratchPath("folder");
  std::filesystem::create_directories(folder);
  writeFile((folder / "in.csv").string(), fiveRows);
  ProcessOptions options;
  options.workingDirectory = folder;
  // With its drive: the folder may be on another one (Windows).
  const std::string library = std::filesystem::absolute(fixture("hostile_changes_folder")).string();
  const ProcessResult run = runPlughost({"eval", library, "in.csv", "-o", "out.csv"}, options);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(readFile((folder / "out.csv").string()), header("changes_folder") + fiveResults);
  EXPECT_EQ(readFile((folder / "in.csv").string()), fiveRows);
  // -o over the input is still refused, in any spelling.
  const ProcessResult same = runPlughost({"eval", library, "in.csv", "-o", "./in.csv"}, options);
  EXPECT_EQ(same.status, 2);
  EXPECT_EQ(readFile((folder / "in.csv").string()), fiveRows);
  std::filesystem::remove_all(folder);
}

TEST(PlughostRobustness, ALibraryThatIsNoFileIsRefusedAtOnce) {
  const std::filesystem::path folder = scratchPath("notafile");
  std::filesystem::create_directories(folder);
  std::vector<std::string> libraries = {folder.string()};
#if !defined(_WIN32)
  const std::string fifo = scratchPath("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  libraries.push_back(fifo);
  libraries.emplace_back("/dev/zero");
#endif
  for (const std::string &library : libraries) {
    for (const std::vector<std::string> &args : {std::vector<std::string>{"info", library},
                                                 {"check", library},
                                                 {"eval", library, "--sweep", "1:2:2"}}) {
      SCOPED_TRACE(args[0] + " " + library);
      const auto began = std::chrono::steady_clock::now();
      const ProcessResult run = runPlughost(args);
      EXPECT_EQ(run.status, 2);
      EXPECT_NE(run.err.find("not a library file"), std::string::npos) << run.err;
      EXPECT_EQ(lines(run.err).size(), 1U) << run.err;
      EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
    }
  }
#if !defined(_WIN32)
  std::filesystem::remove(fifo);
#endif
  std::filesystem::remove_all(folder);
}

// plughost reads the next block while the child evaluates one, but a
// failing point still ends the run before anything after its block counts.
TEST(PlughostRobustness, ReadingAheadChangesNoOutcome) {
  const ProcessResult run = runPlughost({"eval", helium, "--block", "2"}, "T\n3\n-1\n5\nabc\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "T,PLUG_heliumHeatCap_v1\n3,354599.7630000015\n");
  EXPECT_EQ(run.err, "row 2: T is negative!\n");
  const ProcessResult bad = runPlughost({"eval", helium, "--block", "2"}, "T\n3\n4\nabc\n5\n");
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(lines(bad.out).size(), 3U) << bad.out;
  EXPECT_NE(bad.err.find("row 3"), std::string::npos) << bad.err;
}

TEST(PlughostRobustness, AHeaderIsRequired) {
  const ProcessResult run = runPlughost({"eval", helium}, "1.5\n2\n");
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("starts with numbers (1.5) where a header row is required"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.out, "");
}

TEST(PlughostRobustness, AQuotedHeaderWithAControlByteIsWrittenBackQuoted) {
  const ProcessResult first = runPlughost({"eval", helium}, "\"a\x01 b\"\n3\n");
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(lines(first.out).front(), "\"a\x01 b\",PLUG_heliumHeatCap_v1");
  // plughost reads its own output back.
  const ProcessResult again = runPlughost({"eval", helium, "--columns", "\"a\x01 b\""}, first.out);
  EXPECT_EQ(again.status, 0) << again.err;
}

#if !defined(_WIN32)
// A program started as a user's shell would, with its pid, for signals.
struct Started {
  plughost::process::Child child;
  bool ok = false;
};

Started startPlughost(const std::vector<std::string> &args, const std::filesystem::path &folder,
                      plughost::process::Handle output = plughost::process::noHandle,
                      plughost::process::Handle errors = plughost::process::noHandle) {
  const std::vector<std::string> command = {PLUGHOST_LAUNCHER PLUGHOST_EXE};
  plughost::process::StartInfo info;
  info.program = command.front();
  info.arguments.assign(command.begin() + 1, command.end());
  info.arguments.insert(info.arguments.end(), args.begin(), args.end());
  info.workingDirectory = folder;
  info.output = output;
  info.error = errors;
  std::string error;
  std::optional<plughost::process::Child> child = plughost::process::start(info, error);
  return {child.value_or(plughost::process::Child{}), child.has_value()};
}

std::vector<std::string> temporaries(const std::filesystem::path &folder) {
  std::vector<std::string> found;
  for (const auto &entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() == ".tmp")
      found.push_back(entry.path().filename().string());
  }
  return found;
}

TEST(PlughostRobustness, ASignalDuringOutputRemovesTheTemporaryFile) {
  const std::filesystem::path folder = scratchPath("signals");
  std::filesystem::create_directories(folder);
  writeFile((folder / "out.csv").string(), "old\n");
  // Under qemu-user plughost starts its child through the emulator too.
  const std::vector<std::string> command = {PLUGHOST_LAUNCHER PLUGHOST_EXE};
  std::string emulator;
  for (std::size_t k = 1; k < command.size(); ++k)
    emulator += (emulator.empty() ? "" : " ") + command[k - 1];
  setVariable("PLUGHOST_EMULATOR", command.size() > 1 ? emulator.c_str() : nullptr);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signal));
    Started run =
        startPlughost({"eval", helium, "--sweep", "0:300:1000000000", "-o", "out.csv"}, folder);
    ASSERT_TRUE(run.ok);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (temporaries(folder).empty() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(temporaries(folder).empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // rows are being written
    kill(static_cast<pid_t>(run.child.id), signal);
    const std::optional<plughost::process::Exit> exit = plughost::process::wait(run.child);
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->signalled);
    EXPECT_EQ(exit->code, signal);
    EXPECT_EQ(temporaries(folder), std::vector<std::string>{});
    EXPECT_EQ(readFile((folder / "out.csv").string()), "old\n");
  }
  setVariable("PLUGHOST_EMULATOR", nullptr);
  std::filesystem::remove_all(folder);
}

TEST(PlughostRobustness, AFullDeviceIsAnErrorOfEveryCommand) {
  const std::vector<std::vector<std::string>> commands = {
      {"info", helium},  {"check", helium}, {"eval", helium, "--sweep", "1:2:2"},
      {"demo"},          {"--help"},        {"--version"},
      {"eval", "--help"}};
  const std::vector<std::string> command = {PLUGHOST_LAUNCHER PLUGHOST_EXE};
  std::string emulator;
  for (std::size_t k = 1; k < command.size(); ++k)
    emulator += (emulator.empty() ? "" : " ") + command[k - 1];
  setVariable("PLUGHOST_EMULATOR", command.size() > 1 ? emulator.c_str() : nullptr);
  for (const std::vector<std::string> &args : commands) {
    SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    std::string error;
    std::optional<plughost::process::Pipe> errors = plughost::process::makePipe(error);
    ASSERT_TRUE(errors);
    Started run = startPlughost(args, {}, full, errors->write);
    plughost::process::closeHandle(full);
    plughost::process::closeHandle(errors->write);
    ASSERT_TRUE(run.ok);
    std::string text;
    char chunk[4096];
    for (long got; (got = plughost::process::readSome(errors->read, chunk, sizeof chunk)) > 0;)
      text.append(chunk, static_cast<std::size_t>(got));
    plughost::process::closeHandle(errors->read);
    const std::optional<plughost::process::Exit> exit = plughost::process::wait(run.child);
    ASSERT_TRUE(exit);
    EXPECT_FALSE(exit->signalled);
    EXPECT_EQ(exit->code, 2);
    EXPECT_EQ(text, "plughost: cannot write standard output: No space left on device\n");
  }
  setVariable("PLUGHOST_EMULATOR", nullptr);
}

TEST(PlughostRobustness, TheOutputFileKeepsItsModeWhateverThePluginDoesToTheUmask) {
  const std::filesystem::path folder = scratchPath("umask");
  std::filesystem::create_directories(folder);
  const std::string out = (folder / "new.csv").string();
  const ProcessResult run =
      runPlughost({"eval", fixture("hostile_changes_umask"), "--sweep", "1:2:2", "-o", out});
  EXPECT_EQ(run.status, 0) << run.err;
  struct stat info {};
  ASSERT_EQ(stat(out.c_str(), &info), 0);
  const mode_t mask = umask(022);
  umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
  std::filesystem::remove_all(folder);
}

// -o through a symbolic link writes the file it points to, and keeps the
// link; a link to a file not there yet creates that file.
TEST(PlughostRobustness, AnOutputLinkIsFollowed) {
  const std::filesystem::path folder = scratchPath("links");
  std::filesystem::create_directories(folder / "data");
  writeFile((folder / "data" / "old.csv").string(), "old\n");
  std::filesystem::create_symlink("data/old.csv", folder / "working");
  std::filesystem::create_symlink("data/new.csv", folder / "dangling");
  for (const char *link : {"working", "dangling"}) {
    SCOPED_TRACE(link);
    const ProcessResult run =
        runPlughost({"eval", helium, "--sweep", "1:1:1", "-o", (folder / link).string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(std::filesystem::is_symlink(folder / link));
    EXPECT_EQ(readFile((folder / link).string()),
              "T,PLUG_heliumHeatCap_v1\n1,324612.18146000005\n");
  }
  EXPECT_TRUE(temporaries(folder / "data").empty());
  std::filesystem::remove_all(folder);
}

// A file name is text from outside too: it stays on its line.
TEST(PlughostRobustness, InfoEscapesTheNamesItPrints) {
  const std::filesystem::path folder = scratchPath("names");
  std::filesystem::create_directories(folder);
  const std::filesystem::path copy = folder / "PLUG_x\nall rules pass\x1b[2J.so";
  std::filesystem::copy_file(helium, copy);
  const ProcessResult run = runPlughost({"info", copy.string(), "--args", "1"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
  for (const std::string &line : lines(run.out))
    EXPECT_NE(line.rfind("all rules pass", 0), 0U) << run.out;
  std::filesystem::remove_all(folder);
}
#endif

} // namespace
