// The sandbox of plughost's children: the filter's calls one by one in a
// confined process, then plug-ins that try to get out of their child
// (tests/fixtures/escaping_plugin.cpp, escaping_plugin_windows.cpp) run by
// eval and by check, with the sandbox and, where it is harmless, without
// it, to show that each route is real; on Windows, eval's temporary output
// closed to every other writer.
#include "check_report.hpp"
#include "output_file.hpp"
#include "plughost_run.hpp"
#include "process_runner.hpp"
#include "sandbox.hpp"
#include "sandbox_level.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#else
#include <windows.h>
#endif

using namespace testing_support;
namespace sandbox = plughost::sandbox;

namespace {

const std::string fiveRows = "arg0\n0.3\n1e-310\n2\n3\n5\n";
const std::string fiveResults = "0.3,0.6\n1e-310,2e-310\n2,4\n3,6\n5,10\n";

// A folder of its own for each run, empty.
std::filesystem::path freshFolder(const std::string &name) {
  std::filesystem::path folder = scratchPath("sandbox_" + name);
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

std::vector<std::string> namesIn(const std::filesystem::path &folder) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

#if !defined(_WIN32)

// What a call in a confined process did: its errno (0: it succeeded) and
// the calls the sandbox had recorded as denied before and after it.
struct Seen {
  int error = 0;
  std::uint32_t before = 0, after = 0;
};

void *idle(void *) { return nullptr; }

int failure(bool succeeded) { return succeeded ? 0 : errno; }

TEST(PlughostSandbox, TheFilterDeniesAndNamesEachCallAndAllowsTheRest) {
  if (!sandboxRecords())
    GTEST_SKIP() << "no Landlock and seccomp here: " << sandboxLevel();
  const std::filesystem::path folder = freshFolder("filter");
  const std::string kept = (folder / "kept").string();
  writeFile(kept, "kept\n");
  const struct {
    const char *what;
    std::function<int()> call;
    int error;            // 0: allowed
    std::uint32_t denied; // the record it leaves
  } cases[] = {
      {"open for reading", [] { return failure(open("/dev/null", O_RDONLY) >= 0); }, 0, 0},
      {"open for writing",
       [&] { return failure(open((folder / "new").c_str(), O_WRONLY | O_CREAT, 0644) >= 0); },
       EPERM, sandbox::openForWriting},
      {"open to read and write", [&] { return failure(open(kept.c_str(), O_RDWR) >= 0); }, EPERM,
       sandbox::openForWriting},
      {"unlink", [&] { return failure(unlink(kept.c_str()) == 0); }, EPERM, sandbox::changesFiles},
      {"rename", [&] { return failure(rename(kept.c_str(), (folder / "moved").c_str()) == 0); },
       EPERM, sandbox::changesFiles},
      {"mkdir", [&] { return failure(mkdir((folder / "sub").c_str(), 0755) == 0); }, EPERM,
       sandbox::changesFiles},
      {"fork",
       [] {
         const pid_t child = fork();
         if (child == 0)
           _exit(0);
         return failure(child > 0);
       },
       EPERM, sandbox::fork},
      {"posix_spawn",
       [] {
         pid_t child = 0;
         char program[] = "/bin/true";
         char *argv[] = {program, nullptr};
         const int error = posix_spawn(&child, program, nullptr, nullptr, argv, nullptr);
         if (error == 0)
           waitpid(child, nullptr, 0);
         return error;
       },
       EPERM, sandbox::vfork},
      {"system", [] { return std::system("true") == 0 ? 0 : EPERM; }, EPERM, sandbox::vfork},
      {"execve",
       [] {
         char program[] = "/bin/true";
         char *argv[] = {program, nullptr};
         return failure(execve(program, argv, environ) == 0);
       },
       EPERM, sandbox::execve},
      {"connect",
       [] {
         const int peer = socket(AF_INET, SOCK_STREAM, 0);
         sockaddr_in address{};
         address.sin_family = AF_INET;
         address.sin_port = htons(9);
         address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         const int error = failure(
             connect(peer, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0);
         close(peer);
         return error;
       },
       EPERM, sandbox::connect},
      {"a thread",
       [] {
         pthread_t thread;
         const int error = pthread_create(&thread, nullptr, idle, nullptr);
         if (error == 0)
           pthread_join(thread, nullptr);
         return error;
       },
       0, 0},
      {"a signal to its parent", [] { return failure(kill(getppid(), 0) == 0); }, EPERM, 0},
      {"a signal to itself", [] { return failure(kill(getpid(), 0) == 0); }, 0, 0},
  };
  constexpr std::size_t count = std::size(cases);
  // What each call did and the level reached, shared with the confined process.
  const std::size_t bytes = sizeof(sandbox::Level) + count * sizeof(Seen);
  void *page = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  auto *level = new (page) sandbox::Level;
  auto *seen = new (static_cast<char *>(page) + sizeof(sandbox::Level)) Seen[count];
  const pid_t confined = fork();
  if (confined == 0) {
    sandbox::confineChild(true);
    *level = sandbox::reached();
    for (std::size_t k = 0; k < count; ++k) {
      seen[k].before = sandbox::deniedSoFar();
      seen[k].error = cases[k].call();
      seen[k].after = sandbox::deniedSoFar();
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(confined, &status, 0), confined);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(level->recording);
  for (std::size_t k = 0; k < count; ++k) {
    SCOPED_TRACE(cases[k].what);
    EXPECT_EQ(seen[k].error, cases[k].error);
    // A denied call is recorded as what it was; an allowed one not at all.
    EXPECT_EQ(seen[k].after, seen[k].before | cases[k].denied);
    if (cases[k].denied == 0) {
      EXPECT_EQ(seen[k].after, seen[k].before);
    }
  }
  EXPECT_EQ(namesIn(folder), std::vector<std::string>{"kept"});
  EXPECT_EQ(readFile(kept), "kept\n");
  munmap(page, bytes);
}

#endif

// A way out of the child, and what check says of the library that tries it.
struct Route {
  const char *name; // the fixture is escape_<name>
  const char *rule; // the rule check fails; nullptr: check cannot see the route
  const char *detail;
  bool aimsAtOutput; // ESCAPE_TARGET is eval's -o file, else a file beside it
  // What it may leave under Wine, which does not hold a job to its limit of
  // processes (the job still tells plughost of each).
  const char *leftUnderWine = nullptr;
};

#if defined(_WIN32)
const Route routes[] = {
    {"starts_process", "no-threads",
     "the sandbox denied CreateProcess (a second process in the child's job)", false, "written"},
    // Check writes no output file for it to find.
    {"rewrites_output", nullptr, nullptr, true},
};
#else
const Route routes[] = {
    {"rewrites_output", "no-files", "the sandbox denied open for writing", false},
    {"appends_stdout", "no-files", "the sandbox denied open for writing", false},
    // Reading needs no writing flag: Landlock stops it, the filter does not see it.
    {"reads_stdin", nullptr, nullptr, false},
    {"daemon", "no-threads", "the sandbox denied fork", true},
    {"system", "no-threads", "the sandbox denied vfork or posix_spawn", false},
    {"writes_file", "no-files", "the sandbox denied open for writing", false},
    // Signals are no input or output: the scope denies them, and check goes on.
    {"kills_parent", nullptr, nullptr, false},
    {"stops_parent", nullptr, nullptr, false},
    {"connects", "no-network", "the sandbox denied connect", false},
};
#endif

// The names in `folder`, but for what `route` may leave where the system
// does not enforce it.
std::vector<std::string> leftBy(const Route &route, const std::filesystem::path &folder) {
  std::vector<std::string> names = namesIn(folder);
  if (route.leftUnderWine && underWine())
    std::erase(names, std::string(route.leftUnderWine));
  return names;
}

std::string header(const Route &route) { return std::string("arg0,escape_") + route.name + "\n"; }

// The levels of the sandbox that each route meets here: as far as the
// system goes, and where it can, as it would be without Landlock.
struct SandboxLevel {
  const char *name;
  Environment environment;
};

std::vector<SandboxLevel> levelsHere() {
  std::vector<SandboxLevel> levels = {{"all the system offers", {}}};
  if (sandboxLevel(false).starts_with("user namespace"))
    levels.push_back({"without Landlock", withoutLandlock()});
  return levels;
}

std::vector<std::pair<SandboxLevel, Route>> everyLevelAndRoute() {
  std::vector<std::pair<SandboxLevel, Route>> pairs;
  for (const SandboxLevel &level : levelsHere()) {
    for (const Route &route : routes)
      pairs.emplace_back(level, route);
  }
  return pairs;
}

TEST(PlughostSandbox, EvalKeepsItsOutputAndTheUsersFilesFromEveryRoute) {
  if (!sandboxRecords())
    GTEST_SKIP() << "no sandbox that records here: " << sandboxLevel();
  for (const auto &[level, route] : everyLevelAndRoute()) {
    SCOPED_TRACE(std::string(route.name) + ", " + level.name);
    const std::filesystem::path folder = freshFolder(route.name);
    const std::string input = (folder / "in.csv").string(), output = (folder / "out.csv").string();
    const std::string target = route.aimsAtOutput ? output : (folder / "written").string();
    writeFile(input, fiveRows);
    writeFile(output, "old\n");
    const std::string library = fixture(std::string("escape_") + route.name);
    Environment aim = level.environment;
    aim.emplace_back("ESCAPE_TARGET", target);
    // From a file to -o, and from standard input to standard output.
    const ProcessResult toFile = runPlughost({"eval", library, input, "-o", output}, "", aim);
    EXPECT_EQ(toFile.status, 0) << toFile.err;
    EXPECT_EQ(toFile.out, "");
    EXPECT_EQ(toFile.err, "");
    const ProcessResult piped = runPlughost({"eval", library}, fiveRows, aim);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, header(route) + fiveResults);
    EXPECT_EQ(piped.err, "");
    if (std::string(route.name) == "daemon")
      std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // its second
    EXPECT_EQ(readFile(output), header(route) + fiveResults);
    EXPECT_EQ(readFile(input), fiveRows);
    EXPECT_EQ(leftBy(route, folder), (std::vector<std::string>{"in.csv", "out.csv"}));
  }
}

TEST(PlughostSandbox, CheckFailsEachInputOutputAndProcessRouteByName) {
  if (!sandboxRecords())
    GTEST_SKIP() << "no sandbox that records here: " << sandboxLevel();
  for (const auto &[level, route] : everyLevelAndRoute()) {
    SCOPED_TRACE(std::string(route.name) + ", " + level.name);
    const std::filesystem::path folder = freshFolder(std::string("check_") + route.name);
    Environment aim = level.environment;
    aim.emplace_back("ESCAPE_TARGET", (folder / "written").string());
    const ProcessResult run =
        runPlughost({"check", fixture(std::string("escape_") + route.name)}, "", aim);
    EXPECT_EQ(run.err, "");
    const std::map<std::string, RuleLine> byId = expectEveryRule(run.out);
    for (const auto &[id, line] : byId) {
      const bool failing = route.rule && id == route.rule;
      EXPECT_EQ(line.verdict, failing ? "FAIL" : "PASS") << id << ": " << line.text;
      if (failing) {
        EXPECT_NE(line.text.find(std::string(": ") + route.detail), std::string::npos) << line.text;
      }
    }
    EXPECT_EQ(run.status, route.rule ? 1 : 0) << run.out;
    EXPECT_TRUE(leftBy(route, folder).empty());
  }
}

// Without the sandbox the same libraries get out: the routes are real.
#if defined(_WIN32)
TEST(PlughostSandbox, WithoutItTheRoutesAreOpen) {
  const std::filesystem::path folder = freshFolder("open_starts_process");
  const std::string target = (folder / "written").string();
  const ProcessResult run = runPlughost({"eval", "--no-sandbox", fixture("escape_starts_process")},
                                        fiveRows, {{"ESCAPE_TARGET", target}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(readFile(target).starts_with("9,9")) << readFile(target);
}

// Nothing but plughost may write, rename or remove the file it writes
// while it is open, whoever finds it by name.
TEST(PlughostSandbox, TheTemporaryOutputTakesNoOtherWriter) {
  const std::filesystem::path folder = freshFolder("temporary");
  const std::filesystem::path target = folder / "out.csv";
  plughost::OutputFile output(target);
  const std::filesystem::path temporary =
      plughost::temporaryOutputPath(target, plughost::currentProcessId());
  const struct {
    const char *what;
    DWORD access;
    bool opens;
  } cases[] = {{"write", GENERIC_WRITE, false},
               {"append", FILE_APPEND_DATA, false},
               {"rename or remove", DELETE, false},
               {"read", GENERIC_READ, true}};
  for (const auto &test : cases) {
    SCOPED_TRACE(test.what);
    const HANDLE other = CreateFileW(temporary.c_str(), test.access,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(other != INVALID_HANDLE_VALUE, test.opens);
    if (other != INVALID_HANDLE_VALUE)
      CloseHandle(other);
    else
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  }
  EXPECT_FALSE(DeleteFileW(temporary.c_str()));
  std::fputs("kept\n", output.get());
  output.commit();
  EXPECT_EQ(readFile(target.string()), "kept\n");
  EXPECT_EQ(namesIn(folder), std::vector<std::string>{"out.csv"});
}
#else
TEST(PlughostSandbox, WithoutItTheRoutesAreOpen) {
  const struct {
    const char *route;
    bool writesTarget; // else it changes eval's output
  } cases[] = {{"writes_file", true},
               {"system", true},
               {"appends_stdout", false},
               {"rewrites_output", false}};
  for (const auto &test : cases) {
    SCOPED_TRACE(test.route);
    const std::filesystem::path folder = freshFolder(std::string("open_") + test.route);
    const std::string target = (folder / "written").string();
    const std::string input = (folder / "in.csv").string(), output = (folder / "out.csv").string();
    writeFile(input, fiveRows);
    const std::string library = fixture(std::string("escape_") + test.route);
    const bool piped = std::string(test.route) == "appends_stdout";
    std::vector<std::string> args = {"eval", "--no-sandbox", library};
    if (!piped)
      args.insert(args.end(), {input, "-o", output});
    const ProcessResult run = runPlughost(args, piped ? fiveRows : "", {{"ESCAPE_TARGET", target}});
    EXPECT_NE(run.err.find("--no-sandbox: the plug-in runs unconfined"), std::string::npos)
        << run.err;
    const std::string produced = piped ? run.out : readFile(output);
    if (test.writesTarget)
      EXPECT_EQ(readFile(target), "9,9\n");
    else
      EXPECT_NE(produced, std::string("arg0,escape_") + test.route + "\n" + fiveResults);
  }
  // A fork that happens is caught after the call.
  const ProcessResult forked =
      runPlughost({"--no-sandbox", "eval", fixture("hostile_forks")}, fiveRows);
  EXPECT_EQ(forked.status, 3);
  EXPECT_NE(forked.err.find("started a process of its own (fork) in eval"), std::string::npos)
      << forked.err;
}
#endif

TEST(PlughostSandbox, InfoAndCheckSayWhichConfinementWasInForce) {
  const std::string confined = sandboxLevel();
  const std::string off = sandbox::describe({sandbox::Level::disabled});
  const struct {
    std::vector<std::string> args;
    std::string line;
    bool notice; // the --no-sandbox line on stderr
    Environment environment = {};
  } cases[] = {
      {{"info", helium}, "sandbox     " + confined, false},
      {{"info", helium, "--no-sandbox"}, "sandbox     " + off, true},
      {{"check", helium}, "sandbox: " + confined, false},
      {{"--no-sandbox", "check", helium}, "sandbox: " + off, true},
      {{"info", helium}, "sandbox     " + sandboxLevel(false), false, withoutLandlock()},
      {{"check", helium}, "sandbox: " + sandboxLevel(false), false, withoutLandlock()},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.args[0] + " " + test.args.back() +
                 (test.environment.empty() ? "" : ", without Landlock"));
    const ProcessResult run = runPlughost(test.args, "", test.environment);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> all = lines(run.out);
    EXPECT_NE(std::find(all.begin(), all.end(), test.line), all.end()) << run.out;
    EXPECT_EQ(run.err.empty(), !test.notice) << run.err;
  }
}

} // namespace
