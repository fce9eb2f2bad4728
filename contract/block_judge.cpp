// The judge of one eval call, from what the child observed of it.
#include "block_judge.hpp"

#include "plugin_api.h"
#include "untouched.hpp"

#include <algorithm>

namespace contract {

std::optional<Breach> judgeBlock(const BlockObservation &reply, std::size_t points,
                                 std::size_t &firstUnwritten) {
  const std::size_t whole = points == 0 ? 0 : points - 1;
  auto range = [](const char *what, std::size_t first, std::size_t last) {
    return first == last
               ? std::string(what) + " " + std::to_string(first)
               : std::string(what) + "s " + std::to_string(first) + ".." + std::to_string(last);
  };
  if (reply.result != PLUGIN_OK && reply.result != PLUGIN_FAILED)
    return Breach{"returned " + std::to_string(reply.result) +
                      ", which is neither 1 (success) nor 0 (failure)",
                  0, whole};
  if (reply.after != reply.before)
    return Breach{"changed the floating-point control state (" + reply.before.describe() +
                      " became " + reply.after.describe() + ")",
                  0, whole};
  if (reply.wroteOutsideOutputs)
    return Breach{"wrote outside its output array", 0, whole};
  if (reply.wroteOutsideInputs)
    return Breach{"wrote outside its input arrays", 0, whole};
  if (reply.changedArgument >= 0)
    return Breach{"changed its input: argument " + std::to_string(reply.changedArgument) +
                      " at point " + std::to_string(reply.changedPoint),
                  static_cast<std::size_t>(reply.changedPoint),
                  static_cast<std::size_t>(reply.changedPoint)};
  const auto begin = reply.outputs.begin();
  const auto end = begin + static_cast<std::ptrdiff_t>(points);
  firstUnwritten =
      static_cast<std::size_t>(std::find_if(begin, end, plughost::isUntouched) - begin);
  if (reply.result == PLUGIN_OK) {
    if (firstUnwritten == points)
      return std::nullopt;
    const auto last =
        std::find_if(reply.outputs.rbegin(), reply.outputs.rend(), plughost::isUntouched);
    const std::size_t lastUnwritten =
        points - 1 - static_cast<std::size_t>(last - reply.outputs.rbegin());
    return Breach{"returned 1 but left " + range("output", firstUnwritten, lastUnwritten) +
                      " unwritten",
                  firstUnwritten, lastUnwritten};
  }
  if (reply.messageNull)
    return Breach{"returned 0 but getLastError gives null", 0, whole};
  const auto written = std::find_if_not(begin + static_cast<std::ptrdiff_t>(firstUnwritten), end,
                                        plughost::isUntouched);
  if (written != end) {
    const auto lastWritten = static_cast<std::size_t>(
        std::find_if_not(reply.outputs.rbegin(), reply.outputs.rend(), plughost::isUntouched)
            .base() -
        begin - 1);
    const auto firstWritten = static_cast<std::size_t>(written - begin);
    return Breach{"returned 0 but wrote " + range("output", firstWritten, lastWritten) +
                      " after output " + std::to_string(firstUnwritten) +
                      ", which it left unwritten (it must stop at its failing point)",
                  firstWritten, lastWritten};
  }
  return std::nullopt;
}

} // namespace contract
