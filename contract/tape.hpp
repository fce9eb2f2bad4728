// What a rule's calls were seen to do, as bytes: the process that loaded
// the library records each observation on a Tape, the parent reads them
// back and replays the rule on them.  Every reader refuses bytes that are
// not exactly what a writer gives (a garbled or forged record).
#pragma once

#include "contract.hpp"
#include "probes.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace contract {

// A message the library gave (getLastError, return_test_yaml) as the
// process that called it saw it: where it points and, where that is a
// string inside the library's image, its text.  Nothing outside the image
// is ever read.
struct MessageSeen {
  bool null = true;
  std::uint64_t address = 0;
  bool imageKnown = false; // the library's image was found
  bool inImage = false;
  bool readOnly = false;               // all of it, up to its NUL, in memory that cannot be written
  std::optional<std::string> text;     // the whole string, where it lies inside the image
  std::optional<std::uint64_t> length; // its length, where it is too long for `text`
  std::string start;                   // ... and its first bytes
};

// One array element a call changed: which watched array, where, to what.
struct Change {
  std::uint32_t array = 0;
  std::uint64_t index = 0;
  std::uint64_t bits = 0;
};

// One call into the library and everything it was seen to do.
struct CallSeen {
  int result = 0;
  MessageSeen message;                   // for getLastError and return_test_yaml
  FpControl controlBefore, controlAfter; // the control state around the call
  unsigned raised = 0;                   // the flags it raised
  std::int64_t spentNanoseconds = 0;
  int startedProcesses = 0; // child processes it started (and that were ended)
  std::vector<Change> changes;
};

// The process as loading found and left it.
struct LoadSeen {
  std::optional<ProcessState> before;
  std::optional<FpState> fpBefore, fpAfter;
  std::optional<FpState> newThreadBefore; // what a thread started before loading began with
};

// One round of concurrent calls: per thread, what it returned, the digest
// of its outputs, and its outputs (bits) where the digest is not that of
// its serial call.
struct RoundSeen {
  std::vector<int> results;
  std::vector<std::uint64_t> digests;
  std::vector<std::vector<std::uint64_t>> differing;
  std::int64_t spentNanoseconds = 0;
};

// A tape that ends or does not match the calls replayed on it.
class TapeFault : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

std::string encodeSeen(const CallSeen &seen);
std::string encodeSeen(const ProcessState &seen);
std::string encodeSeen(const LoadSeen &seen);
std::string encodeSeen(const std::string &seen);
std::string encodeSeen(bool seen);
std::string encodeSeen(const FpState &seen);
std::string encodeSeen(const RoundSeen &seen);
// Each throws TapeFault on bytes that are not what its writer gives.
void decodeSeen(std::string_view bytes, CallSeen &seen);
void decodeSeen(std::string_view bytes, ProcessState &seen);
void decodeSeen(std::string_view bytes, LoadSeen &seen);
void decodeSeen(std::string_view bytes, std::string &seen);
void decodeSeen(std::string_view bytes, bool &seen);
void decodeSeen(std::string_view bytes, FpState &seen);
void decodeSeen(std::string_view bytes, RoundSeen &seen);

} // namespace contract
