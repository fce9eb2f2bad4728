// Running a plug-in where it cannot take plughost down, nor touch the
// user's data.  plughost starts itself again as a child process
// (posix_spawn of /proc/self/exe on Linux, CreateProcessW of its own module
// on Windows) with a hidden first argument and the original command line.
// The child loads the library and calls it; the parent talks with it over
// two pipes in typed binary messages (the task and its requests one way,
// the child's phases, answers and last word the other, each after the
// parent's token).  The child tells each call into the plug-in, and the
// parent stops one that outlasts the time limit on its own clock.  The child's standard output and
// error are pipes of the parent, so whatever a plug-in prints is caught and reported.  The parent
// thus tells a crash (a signal or an exception code), a hang and a library
// that ended the process (the child ended without its last word, or with a
// word the parent did not ask for) from a normal end.
#pragma once

#include "plugin_library.hpp"
#include "sandbox.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plughost::isolation {

// The exit status of a command whose plug-in crashed, hung, ended the
// process or broke the interface (check reports these per rule and exits 1).
inline constexpr int pluginFaultStatus = 3;

// The environment variable that sets the time limit, in seconds, for each
// call into a plug-in (loading it, each init or eval call, each check rule).
inline constexpr const char *timeLimitVariable = "PLUGHOST_TIME_LIMIT";
inline constexpr double defaultTimeLimitSeconds = 60.0;
// On Linux, the emulator command (words separated by spaces) through which
// the child runs when plughost itself runs under a user-mode emulator that
// does not follow exec, such as qemu-aarch64 without binfmt_misc.
inline constexpr const char *emulatorVariable = "PLUGHOST_EMULATOR";

// A task, a request or an answer: a list of texts (any bytes).
using Fields = std::vector<std::string>;

// One message of the protocol: its kind and its bytes.
struct Message {
  enum class Kind : std::uint8_t {
    started = 1, // child: it runs
    phase,       // child: {what, library} it is in now
    answer,      // child: the answer to its task or to a request
    done,        // child: its last word, {status}
    sandbox,     // child: how far it is confined and what its sandbox denied
    request,     // parent: a request within the task
    quit,        // parent: no more requests
  };
  Kind kind = Kind::answer;
  std::string body;
};

// Fields in and out of a message body.
std::string encodeFields(const Fields &fields);
std::optional<Fields> decodeFields(std::string_view body);

// Called first thing in main.  Keeps the command line for the children;
// when this process is a child, takes the hidden arguments off `argc` /
// `argv` and reads its task from the parent.
void start(int &argc, char **&argv);

// True in a child started by run() or a Session.
bool inChild();
// The task the parent gave this child ({"run"} for a whole command).
const Fields &task();
// The child's answer to its task or to the latest request.
void answer(const Fields &fields);
// The child's next request from its parent: nullopt when the parent has
// no more (it sent quit, or is gone).
std::optional<std::string> nextRequest();
// The child's answer to a request, as bytes.
void reply(std::string_view bytes);
// In a child: tells the parent how far it is confined and which calls its
// sandbox denied, when that changed since it last told.
void reportSandbox();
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
    broke,        // broke the interface or the protocol: `cause` says how
    notStarted,   // `cause` says why
  };
  End end = End::notStarted;
  int status = 0;
  std::string cause;
  std::string library; // what the child was doing when it ended
  std::string what;
  std::optional<Fields> answer;
  double timeLimit = 0.0;
  long processId = 0; // the child's
  // What the child wrote to its standard output and error, when they were
  // caught (the first bytes of each, and their whole sizes).
  std::string output, errors;
  std::uint64_t outputBytes = 0, errorBytes = 0;
  // Streams::forward: this process's standard output refused them (errno).
  int forwardError = 0;
  // How far the child was confined, and the calls its sandbox denied
  // (sandbox::Denied bits).
  sandbox::Level sandbox;
  std::uint32_t denied = 0;

  bool faulted() const { return end != End::finished; }
  // "crashed in eval: SIGSEGV (Segmentation fault)", "ended the process
  // during loading (exit status 0)", "did not return from eval within 2 s".
  std::string describe() const;
  // The one-line message for a failed command, naming the library.
  std::string message() const;
  // What the child printed, for a note ("wrote 12 bytes to standard output:
  // "hello\n""), or empty when it printed nothing.
  std::string printed() const;
};

struct RunOptions {
  enum class Streams {
    capture, // the child's standard output and error are kept in the outcome
    forward, // ... are passed on to this process's own
  };
  Streams streams = Streams::capture;
};

// The start of a request's bytes as Session::sendRequest takes them: the
// frame's head for a body of `bodySize` bytes, with room for the body,
// which the caller appends.  Spares the copy of the body that request()
// makes.
std::string requestHead(std::size_t bodySize);

// A child at work on a task, as the parent sees it.
class Session {
public:
  Session(const Fields &task, const RunOptions &options = {});
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  bool running() const;
  // Sends a request; false when the child is gone (the outcome says why).
  bool request(std::string_view bytes);
  // The same for a request begun with requestHead and its body appended.
  bool sendRequest(std::string framed);
  // The child's next answer, watching the time limit; nullopt when the
  // child ended or faulted instead (then end() says how).
  std::optional<std::string> nextAnswer();
  // Tells the child there is no more, waits for it to end and says how.
  Outcome end();

private:
  struct State;
  std::unique_ptr<State> state_;
};

// Runs this program's command line again in a child with `task`, waits for
// it, and says how it ended.
Outcome run(const Fields &task, const RunOptions &options = {});

// Runs the whole command in a child and returns its exit status, or prints
// the one-line message and returns pluginFaultStatus when it faulted, after
// `afterFault` has cleaned up what the child left (2 when no child started).
// `afterFinish` follows the output of a child that finished.
int supervise(const std::function<void(const Outcome &)> &afterFault = {},
              const std::function<void(const Outcome &)> &afterFinish = {});

// The time limit in force (PLUGHOST_TIME_LIMIT, or the default).  Throws
// std::invalid_argument when the variable holds no positive number.
double timeLimitSeconds();

// What a signal (Linux) or an exception code (Windows) means, in words.
std::string describeSignal(int signal);
std::string describeExceptionCode(unsigned long code);

} // namespace plughost::isolation
