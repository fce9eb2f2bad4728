// Starting and watching a child process, the one way the tool (a plug-in's
// child) and the tests (plughost itself) do it: posix_spawn on Linux,
// CreateProcessW on Windows with the arguments quoted so that the child's
// argv is exactly the list given.  Pipes and handles are created
// non-inheritable; a child receives only the ones it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plughost::process {

#if defined(_WIN32)
using Handle = void *; // a HANDLE
inline Handle const noHandle = nullptr;
#else
using Handle = int; // a file descriptor
inline constexpr Handle noHandle = -1;
#endif

void closeHandle(Handle &handle);

struct Pipe {
  Handle read = noHandle;
  Handle write = noHandle;
};
// Both ends private to this process.  nullopt, with `error` set, on failure.
std::optional<Pipe> makePipe(std::string &error);

// Asks that the pipe of `handle` (either end) hold `bytes` at once (Linux,
// up to what the system allows users); elsewhere, or when refused, the pipe
// keeps the size it has.  Fewer writers and readers wait on a pipe that
// holds several blocks of eval.
void widenPipe(Handle handle, std::size_t bytes);
// Writes all of `bytes`; false when the other end is gone or on an error.
bool writeAll(Handle handle, std::string_view bytes);
// Makes writes to `handle` return at once when the pipe is full (Linux);
// false where the platform cannot.  writeAll then waits for room itself.
bool makeNonBlocking(Handle handle);
// Writes what the pipe of a non-blocking `handle` takes of `bytes` now: the
// count (0 where the platform has no such writes), -1 when the other end
// is gone or on an error.
long writeNow(Handle handle, std::string_view bytes);
// Reads what is there, up to `size` bytes, waiting for at least one: the
// count, 0 at the end of the stream, -1 on an error.
long readSome(Handle handle, void *buffer, std::size_t size);
// Reads exactly `size` bytes; false at an early end.
bool readExactly(Handle handle, void *buffer, std::size_t size);
// The index of one of `handles` on which a read would not wait (data or
// the end of the stream), after at most `milliseconds`; -1 if none.
int waitReadable(const std::vector<Handle> &handles, int milliseconds);

struct StartInfo {
  std::filesystem::path program; // run as given, not searched for
  std::string argv0;             // empty: the program as given
  std::vector<std::string> arguments;
  // The child's standard streams; noHandle: this process's own.
  Handle input = noHandle;
  Handle output = noHandle;
  Handle error = noHandle;
  // Further handles the child gets: on Linux at descriptors 3, 4, ... in
  // this order; on Windows inherited with their own values, which the
  // caller passes on the command line.
  std::vector<Handle> passed;
  std::filesystem::path workingDirectory; // empty: this process's
  // Linux: a process group of its own, so that stop() ends whatever it
  // started as well.  Windows: no console, and a job of its own that
  // stop() ends, and that ends it when this process ends.
  bool ownGroup = false;
  // Windows, with ownGroup: the job allows it no second process and tells
  // of any it starts (watchJob), and its token has no privileges and low
  // integrity.  Nothing elsewhere (the child confines itself).
  bool confined = false;
};

struct Child {
  long id = 0;
#if defined(_WIN32)
  void *process = nullptr;
  void *job = nullptr;       // its own, with ownGroup
  void *jobEvents = nullptr; // the job's completion port, with `confined`
  bool limited = false;      // the job holds it to one process
  bool othersStarted = false;
#endif
};

// What the job of a child started with ownGroup saw so far: whether it
// holds the child to one process, and whether a second process started in
// it or was refused.  Nothing where there are no jobs.
struct JobView {
  bool limited = false;
  bool othersStarted = false;
};
JobView watchJob(Child &child);

// nullopt, with `error` set, when it cannot be started.
std::optional<Child> start(const StartInfo &info, std::string &error);

struct Exit {
  bool signalled = false; // Linux: ended by `code`, a signal number
  // The exit status; on Windows the exception code of a crash.
  std::int64_t code = 0;
};

// Waits at most `milliseconds` (negative: for ever) for the child to end.
std::optional<Exit> wait(Child &child, int milliseconds = -1);
// Ends the child at once (and, with ownGroup, its group) without waiting.
void stop(const Child &child);
// Releases what start() kept (the Windows process handle).
void forget(Child &child);

// One argument in the form that the C runtime's command-line parser (and
// CommandLineToArgvW) reads back unchanged: quoted when it is empty or holds
// a space, tab or quote; backslashes doubled only before a quote.
std::wstring quoteWindowsArgument(const std::wstring &argument);

} // namespace plughost::process
