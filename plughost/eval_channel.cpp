#include "eval_channel.hpp"

#include "fp_control.hpp"
#include "path_text.hpp"
#include "plugin_library.hpp"

#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>

namespace plughost {

std::optional<ServedLibrary> startServing(const LibraryOptions &library) {
  const FpControl control = currentFpControl();
  // Kept past an error, which is told before the library is unloaded.
  std::optional<Plugin> plugin;
  FunctionShape shape;
  try {
    plugin.emplace(isolation::load(pathFromUtf8(library.library)));
    const isolation::Watch watch(plugin->path(), "eval");
    shape = resolveShape(*plugin, library);
  } catch (const LoadError &error) {
    isolation::answer({"load", error.what()});
    return std::nullopt;
  } catch (const UsageError &error) {
    isolation::answer({"usage", error.what()});
    return std::nullopt;
  }
  isolation::Fields fields = {"shape", shape.identifier, shape.countSource};
  fields.insert(fields.end(), shape.argumentNames.begin(), shape.argumentNames.end());
  isolation::answer(fields);
  return ServedLibrary{std::move(*plugin), std::move(shape), control};
}

FunctionShape LibraryChild::shape() {
  const std::optional<std::string> answer = session_.nextAnswer();
  const std::optional<isolation::Fields> fields =
      answer ? isolation::decodeFields(*answer) : std::nullopt;
  if (!fields || fields->size() < 2)
    fail();
  if ((*fields)[0] == "load")
    throw LoadError((*fields)[1]);
  if ((*fields)[0] == "usage")
    throw UsageError((*fields)[1]);
  if ((*fields)[0] != "shape" || fields->size() < 3)
    fail();
  FunctionShape shape;
  shape.identifier = (*fields)[1];
  shape.countSource = (*fields)[2];
  shape.argumentNames.assign(fields->begin() + 3, fields->end());
  return shape;
}

void LibraryChild::end() {
  const isolation::Outcome outcome = session_.end();
  if (outcome.faulted() || outcome.status != 0)
    throw PluginFault{outcome.message()};
  const std::string printed = outcome.printed();
  if (!printed.empty())
    std::fprintf(stderr, "plughost: note: %s %s, which is not part of the output\n",
                 escapeControlBytes(library_).c_str(), printed.c_str());
}

void LibraryChild::fail() {
  // A fault is told in one line; what the child printed (an emulator's own
  // word on the signal, too) is left out then.
  const isolation::Outcome outcome = session_.end();
  if (outcome.end == isolation::Outcome::End::notStarted)
    throw UsageError(outcome.message());
  if (!outcome.faulted())
    throw PluginFault{library_ + " left its child process without an answer (exit status " +
                      std::to_string(outcome.status) + ")"};
  throw PluginFault{outcome.message()};
}

int serveEval(const EvalOptions &options) {
  const std::optional<ServedLibrary> served = startServing(options.target);
  if (!served)
    return 0;
  const FunctionShape &shape = served->shape;
  // A block sent ahead, before the reply to the one before it was read, is
  // not evaluated once a call has failed: the plug-in never sees a row
  // after a failing one.  It gets an empty reply.
  bool failed = false;
  while (const std::optional<std::string> request = isolation::nextRequest()) {
    if (request->empty() || (request->front() != blockRequest && request->front() != aheadRequest))
      return 2;
    if (request->front() == aheadRequest && failed) {
      isolation::reply({});
      continue;
    }
    const std::optional<BlockReply> reply =
        evaluateBlockRequest(served->plugin, shape.identifier, shape.argumentCount(),
                             std::string_view(*request).substr(1), served->control);
    if (!reply)
      return 2;
    failed = reply->result != PLUGIN_OK;
    isolation::reply(encodeBlockReply(*reply));
  }
  return 0;
}

std::size_t EvalChild::settle(const std::vector<std::vector<double>> &arrays, std::size_t n,
                              std::vector<double> &outputs, std::optional<std::string> &failure,
                              std::size_t aheadSent) {
  std::size_t firstUnwritten = 0;
  if (receive(n, rowsDone_, firstUnwritten).result == PLUGIN_OK) {
    rowsDone_ += static_cast<long long>(n);
    // The block's outputs before go to the next reply.
    outputs.swap(reply_.outputs);
    return n;
  }
  // Looking for the failing point receives other replies.
  BlockReply reply = std::move(reply_);
  for (std::size_t k = 0; k < aheadSent; ++k)
    skip();
  const std::size_t failing = failingPoint(arrays, n, firstUnwritten);
  std::string message = pluginMessage(reply.message.c_str());
  if (reply.messageCut && !message.ends_with("..."))
    message += "...";
  failure =
      "row " + std::to_string(rowsDone_ + static_cast<long long>(failing) + 1) + ": " + message;
  outputs = std::move(reply.outputs);
  return failing;
}

// The block stops at its first failing point: the elements behind it are
// untouched, and the failing one is either untouched (a check before the
// computation) or holds the rejected value.  One single-point call tells
// the two cases apart.
std::size_t EvalChild::failingPoint(const std::vector<std::vector<double>> &arrays, std::size_t n,
                                    std::size_t firstUnwritten) {
  if (firstUnwritten == 0) {
    confirmFailure(arrays, 0);
    return 0;
  }
  const std::size_t last = firstUnwritten - 1;
  const bool lastFails = failsAlone(arrays, last);
  if (!lastFails && firstUnwritten == n)
    broke("returned 0 for a block whose every output it wrote, but its last point "
          "alone succeeds, so the failing point cannot be found",
          rowsDone_, rowsDone_ + static_cast<long long>(n) - 1);
  if (lastFails)
    return last;
  confirmFailure(arrays, firstUnwritten);
  return firstUnwritten;
}

// The first unwritten point is blamed only if it fails alone as well: a
// library that stops early without writing the points before its failing
// one must not have a good row reported as the failing one.
void EvalChild::confirmFailure(const std::vector<std::vector<double>> &arrays, std::size_t point) {
  if (!failsAlone(arrays, point)) {
    const long long row = rowsDone_ + static_cast<long long>(point);
    broke("returned 0 and left output " + std::to_string(point) +
              " unwritten, but that point alone succeeds",
          row, row);
  }
}

// Calls the plug-in on point `point` of the block alone.
bool EvalChild::failsAlone(const std::vector<std::vector<double>> &arrays, std::size_t point) {
  std::vector<std::vector<double>> alone;
  alone.reserve(arrays.size());
  for (const std::vector<double> &array : arrays)
    alone.emplace_back(1, array[point]);
  std::size_t unused = 0;
  send(alone, 1);
  return receive(1, rowsDone_ + static_cast<long long>(point), unused).result != PLUGIN_OK;
}

} // namespace plughost
