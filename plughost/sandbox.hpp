// The confinement of a child that runs a plug-in.  The library of this
// interface does no input or output at all, so its child may do none: it
// writes, creates, removes or renames no file, opens no connection, starts
// no process and cannot signal, trace or read plughost itself.  On Linux
// the child confines itself before it loads anything (Landlock, as far as
// the kernel offers it, and a seccomp filter that denies the calls that
// start processes or write files and records each denial on the page it
// shares with its parent); the parent only makes itself undumpable, so
// that its /proc entries stay closed to the user's other processes.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace plughost::sandbox {

// The calls the filter denies and records, one bit each.
enum Denied : std::uint32_t {
  openForWriting = 1U << 0, // open, openat, creat with a writing flag
  changesFiles = 1U << 1,   // unlink, rename, mkdir, link, truncate and the like
  fork = 1U << 2,           // fork, or clone as fork makes it
  vfork = 1U << 3,          // vfork, or clone as posix_spawn and system make it
  clone = 1U << 4,          // clone without CLONE_THREAD
  execve = 1U << 5,         // execve, execveat
  connect = 1U << 6,        // connect
  bind = 1U << 7,           // bind
};
inline constexpr std::uint32_t startsProcess = fork | vfork | clone | execve;
inline constexpr std::uint32_t writesFiles = openForWriting | changesFiles;
inline constexpr std::uint32_t usesNetwork = connect | bind;

// What a child reached, as it tells its parent on their shared page.
struct Level {
  enum State : std::uint32_t { unknown = 0, confined, disabled };
  std::uint32_t state = unknown;
  std::uint32_t landlockAbi = 0; // 0: no Landlock
  bool seccomp = false;          // the filter is in force
  bool recording = false;        // ... and records what it denied
  bool filesystem = false;       // Landlock: no writes anywhere
  bool network = false;          // Landlock: no TCP bind or connect
  bool scoped = false;           // Landlock: signals and abstract sockets scoped
};

// The child's side of the shared page.
struct Record {
  std::atomic<std::uint32_t> state{0};
  std::atomic<std::uint32_t> landlockAbi{0};
  std::atomic<std::uint32_t> parts{0};
  std::atomic<std::uint32_t> denied{0};
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

// Read from a record after the child ended.
Level levelOf(const Record &record);

// "landlock ABI 7 (no writes, no network, signals scoped), seccomp filter",
// "none (...)", "off (--no-sandbox)".
std::string describe(const Level &level);

// The denied calls, named, that are among `kinds`.
std::vector<std::string> deniedNames(std::uint32_t denied, std::uint32_t kinds);

// In the parent, once, unless --no-sandbox: no /proc/<pid>/fd of plughost
// for other processes of the user.
void protectParent();

// In a child before it loads the plug-in: confines it as far as the system
// allows and writes what it reached into `record` (none: not written).
// `enabled` false (--no-sandbox) only marks the record.
void confineChild(bool enabled, Record *record);

// In a child at its end: ends every process it still has (it is their
// subreaper, so a daemon a plug-in started is among them).
void endDescendants();

} // namespace plughost::sandbox
