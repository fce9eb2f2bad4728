// One call of eval as the child saw it, and the parent's judgement of it
// against the interface contract: the one judge of a block, which eval
// applies to every block and check's rules can apply to theirs.  The child
// only observes; every verdict is made here, in the parent.
#pragma once

#include "fp_control.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace contract {

using plughost::FpControl;

// What the child saw of one call for `points` points.
struct BlockObservation {
  int result = 0;
  bool messageNull = true; // getLastError gave null (asked only after a result other than 1)
  std::string message;     // else its text, up to a bound
  bool messageCut = false; // ... which was cut there
  std::int64_t changedArgument = -1; // the first input array the call changed, and where
  std::int64_t changedPoint = -1;
  bool wroteOutsideOutputs = false; // a guard value before or after the outputs changed
  bool wroteOutsideInputs = false;  // ... before or after an input array
  FpControl before, after;          // the control state set for the call, and after it
  std::vector<double> outputs;
};

// How a call broke the contract, and the outputs (by index) it concerns.
struct Breach {
  std::string what;
  std::size_t first = 0, last = 0;
  // Each kind a bit, so that a judge can be asked for some only.
  enum Kind : unsigned {
    resultCode = 1U << 0,
    fpControl = 1U << 1,
    outsideOutputs = 1U << 2,
    outsideInputs = 1U << 3,
    changedInput = 1U << 4,
    unwrittenOnSuccess = 1U << 5,
    nullMessage = 1U << 6,
    writtenAfterFailure = 1U << 7,
    every = ~0U,
  };
  Kind kind = resultCode;
};

// The parent's check of a reply for `points` points against the contract:
// what the plug-in did wrong, or nullopt.  `firstUnwritten` is set to the
// first output the plug-in did not write (`points` if none): for a result
// of 0, the failing point or the one after it.
// `kinds`: the breaches looked for (a rule of check asks for its own only).
std::optional<Breach> judgeBlock(const BlockObservation &reply, std::size_t points,
                                 std::size_t &firstUnwritten, unsigned kinds = Breach::every);

} // namespace contract
