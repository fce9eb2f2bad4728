// What the contract's rules observe of the process around a plug-in call:
// the floating-point control state, the process-wide state a library must
// leave alone (threads, child processes, working directory, umask, signal
// dispositions), the library's own image (where its static strings live),
// and arrays that end at an inaccessible page.
#pragma once

#include "fp_control.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace contract {

// The floating-point state: the one module of it (fp_control.hpp).
using plughost::clearFpFlags;
using plughost::currentFpState;
using plughost::describeFpChange;
using plughost::describeFpFlags;
using plughost::FpControl;
using plughost::FpState;
using plughost::setFpState;

// The state a library must not change, process-wide.
struct ProcessState {
  int threads = 0;       // live threads of this process
  int children = 0;      // live (or unreaped) child processes
  std::string directory; // the working directory
  int umask = -1;        // -1 where there is none
  std::string signals;   // dispositions, one entry per signal that is not the default
  std::string streams;   // what standard input, output and error are (file identities)
  // The rest of what a host shares with a library (Linux): each a list of
  // "name value" entries, so that a difference names the entries.
  std::vector<std::string> signalMask;  // the calling thread's blocked signals
  std::vector<std::string> timers;      // alarms and interval timers that run
  std::vector<std::string> limits;      // every resource limit
  std::vector<std::string> locale;      // every category's locale
  std::vector<std::string> environment; // NAME=VALUE
  std::vector<std::string> descriptors; // every open descriptor: "fd what"
  // Windows: the standard handles, the DLL directory, the error mode, the
  // priority class, modules loaded from the working directory.
  std::vector<std::string> settings;
  long processId = 0;

  // What differs from `earlier`, or empty: each difference its own part.
  std::string differences(const ProcessState &earlier) const;
  // The same state with no threads or child processes to tell apart, or
  // with nothing else: for the rules on each.
  ProcessState threadsAndProcessesOnly() const;
  ProcessState withoutThreadsAndProcesses() const;
};
ProcessState readProcessState();
// The id of this process (a forked copy of it has another).
long currentProcessId();
// Ends a copy of this process that a library forked, before it runs any
// more of the rule in the copy.
[[noreturn]] void endForkedCopy();
// Whether this process has a child process (running or ended); cheap.
bool hasChildProcesses();
// Stops and reaps every child process; gives how many there were.
int endChildProcesses();

// The loaded image of the library that holds `anchor` (one of its exports).
class LibraryImage {
public:
  explicit LibraryImage(const void *anchor);
  bool known() const { return known_; }
  // Whether `text` is inside the image, and whether all of it (up to its NUL)
  // is in memory that cannot be written.
  bool contains(const void *address) const;
  bool inReadOnlyPart(const void *address) const;
  // The string at `text` when the whole of it lies inside the image, so that
  // reading it cannot fault (at most `longest` bytes).
  std::optional<std::string> textAt(const char *text, std::size_t longest = 4096) const;
  // The length of the string at `text` when its NUL lies inside the image,
  // however long it is.
  std::optional<std::size_t> lengthInside(const char *text) const;

private:
  struct Segment {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    bool writable = false;
  };
  const Segment *segmentOf(std::uintptr_t address) const;
  bool known_ = false;
  Segment segments_[16];
  std::size_t segmentCount_ = 0;
};

// `count` doubles that end (or start) exactly at an inaccessible page, so
// that an access one element outside faults.
class GuardedArray {
public:
  enum class Flush { end, start };
  GuardedArray(std::size_t count, Flush flush);
  ~GuardedArray();
  GuardedArray(const GuardedArray &) = delete;
  GuardedArray &operator=(const GuardedArray &) = delete;
  double *data() const { return data_; }
  std::span<double> values() const { return {data_, count_}; }
  bool ok() const { return data_ != nullptr; }
  // Where something was written outside the array: every byte around it,
  // the guard pages too, holds a canary, so that a write is seen even when
  // the library caught the fault it raised (and opened the page).  Empty
  // when none was; "3 bytes after the end" otherwise.  Makes the guard
  // pages inaccessible again.
  std::string writtenOutside() const;

private:
  void *base_ = nullptr;
  std::size_t bytes_ = 0;
  double *data_ = nullptr;
  std::size_t count_ = 0;
};

} // namespace contract
