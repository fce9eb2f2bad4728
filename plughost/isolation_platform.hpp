// What the isolation of a plug-in needs from the platform, beside starting
// processes (child_process.hpp): how this program starts itself again, how
// a child settles in, and what its end means.
#pragma once

#include "child_process.hpp"
#include "isolation.hpp"

#include <string>
#include <vector>

namespace plughost::isolation::platform {

// This program again: what to start, as which argv[0], and the words before
// the child's own (an emulator's program path).
struct SelfCommand {
  std::filesystem::path program;
  std::string argv0;
  std::vector<std::string> leading;
};
SelfCommand selfCommand(const std::string &argv0);

// The words that tell a child where it finds `passed` (in this order), and
// the handle one such word names, in the child.
std::vector<std::string> handleWords(const std::vector<process::Handle> &passed);
process::Handle handleFromWord(const char *word);

// In a child, before anything is loaded: no dialog boxes or debuggers on a
// crash, an end when the parent is gone, broken pipes as errors.
void settleChild();
// In a child, after a call into a plug-in: true when the plug-in started a
// process of its own (fork); in that process itself, it never returns.
bool forkedSinceStart();

// Fills `outcome.end`, `status` and `cause` for a child that ended with
// `exit`; `saidDone`: its last word came, with that status.
void classify(const process::Exit &exit, const std::optional<int> &saidDone, bool started,
              Outcome &outcome);

} // namespace plughost::isolation::platform
