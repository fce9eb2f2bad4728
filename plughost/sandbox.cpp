// The confinement in words, on every platform.
#include "sandbox.hpp"

#include <charconv>
#include <initializer_list>
#include <iterator>
#include <utility>

namespace plughost::sandbox {

namespace {
// One bit for each bool of Level, used by encode and decode to pack them into a single number. A
// new bool needs a bit here and a line in both functions, or it is lost on the way to the parent.
enum Part : std::uint32_t {
  seccompPart = 1U << 0,
  filesystemPart = 1U << 1,
  networkPart = 1U << 2,
  scopedPart = 1U << 3,
  recordingPart = 1U << 4,
  jobPart = 1U << 5,
  lowIntegrityPart = 1U << 6,
  noPrivilegesPart = 1U << 7,
  userNamespacePart = 1U << 8,
  networkNamespacePart = 1U << 9,
  readOnlyMountsPart = 1U << 10,
};
} // namespace

// Gives four decimal words in a fixed order: state, Landlock ABI, parts, denied calls. A confined
// child at ABI 7 with seccomp, all three Landlock parts and recording has parts 1 + 2 + 4 + 8 + 16
// = 31, so with nothing denied the words are "1", "7", "31", "0".
std::vector<std::string> encode(const Level &level, std::uint32_t denied) {
  const std::uint32_t parts =
      (level.seccomp ? seccompPart : 0U) | (level.filesystem ? filesystemPart : 0U) |
      (level.network ? networkPart : 0U) | (level.scoped ? scopedPart : 0U) |
      (level.recording ? recordingPart : 0U) | (level.job ? jobPart : 0U) |
      (level.lowIntegrity ? lowIntegrityPart : 0U) | (level.noPrivileges ? noPrivilegesPart : 0U) |
      (level.userNamespace ? userNamespacePart : 0U) |
      (level.networkNamespace ? networkNamespacePart : 0U) |
      (level.readOnlyMounts ? readOnlyMountsPart : 0U);
  return {std::to_string(level.state), std::to_string(level.landlockAbi), std::to_string(parts),
          std::to_string(denied)};
}

// Parses into local numbers first and writes the results only once all four words have passed, so
// on false `level` and `denied` keep their old values.
bool decode(const std::vector<std::string> &words, Level &level, std::uint32_t &denied) {
  std::uint32_t numbers[4] = {};
  if (words.size() != std::size(numbers))
    return false;
  for (std::size_t k = 0; k < words.size(); ++k) {
    const char *end = words[k].data() + words[k].size();
    // An empty word needs its own test, because from_chars would stop at once with ptr equal to
    // end. "12x" is refused since parsing stops at the x, and "-1" since an unsigned number takes
    // no sign.
    if (words[k].empty() || std::from_chars(words[k].data(), end, numbers[k]).ptr != end)
      return false;
  }
  // The state is stored without a range check; describe reads a value it does not know as unknown.
  level.state = numbers[0];
  level.landlockAbi = numbers[1];
  level.seccomp = (numbers[2] & seccompPart) != 0;
  level.filesystem = (numbers[2] & filesystemPart) != 0;
  level.network = (numbers[2] & networkPart) != 0;
  level.scoped = (numbers[2] & scopedPart) != 0;
  level.recording = (numbers[2] & recordingPart) != 0;
  level.job = (numbers[2] & jobPart) != 0;
  level.lowIntegrity = (numbers[2] & lowIntegrityPart) != 0;
  level.noPrivileges = (numbers[2] & noPrivilegesPart) != 0;
  level.userNamespace = (numbers[2] & userNamespacePart) != 0;
  level.networkNamespace = (numbers[2] & networkNamespacePart) != 0;
  level.readOnlyMounts = (numbers[2] & readOnlyMountsPart) != 0;
  denied = numbers[3];
  return true;
}

namespace {
// The words of the parts held, joined by commas.
std::string held(std::initializer_list<std::pair<bool, const char *>> parts) {
  // An empty `text` marks the first part held, which gets no comma: true, false, true for the
  // Landlock parts gives "no writes, signals scoped". With none held the result is empty.
  std::string text;
  for (const auto &[holds, words] : parts) {
    if (holds)
      text += std::string(text.empty() ? "" : ", ") + words;
  }
  return text;
}

// `text`, then `more` after a comma when both have words.
std::string joined(const std::string &text, const std::string &more) {
  // With one side empty, the sum is simply the other side, so no stray comma appears.
  return text.empty() || more.empty() ? text + more : text + ", " + more;
}
} // namespace

// The state is settled first, as the flags describe a confinement only when the child is confined.
// The words then gather in `text` from Landlock, user namespace and seccomp in turn.
std::string describe(const Level &level) {
  if (level.state == Level::disabled)
    return "off (--no-sandbox: the plug-in may write files, start processes and reach plughost)";
  if (level.state != Level::confined)
    return "unknown (the child did not say)";
  std::string text;
  // The brackets name what was reached, not what the ABI number might promise: ABI 3 has neither
  // network nor scopes and reads "landlock ABI 3 (no writes)".
  if (level.landlockAbi > 0)
    text = "landlock ABI " + std::to_string(level.landlockAbi) + " (" +
           held({{level.filesystem, "no writes"},
                 {level.network, "no network"},
                 {level.scoped, "signals scoped"}}) +
           ")";
  if (level.userNamespace) {
    // The brackets are left out when the namespace brought neither part.
    const std::string parts =
        held({{level.networkNamespace, "no network"}, {level.readOnlyMounts, "read-only mounts"}});
    text = joined(text, "user namespace" + (parts.empty() ? "" : " (" + parts + ")"));
  }
  // The added words mirror installFilter on Linux, which itself refuses outside signals and ptrace
  // only when Landlock has not scoped them.
  if (level.seccomp)
    text = joined(text, std::string("seccomp (no processes, no writes, no connect") +
                            (level.scoped ? "" : ", no signals out, no ptrace") + ")");
#if defined(_WIN32)
  // Assigns instead of joining, so on Windows the words gathered above are replaced.
  text = held({{level.job, "job (one process, ended with plughost)"},
               {level.lowIntegrity, "low integrity (no writes to the user's files)"},
               {level.noPrivileges, "no privileges"}});
  // A job without either token property means that the child kept the ordinary token, which is
  // said outright.
  if (level.job && !level.lowIntegrity && !level.noPrivileges)
    text += ", the user's token (the system did not take the restricted one)";
  return text.empty() ? "none (the child runs with the user's rights)" : text;
#else
  return text.empty() ? "none (kernel without Landlock, user namespaces or seccomp)" : text;
#endif
}

// With a job alone, asking about startsProcess gives true, but startsProcess | connect leaves the
// connect bit over and gives false.
bool watched(const Level &level, std::uint32_t kinds) {
  // The job sees every process start in it, and nothing else.
  return level.recording || (level.job && (kinds & ~startsProcess) == 0);
}

// Names come in the order of the table, not the order of the calls. With fork and connect denied
// (4 + 64 = 68) and `kinds` startsProcess, only "fork" is returned; no match gives an empty
// vector.
std::vector<std::string> deniedNames(std::uint32_t denied, std::uint32_t kinds) {
  // A Denied bit without a row here would be dropped from the names without a sign.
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
      {createProcess, "CreateProcess (a second process in the child's job)"},
  };
  std::vector<std::string> found;
  for (const auto &entry : names) {
    if ((denied & kinds & entry.bit) != 0)
      found.emplace_back(entry.name);
  }
  return found;
}

} // namespace plughost::sandbox
