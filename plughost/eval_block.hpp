// One block of plughost eval between the parent, which reads and writes
// every number, and the child, which only calls the plug-in: the request
// (the input columns), the child's call with guards around every array, and
// the reply (result, message, outputs and what the child saw the call do),
// which the parent checks against the interface contract before it writes a
// row.  All binary: doubles travel as their bits.
#pragma once

#include "fp_control.hpp"
#include "plugin_library.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plughost {

// The parent's request: `points` points of each column.
std::string encodeBlockRequest(std::span<const std::vector<double>> columns, std::size_t points);

struct BlockReply {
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

std::string encodeBlockReply(const BlockReply &reply);
std::optional<BlockReply> decodeBlockReply(std::string_view bytes, std::size_t points);

// The child's side: evaluates `request` (from encodeBlockRequest) with
// `plugin`, the control state set to `control` first.  nullopt when the
// request is malformed.
std::optional<BlockReply> evaluateBlockRequest(const Plugin &plugin, const std::string &identifier,
                                               int argCount, std::string_view request,
                                               const FpControl &control);

// How a call broke the contract, and the outputs (by index) it concerns.
struct Breach {
  std::string what;
  std::size_t first = 0, last = 0;
};

// The parent's check of a reply for `points` points against the contract:
// what the plug-in did wrong, or nullopt.  `firstUnwritten` is set to the
// first output the plug-in did not write (`points` if none): for a result
// of 0, the failing point or the one after it.
std::optional<Breach> contractBreach(const BlockReply &reply, std::size_t points,
                                     std::size_t &firstUnwritten);

} // namespace plughost
