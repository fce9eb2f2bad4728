/*
 * Evaluates plug-in points one call at a time across two processes. In the parent,
 * PointChild::evaluate cuts the argument arrays into requests and sends them through the session.
 * In the child, servePoints answers each request through evaluateEach, with one sized reply per
 * point in the order of the points. The parent then unpacks the replies, judges each against the
 * contract and turns it into a PointResult. Both ends must agree on this byte layout.
 */
#include "point_session.hpp"

#include "contract.hpp"
#include "description_reader.hpp"
#include "eval_block.hpp"
#include "fp_control.hpp"
#include "message_text.hpp"
#include "path_text.hpp"
#include "plugin_library.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

namespace plughost {
namespace {

// Points per request: enough to keep the pipe busy, few enough that a
// fault is found without much work thrown away.
constexpr std::size_t pointsPerRequest = 4096;

// The count goes out as four bytes in the machine's own order, which suits two processes on one
// machine; a size must fit 32 bits.
void appendSize(std::string &bytes, std::size_t size) {
  const auto value = static_cast<std::uint32_t>(size);
  bytes.append(reinterpret_cast<const char *>(&value), sizeof value);
}

// Consumes the count from the front of `bytes`, so successive calls walk through the data; on
// false, neither argument has changed.
bool takeSize(std::string_view &bytes, std::size_t &size) {
  std::uint32_t value = 0;
  if (bytes.size() < sizeof value)
    return false;
  std::memcpy(&value, bytes.data(), sizeof value);
  bytes.remove_prefix(sizeof value);
  size = value;
  return true;
}

// The child's answer to one request: a call per point, each reply behind
// its size.  nullopt when the request is malformed.
std::optional<std::string> evaluateEach(const Plugin &plugin, const FunctionShape &shape,
                                        std::string_view request, const FpControl &control) {
  std::size_t points = 0, columns = 0;
  // The points come first, then the columns, and what remains must be exactly the doubles, neither
  // more nor fewer.
  if (!takeSize(request, points) || !takeSize(request, columns) ||
      columns != static_cast<std::size_t>(shape.argumentCount()) ||
      request.size() != points * columns * sizeof(double))
    return std::nullopt;
  std::vector<std::vector<double>> one(columns, std::vector<double>(1));
  std::string replies;
  for (std::size_t i = 0; i < points; ++i) {
    // Values lie column by column: with 3 points, argument 1 of point 1 is at (1 * 3 + 1) * 8 =
    // byte 32. memcpy is used because the bytes need not be aligned for a double.
    for (std::size_t k = 0; k < columns; ++k)
      std::memcpy(one[k].data(), request.data() + (k * points + i) * sizeof(double),
                  sizeof(double));
    const std::optional<BlockReply> reply = evaluateBlockRequest(
        plugin, shape.identifier, shape.argumentCount(), encodeBlockRequest(one, 1), control);
    if (!reply)
      return std::nullopt;
    const std::string bytes = encodeBlockReply(*reply);
    appendSize(replies, bytes.size());
    replies += bytes;
  }
  return replies;
}

} // namespace

// `count` must not be negative, as it becomes a vector size. The description is read only when its
// state is valid.
std::vector<plugin::Range> ordinaryRanges(const std::string &library, int count) {
  const DescriptionRead read = readDescription(pathFromUtf8(library));
  return read.state == DescriptionRead::State::valid
             ? read.description->ordinaryRanges(count, contract::ordinaryDefault)
             : std::vector<plugin::Range>(static_cast<std::size_t>(count),
                                          contract::ordinaryDefault);
}

int servePoints(const LibraryOptions &library) {
  const std::optional<ServedLibrary> served = startServing(library);
  if (!served)
    return 0;
  // Serves until no request comes, which ends with status 0; a malformed request ends it with 2.
  while (const std::optional<std::string> request = isolation::nextRequest()) {
    const std::optional<std::string> replies =
        evaluateEach(served->plugin, served->shape, *request, served->control);
    if (!replies)
      return 2;
    isolation::reply(*replies);
  }
  return 0;
}

// Each array must hold at least `count` values. 10000 points go out as requests of 4096, 4096 and
// 1808; a count of 0 sends nothing and returns an empty vector.
std::vector<PointResult> PointChild::evaluate(const std::vector<std::vector<double>> &arguments,
                                              std::size_t count, long long firstRow) {
  std::vector<PointResult> results;
  results.reserve(count);
  std::vector<std::vector<double>> part(arguments.size());
  for (std::size_t begin = 0; begin < count; begin += pointsPerRequest) {
    const std::size_t n = std::min(pointsPerRequest, count - begin);
    for (std::size_t k = 0; k < arguments.size(); ++k)
      part[k].assign(arguments[k].begin() + static_cast<std::ptrdiff_t>(begin),
                     arguments[k].begin() + static_cast<std::ptrdiff_t>(begin + n));
    if (!session_.request(encodeBlockRequest(part, n)))
      fail();
    const std::optional<std::string> answer = session_.nextAnswer();
    // fail() must not return: the next line dereferences the answer.
    if (!answer)
      fail();
    std::string_view replies = *answer;
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t size = 0;
      // The size is checked against the bytes left before the cut, since remove_prefix may not go
      // past the end.
      if (!takeSize(replies, size) || replies.size() < size)
        fail();
      const std::optional<BlockReply> reply = decodeBlockReply(replies.substr(0, size), 1);
      replies.remove_prefix(size);
      if (!reply)
        fail();
      std::size_t firstUnwritten = 0;
      // Rows are counted from 1 in the message: firstRow 100, begin 4096 and i 3 name row 4200. A
      // breach throws, so the results gathered so far are dropped.
      if (const std::optional<Breach> breach = contract::judgeBlock(*reply, 1, firstUnwritten))
        throw PluginFault{library_ + " broke the interface: " + breach->what + " (row " +
                          std::to_string(firstRow + static_cast<long long>(begin + i) + 1) + ")"};
      PointResult result;
      result.ok = reply->result == PLUGIN_OK;
      if (result.ok) {
        result.value = reply->outputs[0];
      } else {
        result.message = pluginMessage(reply->message.c_str());
        // Shows that the text was cut, without doubling dots it already ends with.
        if (reply->messageCut && !result.message.ends_with("..."))
          result.message += "...";
      }
      results.push_back(std::move(result));
    }
    // Bytes left after n replies mean the two sides disagree about the answer.
    if (!replies.empty())
      fail();
  }
  return results;
}

} // namespace plughost
