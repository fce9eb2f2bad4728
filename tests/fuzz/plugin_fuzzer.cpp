// Differential fuzz target for one plug-in (FUZZED_IDENTIFIER), loaded as a
// host loads it.  The input bytes decode to one eval call: which name to ask
// for, argCount, pointCount, whether outputs aliases an input, and the
// arguments (mostly edge values).  Result, message, written and untouched
// elements are compared with the plain transcription; any difference aborts.
//
// Input layout (missing bytes read as zero):
//   byte 0  name: the library's identifier, another library's, or a near miss
//   byte 1  argCount: the library's count, or a small signed number
//   byte 2  pointCount: 0..47, or a negative count
//   byte 3  bit 0: outputs is the array of an input (which one: the rest)
//   then per point, per argument, a tag byte: an edge value from a table,
//   eight raw bytes of a double, or a short fixed-point number.
#include "call_block.hpp"
#include "fuzz_target.hpp"
#include "plugin_directory.hpp"
#include "plugin_library.hpp"
#include "reference.hpp"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

const reference::Row &fuzzedRow() {
  for (const reference::Row *row : reference::rows)
    if (std::strcmp(row->identifier, FUZZED_IDENTIFIER) == 0)
      return *row;
  std::abort();
}

std::unique_ptr<plughost::Plugin> &loadedPlugin() {
  static std::unique_ptr<plughost::Plugin> plugin;
  return plugin;
}

class Bytes {
public:
  Bytes(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t next() { return position_ < size_ ? data_[position_++] : 0; }
  double nextDouble() {
    std::uint64_t raw = 0;
    for (int i = 0; i < 8; ++i)
      raw = raw << 8 | next();
    double value;
    std::memcpy(&value, &raw, sizeof value);
    return value;
  }

private:
  const std::uint8_t *data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

// The values that break arithmetic, and where the fuzzed function changes
// branch, with their neighbours.
const std::vector<double> &edgeValues() {
  static const std::vector<double> values = [] {
    std::vector<double> v{0.0,   -0.0,    DBL_TRUE_MIN, -DBL_TRUE_MIN, DBL_MIN,    -DBL_MIN,
                          1.0,   -1.0,    0.5,          2.0,           -2.0,       1e-300,
                          1e300, DBL_MAX, -DBL_MAX,     inf,           -inf,       nan,
                          -nan,  3.0,     1e154,        -1e154,        DBL_EPSILON};
    for (double boundary : fuzzedRow().branchBoundaries) {
      v.push_back(std::nextafter(boundary, -inf));
      v.push_back(boundary);
      v.push_back(std::nextafter(boundary, inf));
    }
    return v;
  }();
  return values;
}

double decodeValue(Bytes &bytes) {
  const std::uint8_t tag = bytes.next();
  if (tag < 0x80)
    return edgeValues()[tag % edgeValues().size()];
  if (tag < 0xc0)
    return bytes.nextDouble();
  // A fixed-point number in (-128, 128) with eight fraction bits.
  const auto high = static_cast<std::int8_t>(bytes.next());
  return high + bytes.next() / 256.0;
}

std::string decodeName(const reference::Row &row, std::uint8_t choice) {
  std::string name = row.identifier;
  switch (choice % 8) {
  case 4: { // another library's identifier
    std::vector<const char *> others;
    for (const reference::Row *other : reference::rows)
      if (other != &row)
        others.push_back(other->identifier);
    return others[(choice / 8) % others.size()];
  }
  case 5:
    name[(choice / 8) % name.size()] ^= 0x20; // letter case, or another character
    return name;
  case 6:
    name.resize(name.size() - 1 - (choice / 8) % 3);
    return name;
  case 7:
    return name + static_cast<char>(' ' + (choice / 8) % 64);
  default:
    return name;
  }
}

[[noreturn]] void difference(const char *what, int element = -1) {
  std::fprintf(stderr, "%s: %s", FUZZED_IDENTIFIER, what);
  if (element >= 0)
    std::fprintf(stderr, " at element %d", element);
  std::fprintf(stderr, "\n");
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  loadedPlugin() =
      std::make_unique<plughost::Plugin>(testing_support::pluginDirectory(PLUGIN_BUILD_DIR) /
                                         plughost::pluginFileName(FUZZED_IDENTIFIER));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const reference::Row &row = fuzzedRow();
  const plughost::Plugin &plugin = *loadedPlugin();
  Bytes bytes(data, size);

  const std::string name = decodeName(row, bytes.next());
  const std::uint8_t countByte = bytes.next();
  const int argCount = countByte % 4 != 3 ? row.argCount : countByte / 4 - 32;
  const std::uint8_t pointByte = bytes.next();
  const int pointCount = pointByte < 240 ? pointByte % 48 : 239 - pointByte;
  const std::uint8_t flags = bytes.next();

  // Arrays exactly as long as the call may use, so that AddressSanitizer
  // catches any access beyond them; no arrays at all where none may be read.
  const bool computes = name == row.identifier && argCount == row.argCount && pointCount > 0;
  std::vector<std::vector<double>> columns;
  if (computes) {
    columns.assign(static_cast<std::size_t>(argCount),
                   std::vector<double>(static_cast<std::size_t>(pointCount)));
    for (int i = 0; i < pointCount; ++i)
      for (auto &column : columns)
        column[static_cast<std::size_t>(i)] = decodeValue(bytes);
  }
  const bool aliased = computes && (flags & 1) != 0;
  const std::size_t aliasedArgument = aliased ? (flags >> 1) % columns.size() : 0;

  std::vector<double> expected(computes ? static_cast<std::size_t>(pointCount) : 4,
                               plughost::untouched);
  if (aliased)
    expected = columns[aliasedArgument];
  const reference::Outcome outcome =
      reference::eval(row, name.c_str(), argCount, columns, pointCount, expected.data());

  std::vector<std::vector<double>> actualColumns = columns;
  std::vector<const double *> inputs;
  inputs.reserve(actualColumns.size());
  for (const auto &column : actualColumns)
    inputs.push_back(column.data());
  std::vector<double> separateOutputs(expected.size(), plughost::untouched);
  double *outputs = aliased ? actualColumns[aliasedArgument].data() : separateOutputs.data();

  const char *slotBefore = plugin.lastError();
  const int result = plugin.evalFunction()(
      name.c_str(), argCount, computes ? inputs.data() : nullptr, nullptr, pointCount, outputs);
  const char *slotAfter = plugin.lastError();

  if (result != outcome.result)
    difference("result code");
  if (result == 1 && slotAfter != slotBefore)
    difference("a successful call changed the slot");
  if (result == 0 && (slotAfter == nullptr || outcome.message != slotAfter))
    difference("message");
  for (std::size_t i = 0; i < expected.size(); ++i)
    if (!reference::sameBits(outputs[i], expected[i]))
      difference("output", static_cast<int>(i));
  for (std::size_t k = 0; k < columns.size(); ++k)
    if (!(aliased && k == aliasedArgument))
      for (std::size_t i = 0; i < columns[k].size(); ++i)
        if (!reference::sameBits(actualColumns[k][i], columns[k][i]))
          difference("an input was written", static_cast<int>(i));
  return 0;
}
