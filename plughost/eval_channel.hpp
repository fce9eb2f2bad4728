// The child channel of eval: the child's side (load the library, say its
// shape, evaluate each block it is sent, observe, reply) and the parent's
// (send a block, take its reply within the time limit, have the contract's
// judge look at it before a row is written).  Everything about talking to
// the child is here; the reading and writing of rows are not.
#pragma once

#include "command_options.hpp"
#include "errors.hpp"
#include "eval_block.hpp"
#include "fp_control.hpp"
#include "function_shape.hpp"
#include "isolation.hpp"
#include "message_text.hpp"
#include "plugin_library.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace plughost {

// A library loaded in a child, with its shape and the floating-point
// control the plug-in gets before every call (the process's own before
// anything of the library ran).
struct ServedLibrary {
  Plugin plugin;
  FunctionShape shape;
  FpControl control;
};

// The child's start: loads `library` and tells the parent its shape, or the
// load or usage error that stopped it (nullopt then: the child's work is
// done, with exit status 0).
std::optional<ServedLibrary> startServing(const LibraryOptions &library);

// The parent's side of a child that serves a library: its start and its end.
// `task` is what the child's command finds in isolation::task() to know
// which library it serves and how.
class LibraryChild {
public:
  LibraryChild(std::string library, const isolation::Fields &task)
      : library_(std::move(library)), session_(task) {}

  // The function's shape as the child found it; throws LoadError or
  // UsageError as a command in this process would, PluginFault when the
  // library crashed or hung instead.
  FunctionShape shape();

  // Ends the child; throws PluginFault when it did not end well.  What the
  // plug-in printed is noted on standard error.
  void end();

protected:
  // The child ended without the answer it owed.
  [[noreturn]] void fail();

  std::string library_;
  isolation::Session session_;
};

// The first byte of a block request: a block to evaluate, or one sent ahead.
inline constexpr char blockRequest = 'B';
inline constexpr char aheadRequest = 'A';

// The child's side: loads the library, says its shape, then evaluates each
// block it is sent and answers with what the call did.
int serveEval(const EvalOptions &options);

// The parent's side of eval's child: the shape, then one reply per block.
class EvalChild : public LibraryChild {
public:
  explicit EvalChild(std::string library) : LibraryChild(std::move(library), {"eval"}) {}

  // Sends a block to the child, which starts on it at once (`ahead`: before
  // the reply to the block before it was read; see serveEval).  A child
  // that is gone is not a fault yet: the replies it sent before it went
  // are still read, and their rows written, before the fault is raised by
  // the first reply that does not come.
  void send(std::span<const std::vector<double>> columns, std::size_t points, bool ahead = false) {
    std::string bytes = isolation::requestHead(1 + blockRequestBytes(columns.size(), points));
    bytes.push_back(ahead ? aheadRequest : blockRequest);
    appendBlockRequest(bytes, columns, points);
    session_.sendRequest(std::move(bytes));
  }

  // Takes the empty reply to a block sent ahead of a failing one.
  void skip() {
    const std::optional<std::string> answer = session_.nextAnswer();
    if (!answer || !answer->empty())
      fail();
  }

  // Waits for the reply to the block sent last and checks it against the
  // contract (`firstRow`: the block's first row, from 0).  The reply holds
  // until the next one is received.
  BlockReply &receive(std::size_t points, long long firstRow, std::size_t &firstUnwritten) {
    const std::optional<std::string> answer = session_.nextAnswer();
    if (!answer || !decodeBlockReply(*answer, points, reply_))
      fail();
    if (const std::optional<Breach> breach = contract::judgeBlock(reply_, points, firstUnwritten))
      broke(breach->what, firstRow + static_cast<long long>(breach->first),
            firstRow + static_cast<long long>(breach->last));
    return reply_;
  }

  // Takes the reply to the oldest block sent, the first `n` rows of
  // `arrays`, and returns how many rows are to be written: all, or those
  // before the failing point, with `failure` set ("row R: message").  Their
  // results are left in `outputs`.  `aheadSent`: blocks sent after this
  // one, which the child skips when this one fails; their replies are
  // taken before the failing point is looked for.
  std::size_t settle(const std::vector<std::vector<double>> &arrays, std::size_t n,
                     std::vector<double> &outputs, std::optional<std::string> &failure,
                     std::size_t aheadSent);

  [[noreturn]] void broke(const std::string &what, long long firstRow, long long lastRow) {
    const std::string rows = firstRow == lastRow ? "row " + std::to_string(firstRow + 1)
                                                 : "rows " + std::to_string(firstRow + 1) + " to " +
                                                       std::to_string(lastRow + 1);
    throw PluginFault{library_ + " broke the interface in eval: " + what + " (" + rows + ")"};
  }

private:
  std::size_t failingPoint(const std::vector<std::vector<double>> &arrays, std::size_t n,
                           std::size_t firstUnwritten);
  void confirmFailure(const std::vector<std::vector<double>> &arrays, std::size_t point);
  bool failsAlone(const std::vector<std::vector<double>> &arrays, std::size_t point);

  long long rowsDone_ = 0; // rows of the blocks settled
  BlockReply reply_;       // the last received, its memory kept for the next
};

} // namespace plughost
