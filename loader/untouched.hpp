// The value an output array is pre-filled with, so that after a call the
// elements the plug-in wrote can be told from the rest.
#pragma once

#include <bit>
#include <cstdint>

namespace plughost {

// A NaN with a payload that no plug-in computes: an output element that
// still holds it was not written.
inline const double untouched = std::bit_cast<double>(std::uint64_t{0x7ff4dead0000beefULL});

inline bool isUntouched(double x) {
  return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(untouched);
}

} // namespace plughost
