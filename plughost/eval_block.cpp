/*
 * Packs a block of points and the reply to it as flat binary, and makes the one plug-in call that
 * lies between them. The child checks a request, copies its columns into guarded arrays, calls the
 * plug-in, then records the result, the control state, any message and any stray writes in a
 * BlockReply. Numbers are copied in memory layout, so both ends must agree on types and byte
 * order, and encodeBlockReply and decodeBlockReply must name the fields in the same order. The
 * arrays are shared by all calls in the process, so blocks are evaluated one at a time.
 */
#include "eval_block.hpp"

#include "isolation.hpp"
#include "untouched.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace plughost {
namespace {

// Guard values around every array of a call: a NaN payload of their own.
const double guard = std::bit_cast<double>(std::uint64_t{0x7ff4600d0000f00dULL});
// Counts one side: an array for n points has n + 16 elements, with its data starting at index 8.
constexpr std::size_t guardCount = 8;
// The longest message taken from getLastError.
constexpr std::size_t longestMessage = 4096;

// The guard is a NaN, which never equals itself under ==, so the bits are compared; this also
// tells 0.0 from -0.0.
bool sameBits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

class Writer {
public:
  // Copies the object's own bytes, so T must be trivially copyable.
  template <typename T> void put(const T &value) {
    const auto *bytes = reinterpret_cast<const char *>(&value);
    text_.append(bytes, sizeof value);
  }
  void putBytes(const void *data, std::size_t size) {
    text_.append(static_cast<const char *>(data), size);
  }
  std::string take() { return std::move(text_); }
  void reserve(std::size_t size) { text_.reserve(size); }

private:
  std::string text_;
};

// Holds a view only: the bytes must outlive the reader. A read that finds too few bytes consumes
// nothing and leaves its target as it was.
class Reader {
public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  template <typename T> bool get(T &value) { return getBytes(&value, sizeof value); }
  bool getBytes(void *data, std::size_t size) {
    if (bytes_.size() < size)
      return false;
    std::memcpy(data, bytes_.data(), size);
    bytes_.remove_prefix(size);
    return true;
  }
  std::string_view rest() const { return bytes_; }

private:
  std::string_view bytes_;
};

// The array must hold at least 2 * guardCount elements, or the iterators leave it.
bool guardsIntact(std::span<const double> array) {
  return std::all_of(array.begin(), array.begin() + guardCount,
                     [](double x) { return sameBits(x, guard); }) &&
         std::all_of(array.end() - guardCount, array.end(),
                     [](double x) { return sameBits(x, guard); });
}

// The child's arrays, kept from block to block.
struct Arrays {
  std::vector<std::vector<double>> inputs;
  std::vector<double> outputs;
  // Point past the front guards of inputs, so they are set again for each block, as a resize may
  // move the memory.
  std::vector<const double *> pointers;
};

} // namespace

// Two columns of three points take 8 + 2 * 3 * 8 = 56 bytes; the kind byte that EvalChild::send
// puts in front is not counted.
std::size_t blockRequestBytes(std::size_t columns, std::size_t points) {
  return 2 * sizeof(std::uint32_t) + columns * points * sizeof(double);
}

// Each column must hold at least `points` values; those beyond are not sent.
void appendBlockRequest(std::string &out, std::span<const std::vector<double>> columns,
                        std::size_t points) {
  const auto put = [&out](const void *data, std::size_t size) {
    out.append(static_cast<const char *>(data), size);
  };
  const auto pointCount = static_cast<std::uint32_t>(points);
  const auto columnCount = static_cast<std::uint32_t>(columns.size());
  put(&pointCount, sizeof pointCount);
  put(&columnCount, sizeof columnCount);
  for (const std::vector<double> &column : columns)
    put(column.data(), points * sizeof(double));
}

std::string encodeBlockRequest(std::span<const std::vector<double>> columns, std::size_t points) {
  std::string out;
  out.reserve(blockRequestBytes(columns.size(), points));
  appendBlockRequest(out, columns, points);
  return out;
}

std::string encodeBlockReply(const BlockReply &reply) {
  Writer out;
  out.reserve(64 + reply.message.size() + reply.outputs.size() * sizeof(double));
  out.put(static_cast<std::int32_t>(reply.result));
  // A null message together with a write outside the inputs gives 1 + 8 = 9; decodeBlockReply
  // tests the same bits.
  const std::uint8_t flags = (reply.messageNull ? 1U : 0U) | (reply.messageCut ? 2U : 0U) |
                             (reply.wroteOutsideOutputs ? 4U : 0U) |
                             (reply.wroteOutsideInputs ? 8U : 0U);
  out.put(flags);
  out.put(reply.changedArgument);
  out.put(reply.changedPoint);
  out.put(reply.before.vector);
  out.put(reply.before.x87);
  out.put(reply.after.vector);
  out.put(reply.after.x87);
  out.put(static_cast<std::uint32_t>(reply.message.size()));
  out.putBytes(reply.message.data(), reply.message.size());
  out.put(static_cast<std::uint32_t>(reply.outputs.size()));
  out.putBytes(reply.outputs.data(), reply.outputs.size() * sizeof(double));
  return out.take();
}

std::optional<BlockReply> decodeBlockReply(std::string_view bytes, std::size_t points) {
  BlockReply reply;
  if (!decodeBlockReply(bytes, points, reply))
    return std::nullopt;
  return reply;
}

