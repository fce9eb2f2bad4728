// The confinement in words, on every platform.
#include "sandbox.hpp"

namespace plughost::sandbox {

namespace {
enum Part : std::uint32_t {
  seccompPart = 1U << 0,
  filesystemPart = 1U << 1,
  networkPart = 1U << 2,
  scopedPart = 1U << 3,
  recordingPart = 1U << 4,
};
} // namespace

Level levelOf(const Record &record) {
  Level level;
  level.state = record.state.load(std::memory_order_acquire);
  level.landlockAbi = record.landlockAbi.load(std::memory_order_relaxed);
  const std::uint32_t parts = record.parts.load(std::memory_order_relaxed);
  level.seccomp = (parts & seccompPart) != 0;
  level.filesystem = (parts & filesystemPart) != 0;
  level.network = (parts & networkPart) != 0;
  level.scoped = (parts & scopedPart) != 0;
  level.recording = (parts & recordingPart) != 0;
  return level;
}

void storeLevel(const Level &level, Record &record) {
  const std::uint32_t parts =
      (level.seccomp ? seccompPart : 0U) | (level.filesystem ? filesystemPart : 0U) |
      (level.network ? networkPart : 0U) | (level.scoped ? scopedPart : 0U) |
      (level.recording ? recordingPart : 0U);
  record.landlockAbi.store(level.landlockAbi, std::memory_order_relaxed);
  record.parts.store(parts, std::memory_order_relaxed);
  record.state.store(level.state, std::memory_order_release);
}

std::string describe(const Level &level) {
  if (level.state == Level::disabled)
    return "off (--no-sandbox: the plug-in may write files, start processes and reach plughost)";
  if (level.state != Level::confined)
    return "unknown (the child did not say)";
  std::string text;
  if (level.landlockAbi > 0) {
    std::string parts;
    for (const auto &[held, words] :
         {std::pair{level.filesystem, "no writes"}, std::pair{level.network, "no network"},
          std::pair{level.scoped, "signals scoped"}}) {
      if (held)
        parts += std::string(parts.empty() ? "" : ", ") + words;
    }
    text = "landlock ABI " + std::to_string(level.landlockAbi) + " (" + parts + ")";
  }
  if (level.seccomp)
    text += std::string(text.empty() ? "" : ", ") + "seccomp (no processes, no writes, no connect" +
            (level.scoped ? "" : ", no signals out, no ptrace") + ")";
#if defined(_WIN32)
  return text.empty() ? "none (the child runs with the user's rights)" : text;
#else
  return text.empty() ? "none (kernel without Landlock or seccomp)" : text;
#endif
}

std::vector<std::string> deniedNames(std::uint32_t denied, std::uint32_t kinds) {
  static const struct {
    Denied bit;
    const char *name;
  } names[] = {
      {openForWriting, "open for writing"},
      {changesFiles, "unlink, rename, mkdir or truncate"},
      {fork, "fork"},
      {vfork, "vfork or posix_spawn (as system starts a program)"},
      {clone, "clone without CLONE_THREAD"},
      {execve, "execve"},
      {connect, "connect"},
      {bind, "bind"},
  };
  std::vector<std::string> found;
  for (const auto &entry : names) {
    if ((denied & kinds & entry.bit) != 0)
      found.emplace_back(entry.name);
  }
  return found;
}

} // namespace plughost::sandbox
