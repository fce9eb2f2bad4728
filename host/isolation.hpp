// Running a plug-in where it cannot take plughost down.  plughost starts
// itself again as a child process (posix_spawn of /proc/self/exe on Linux,
// CreateProcessW of its own module on Windows) with a hidden first argument
// and the original command line.  The child loads the library and does the
// work with the parent's standard streams, so no data passes through the
// parent.  It tells the parent over an inherited pipe what it is doing
// (which library, which call) and, at the end, that it finished; on a shared
// page it marks when its current call into the plug-in started, so that the
// parent can stop a call that outlasts the time limit without a message per
// call.  The parent thus tells a crash (a signal or an exception code), a
// hang and a library that ended the process (the child ended without saying
// that it finished) from a normal end.
#pragma once

#include "plugin.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace plughost::isolation {

// The exit status of a command whose plug-in crashed, hung or ended the
// process (check reports these per rule and exits 1 instead).
inline constexpr int pluginFaultStatus = 3;

// The environment variable that sets the time limit, in seconds, for each
// call into a plug-in (loading it, each init or eval call, each check rule).
inline constexpr const char *timeLimitVariable = "PLUGHOST_TIME_LIMIT";
inline constexpr double defaultTimeLimitSeconds = 60.0;
// On Linux, the emulator command (words separated by spaces) through which
// the child runs when plughost itself runs under a user-mode emulator that
// does not follow exec, such as qemu-aarch64 without binfmt_misc.
inline constexpr const char *emulatorVariable = "PLUGHOST_EMULATOR";

// Called first thing in main.  Keeps the command line for the children;
// when this process is a child, takes the hidden arguments off `argc` /
// `argv` and connects to the parent.
void start(int &argc, char **&argv);

// True in a child started by run().
bool inChild();
// The task the parent gave this child ("run" for a whole command).
const std::string &task();
// The child's answer to its task, for the parent (one line of text).
void answer(const std::string &text);
// The child's last word: its command ended with `status`.
void finish(int status);

// Marks the time this process spends inside `library` doing `what`
// ("loading", or the name of the export called).  The parent stops a call
// that outlasts the time limit; a crash in it is named with both.  Free
// outside a child; cheap inside (a clock read and two stores).
class Watch {
public:
  Watch(const std::filesystem::path &library, const char *what);
  ~Watch();
  Watch(const Watch &) = delete;
  Watch &operator=(const Watch &) = delete;

private:
  bool outermost_ = false;
};

// Loads a library under a Watch: "loading" covers its constructors.
Plugin load(const std::filesystem::path &library,
            Plugin::Exports exports = Plugin::Exports::required);

// How a child ended.
struct Outcome {
  enum class End {
    finished,     // it said so: `status` is its exit status
    crashed,      // a signal (Linux) or an exception code (Windows): `cause`
    hung,         // a call outlasted the time limit and the child was stopped
    endedProcess, // ended without saying it finished: `status` is its exit status
    notStarted,   // `cause` says why
  };
  End end = End::notStarted;
  int status = 0;
  std::string cause;
  std::string library; // what the child was doing when it ended
  std::string what;
  std::optional<std::string> answer;
  double timeLimit = 0.0;
  long processId = 0; // the child's

  bool faulted() const { return end != End::finished; }
  // "crashed in eval: SIGSEGV (Segmentation fault)", "ended the process
  // during loading (exit status 0)", "did not return from eval within 2 s".
  std::string describe() const;
  // The one-line message for a failed command, naming the library.
  std::string message() const;
};

// Runs this program's command line again in a child with `task`, waits for
// it, and says how it ended.
Outcome run(const std::string &task);

// Runs the whole command in a child and returns its exit status, or prints
// the one-line message and returns pluginFaultStatus when it faulted, after
// `afterFault` has cleaned up what the child left (2 when no child started).
int supervise(const std::function<void(const Outcome &)> &afterFault = {});

// The time limit in force (PLUGHOST_TIME_LIMIT, or the default).  Throws
// std::invalid_argument when the variable holds no positive number.
double timeLimitSeconds();

// What a signal (Linux) or an exception code (Windows) means, in words.
std::string describeSignal(int signal);
std::string describeExceptionCode(unsigned long code);

} // namespace plughost::isolation
