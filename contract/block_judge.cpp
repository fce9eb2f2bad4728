// The judge of one eval call, from what the child observed of it.
#include "block_judge.hpp"

#include "plugin_api.h"
#include "untouched.hpp"

#include <algorithm>

namespace contract {

// The checks run in a fixed order and the first breach whose kind is in `kinds` ends the
// judgement, so a call that broke several promises is reported for one. A breach returned before
// the outputs are scanned leaves `firstUnwritten` as the caller passed it.
std::optional<Breach> judgeBlock(const BlockObservation &reply, std::size_t points,
                                 std::size_t &firstUnwritten, unsigned kinds) {
  // Gives nullopt for a kind that was not asked for, so that each `if (auto found = ...)` below
  // falls through to the next check.
  const auto breach = [&](Breach::Kind kind, std::string what, std::size_t first,
                          std::size_t last) -> std::optional<Breach> {
    if ((kinds & kind) == 0)
      return std::nullopt;
    return Breach{std::move(what), first, last, kind};
  };
  // The last index for breaches that concern the entire block; zero points give 0, since points -
  // 1 would wrap around.
  const std::size_t whole = points == 0 ? 0 : points - 1;
  auto range = [](const char *what, std::size_t first, std::size_t last) {
    return first == last
               ? std::string(what) + " " + std::to_string(first)
               : std::string(what) + "s " + std::to_string(first) + ".." + std::to_string(last);
  };
  if (reply.result != PLUGIN_OK && reply.result != PLUGIN_FAILED) {
    if (auto found = breach(Breach::resultCode,
                            "returned " + std::to_string(reply.result) +
                                ", which is neither 1 (success) nor 0 (failure)",
                            0, whole))
      return found;
  }
  if (reply.after != reply.before) {
    if (auto found = breach(Breach::fpControl,
                            "changed the floating-point control state (" + reply.before.describe() +
                                " became " + reply.after.describe() + ")",
                            0, whole))
      return found;
  }
  if (reply.wroteOutsideOutputs) {
    if (auto found = breach(Breach::outsideOutputs, "wrote outside its output array", 0, whole))
      return found;
  }
  if (reply.wroteOutsideInputs) {
    if (auto found = breach(Breach::outsideInputs, "wrote outside its input arrays", 0, whole))
      return found;
  }
  if (reply.changedArgument >= 0) {
    if (auto found = breach(Breach::changedInput,
                            "changed its input: argument " + std::to_string(reply.changedArgument) +
                                " at point " + std::to_string(reply.changedPoint),
                            static_cast<std::size_t>(reply.changedPoint),
                            static_cast<std::size_t>(reply.changedPoint)))
      return found;
  }
  // `outputs` must hold exactly `points` values: the forward scans stop at `points`, while the
  // reverse ones start at the vector's own end.
  const auto begin = reply.outputs.begin();
  const auto end = begin + static_cast<std::ptrdiff_t>(points);
  firstUnwritten =
      static_cast<std::size_t>(std::find_if(begin, end, plughost::isUntouched) - begin);
  if (reply.result == PLUGIN_OK) {
    if (firstUnwritten == points)
      return std::nullopt;
    const auto last =
        std::find_if(reply.outputs.rbegin(), reply.outputs.rend(), plughost::isUntouched);
    // With 5 points and outputs 1 and 3 unwritten, the reverse scan stops at offset 1, so this is
    // 5 - 1 - 1 = 3 and the text says "outputs 1..3", although 2 was written.
    const std::size_t lastUnwritten =
        points - 1 - static_cast<std::size_t>(last - reply.outputs.rbegin());
    return breach(Breach::unwrittenOnSuccess,
                  "returned 1 but left " + range("output", firstUnwritten, lastUnwritten) +
                      " unwritten",
                  firstUnwritten, lastUnwritten);
  }
  // A result that is neither 1 nor 0 also gets here when `kinds` leaves out resultCode, and is
  // then judged as a failure.
  if (reply.messageNull) {
    if (auto found =
            breach(Breach::nullMessage, "returned 0 but getLastError gives null", 0, whole))
      return found;
  }
  const auto written = std::find_if_not(begin + static_cast<std::ptrdiff_t>(firstUnwritten), end,
                                        plughost::isUntouched);
  if (written != end) {
    // base() points one past the element found, hence the - 1. With 6 points and outputs 0, 1 and
    // 4 written, firstUnwritten is 2, and firstWritten and lastWritten are both 4.
    const auto lastWritten = static_cast<std::size_t>(
        std::find_if_not(reply.outputs.rbegin(), reply.outputs.rend(), plughost::isUntouched)
            .base() -
        begin - 1);
    const auto firstWritten = static_cast<std::size_t>(written - begin);
    return breach(Breach::writtenAfterFailure,
                  "returned 0 but wrote " + range("output", firstWritten, lastWritten) +
                      " after output " + std::to_string(firstUnwritten) +
                      ", which it left unwritten (it must stop at its failing point)",
                  firstWritten, lastWritten);
  }
  return std::nullopt;
}

} // namespace contract
