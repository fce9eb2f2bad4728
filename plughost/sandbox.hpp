// The confinement of a child that runs a plug-in.  The library of this
// interface does no input or output at all, so its child may do none: it
// writes, creates, removes or renames no file, opens no connection, starts
// no process and cannot signal, trace or read plughost itself.  On Linux
// the child confines itself before it loads anything (Landlock, as far as
// the kernel offers it, and a seccomp filter that denies the calls that
// start processes or write files and records each denial, which the child
// reports to its parent); the parent only makes itself undumpable, so that
// its /proc entries stay closed to the user's other processes.  On Windows
// the parent confines the child as it starts it (child_process_windows.cpp):
// a job of the child's own that allows no second process and ends with
// plughost, and a token without privileges at low integrity; the child
// reports the token it got.
#pragma once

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
  createProcess = 1U << 8,  // Windows: a second process in the child's job
};
inline constexpr std::uint32_t startsProcess = fork | vfork | clone | execve | createProcess;
inline constexpr std::uint32_t writesFiles = openForWriting | changesFiles;
inline constexpr std::uint32_t usesNetwork = connect | bind;

// What a child reached.
struct Level {
  enum State : std::uint32_t { unknown = 0, confined, disabled };
  std::uint32_t state = unknown;
  std::uint32_t landlockAbi = 0; // 0: no Landlock
  bool seccomp = false;          // the filter is in force
  bool recording = false;        // ... and records what it denied
  bool filesystem = false;       // Landlock: no writes anywhere
  bool network = false;          // Landlock: no TCP bind or connect
  bool scoped = false;           // Landlock: signals and abstract sockets scoped
  bool userNamespace = false;    // where Landlock is missing: a user namespace of its own ...
  bool networkNamespace = false; // ... with a network of its own, empty ...
  bool readOnlyMounts = false;   // ... and every mount read-only
  bool job = false;              // Windows: a job of its own, one process, ended with plughost
  bool lowIntegrity = false;     // Windows: its token is of low integrity ...
  bool noPrivileges = false;     // ... and holds no privilege
};

// Whether the calls of `kinds` (Denied bits) were watched at `level`, so
// that none recorded means none made.
bool watched(const Level &level, std::uint32_t kinds);

// A level and the denied calls as words for a message, and back (false:
// not such words).
std::vector<std::string> encode(const Level &level, std::uint32_t denied);
bool decode(const std::vector<std::string> &words, Level &level, std::uint32_t &denied);

// "landlock ABI 7 (no writes, no network, signals scoped), seccomp (...)",
// "none (...)", "off (--no-sandbox ...)".
std::string describe(const Level &level);

// The denied calls, named, that are among `kinds`.
std::vector<std::string> deniedNames(std::uint32_t denied, std::uint32_t kinds);

// In the parent, once, unless --no-sandbox: no /proc/<pid>/fd of plughost
// for other processes of the user.  From then on childrenConfined() is true.
void protectParent();
// Whether the children this process starts are to be confined (Windows:
// by the parent, as they start).
bool childrenConfined();

// In a child before it loads the plug-in: confines it as far as the system
// allows.  `enabled` false (--no-sandbox) only marks it so.
void confineChild(bool enabled);
// What confineChild reached in this process, and the calls denied so far.
Level reached();
std::uint32_t deniedSoFar();

// In a child at its end: ends every process it still has (it is their
// subreaper, so a daemon a plug-in started is among them).
void endDescendants();

} // namespace plughost::sandbox
