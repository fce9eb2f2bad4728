// Fields of a library file's bytes, read at an offset and checked against
// the end: the file may be cut short or made to mislead.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

namespace plughost {

using Bytes = std::span<const unsigned char>;

// Copies a T out of `bytes` at `offset`; false when it does not fit.
template <typename T> bool readAt(Bytes bytes, std::uint64_t offset, T &value) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T))
    return false;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return true;
}

} // namespace plughost