// On false, `reply` may be partly overwritten and must not be used.
bool decodeBlockReply(std::string_view bytes, std::size_t points, BlockReply &reply) {
  Reader in(bytes);
  std::int32_t result = 0;
  std::uint8_t flags = 0;
  std::uint32_t messageSize = 0, outputCount = 0;
  // The message size is checked before the resize below, so a garbled count cannot ask for a huge
  // buffer.
  if (!in.get(result) || !in.get(flags) || !in.get(reply.changedArgument) ||
      !in.get(reply.changedPoint) || !in.get(reply.before.vector) || !in.get(reply.before.x87) ||
      !in.get(reply.after.vector) || !in.get(reply.after.x87) || !in.get(messageSize) ||
      messageSize > longestMessage)
    return false;
  reply.result = result;
  reply.messageNull = (flags & 1U) != 0;
  reply.messageCut = (flags & 2U) != 0;
  reply.wroteOutsideOutputs = (flags & 4U) != 0;
  reply.wroteOutsideInputs = (flags & 8U) != 0;
  reply.message.resize(messageSize);
  if (!in.getBytes(reply.message.data(), messageSize) || !in.get(outputCount) ||
      outputCount != points)
    return false;
  reply.outputs.resize(points);
  // Bytes left over make the reply malformed, just as missing ones do.
  if (!in.getBytes(reply.outputs.data(), points * sizeof(double)) || !in.rest().empty())
    return false;
  return true;
}

std::optional<BlockReply> evaluateBlockRequest(const Plugin &plugin, const std::string &identifier,
                                               int argCount, std::string_view request,
                                               const FpControl &control) {
  static Arrays arrays;
  Reader in(request);
  std::uint32_t points = 0, columns = 0;
  // The count must match because the plug-in is told argCount and will follow that many pointers.
  // Three points of two columns need exactly 48 bytes after the two counts; widening `points`
  // first keeps the product out of 32-bit arithmetic.
  if (!in.get(points) || !in.get(columns) || columns != static_cast<std::uint32_t>(argCount) ||
      in.rest().size() != std::size_t{points} * columns * sizeof(double))
    return std::nullopt;
  const std::string_view values = in.rest();
  const std::size_t n = points;
  arrays.inputs.resize(columns);
  arrays.pointers.resize(columns);
  for (std::size_t k = 0; k < columns; ++k) {
    std::vector<double> &array = arrays.inputs[k];
    // For n = 3 this is 19 elements: guards at 0 to 7 and 11 to 18, data at 8 to 10. Both guards
    // are rewritten each time, since the back one moves with n.
    array.resize(n + 2 * guardCount);
    std::fill_n(array.begin(), guardCount, guard);
    std::fill_n(array.end() - guardCount, guardCount, guard);
    std::memcpy(array.data() + guardCount, values.data() + k * n * sizeof(double),
                n * sizeof(double));
    arrays.pointers[k] = array.data() + guardCount;
  }
  // Filled with the marker first, so that an output the plug-in never wrote can be recognised
  // afterwards.
  arrays.outputs.assign(n + 2 * guardCount, untouched);
  std::fill_n(arrays.outputs.begin(), guardCount, guard);
  std::fill_n(arrays.outputs.end() - guardCount, guardCount, guard);

  BlockReply reply;
  reply.before = control;
  {
    const isolation::Watch watch(plugin.path(), "eval");
    setFpControl(control);
    reply.result =
        plugin.evalFunction()(identifier.c_str(), argCount, arrays.pointers.data(), nullptr,
                              static_cast<int>(n), arrays.outputs.data() + guardCount);
    // Read straight after the call, before the control state is set back below.
    reply.after = currentFpControl();
  }
  // Keeps a control state changed by the call from carrying over into getLastError and the child's
  // own work.
  setFpControl(control);
  if (reply.result != PLUGIN_OK) {
    const isolation::Watch watch(plugin.path(), "getLastError");
    const char *message = plugin.lastError();
    reply.messageNull = message == nullptr;
    if (message) {
      // Looking one byte past the limit tells a message of exactly 4096 bytes, kept whole, from a
      // longer one: 5000 bytes give 4097, so it is marked cut and 4096 are kept.
      const std::size_t size = strnlen(message, longestMessage + 1);
      reply.messageCut = size > longestMessage;
      reply.message.assign(message, std::min(size, longestMessage));
    }
  }
  reply.wroteOutsideOutputs = !guardsIntact(arrays.outputs);
  for (std::size_t k = 0; k < columns; ++k) {
    const std::vector<double> &array = arrays.inputs[k];
    reply.wroteOutsideInputs = reply.wroteOutsideInputs || !guardsIntact(array);
    // Only the first changed argument is reported, but the guards of the later columns are still
    // checked above.
    if (reply.changedArgument >= 0)
      continue;
    const auto *sent = values.data() + k * n * sizeof(double);
    // Compares with the request's bytes, of which the plug-in got only a copy; the search point by
    // point runs only when a column differs.
    if (std::memcmp(array.data() + guardCount, sent, n * sizeof(double)) == 0)
      continue;
    for (std::size_t i = 0; i < n; ++i) {
      double original = 0.0;
      std::memcpy(&original, sent + i * sizeof(double), sizeof original);
      if (!sameBits(array[guardCount + i], original)) {
        reply.changedArgument = static_cast<std::int64_t>(k);
        reply.changedPoint = static_cast<std::int64_t>(i);
        break;
      }
    }
  }
  reply.outputs.assign(arrays.outputs.begin() + guardCount, arrays.outputs.end() - guardCount);
  return reply;
}

} // namespace plughost
