// plughost eval: CSV (or a sweep) in, CSV out, in blocks of a fixed size.
#include "command_options.hpp"
#include "csv.hpp"
#include "description_reader.hpp"
#include "eval_block.hpp"
#include "eval_channel.hpp"
#include "eval_input.hpp"
#include "eval_jobs.hpp"
#include "function_shape.hpp"
#include "isolation.hpp"
#include "message_text.hpp"
#include "output_file.hpp"
#include "path_text.hpp"
#include "plugin_library.hpp"
#include "text_list.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace plughost {
namespace {

constexpr int largestBlock = 1 << 20;
constexpr int largestJobs = 1024;

struct FileCloser {
  void operator()(std::FILE *file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool isStandardStream(const std::string &name) { return name.empty() || name == "-"; }

// Writing the input while reading it would lose it; so would replacing it
// with the result.  Checked by identity, whatever the spelling.
void refuseOutputOverInput(const EvalOptions &options) {
  if (isStandardStream(options.output))
    return;
  const bool same = isStandardStream(options.input)
                        ? !options.sweep && isStandardInput(pathFromUtf8(options.output))
                        : sameFile(pathFromUtf8(options.input), pathFromUtf8(options.output));
  if (same)
    throw UsageError("-o " + options.output + " is the input file; write the output elsewhere");
}

// Evaluates and writes the blocks; returns the exit status.  Each block is
// read, evaluated by the child and written in three separate steps.
class Evaluator : public BlockChannel {
public:
  Evaluator(EvalChild &child, FunctionShape shape, std::vector<std::optional<double>> fixed,
            std::optional<int> feedback, std::size_t block)
      : child_(child), shape_(std::move(shape)), feedback_(feedback), block_(block),
        arrays_(static_cast<std::size_t>(shape_.argumentCount())) {
    for (std::size_t k = 0; k < arrays_.size(); ++k) {
      arrays_[k].assign(block, fixed[k].value_or(0.0));
      if (!fixed[k] && (!feedback_ || static_cast<std::size_t>(*feedback_) != k))
        free_.push_back(k);
    }
  }

  // `titles`: the output header's name for each argument.  A failing point
  // is kept in `failure` ("row R: message") for after the child has ended.
  int run(RowSource &source, const std::vector<std::string> &titles, CsvWriter &out,
          std::optional<std::string> &failure) {
    writeHeader(titles, out);

    // While the child evaluates a block, the next one is read: a block is
    // sent only after the one before has succeeded, so the plug-in never
    // sees a row after a failing one.
    std::vector<std::vector<double>> current(free_.size(), std::vector<double>(block_));
    std::vector<std::vector<double>> next = current;
    std::optional<std::string> pending, nextPending;
    std::size_t n = source.fill(current, block_, pending);
    while (n > 0) {
      for (std::size_t c = 0; c < free_.size(); ++c)
        std::copy_n(current[c].begin(), n, arrays_[free_[c]].begin());
      child_.send(arrays_, n);
      const std::size_t following =
          n == block_ && !pending ? source.fill(next, block_, nextPending) : 0;
      if (!evaluate(n, out, failure))
        return 1;
      if (pending)
        throw InputError(*pending);
      std::swap(current, next);
      std::swap(pending, nextPending);
      n = following;
    }
    if (pending)
      throw InputError(*pending);
    out.flush();
    return 0;
  }

  void writeHeader(const std::vector<std::string> &titles, CsvWriter &out) const {
    for (const std::string &name : titles)
      out.text(name);
    out.text(shape_.identifier);
    out.endRecord();
  }

  void send(const std::vector<std::vector<double>> &arrays, std::size_t n, bool ahead) override {
    child_.send(arrays, n, ahead);
  }
  std::size_t settle(const std::vector<std::vector<double>> &arrays, std::size_t n,
                     std::vector<double> &outputs, std::optional<std::string> &failure,
                     std::size_t aheadSent) override {
    return settleBlock(arrays, n, outputs, failure, aheadSent);
  }

private:
  // Evaluates rows 0..n-1 of the block and writes them; false on failure,
  // after writing the rows before the failing one.
  // The block is sent already.
  bool evaluate(std::size_t n, CsvWriter &out, std::optional<std::string> &failure) {
    std::vector<double> outputs;
    const std::size_t rows = settleBlock(arrays_, n, outputs, failure);
    write(outputs, 0, rows, out);
    if (failure) {
      out.flush();
      return false;
    }
    if (feedback_)
      arrays_[static_cast<std::size_t>(*feedback_)][0] = outputs[0];
    return true;
  }

  // Waits for the reply to rows 0..n-1 (sent already); returns how many rows
  // are to be written: all, or those before the failing point, with
  // `failure` set.  Their results are left in `outputs`.
  // `aheadSent`: blocks sent after this one, which the child skips when
  // this one fails; their replies are taken before the failing point is
  // looked for.
  std::size_t settleBlock(const std::vector<std::vector<double>> &arrays, std::size_t n,
                          std::vector<double> &outputs, std::optional<std::string> &failure,
                          std::size_t aheadSent = 0) {
    std::size_t firstUnwritten = 0;
    BlockReply reply = child_.receive(n, rowsDone_, firstUnwritten);
    if (reply.result == PLUGIN_OK) {
      rowsDone_ += static_cast<long long>(n);
      outputs = std::move(reply.outputs);
      return n;
    }
    for (std::size_t k = 0; k < aheadSent; ++k)
      child_.skip();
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
  std::size_t failingPoint(const std::vector<std::vector<double>> &arrays, std::size_t n,
                           std::size_t firstUnwritten) {
    if (firstUnwritten == 0) {
      confirmFailure(arrays, 0);
      return 0;
    }
    const std::size_t last = firstUnwritten - 1;
    const bool lastFails = failsAlone(arrays, last);
    if (!lastFails && firstUnwritten == n)
      child_.broke("returned 0 for a block whose every output it wrote, but its last point "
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
  void confirmFailure(const std::vector<std::vector<double>> &arrays, std::size_t point) {
    if (!failsAlone(arrays, point)) {
      const long long row = rowsDone_ + static_cast<long long>(point);
      child_.broke("returned 0 and left output " + std::to_string(point) +
                       " unwritten, but that point alone succeeds",
                   row, row);
    }
  }

  // Calls the plug-in on point `point` of the block alone.
  bool failsAlone(const std::vector<std::vector<double>> &arrays, std::size_t point) {
    std::vector<std::vector<double>> alone;
    alone.reserve(arrays.size());
    for (const std::vector<double> &array : arrays)
      alone.emplace_back(1, array[point]);
    std::size_t unused = 0;
    const long long row = rowsDone_ + static_cast<long long>(point);
    return child_.evaluate(alone, 1, row, unused).result != PLUGIN_OK;
  }

  void write(const std::vector<double> &outputs, std::size_t first, std::size_t count,
             CsvWriter &out) {
    for (std::size_t i = first; i < first + count; ++i) {
      for (const std::vector<double> &array : arrays_)
        out.number(array[i]);
      out.number(outputs[i]);
      out.endRecord();
    }
  }

  EvalChild &child_;
  FunctionShape shape_;
  std::optional<int> feedback_;
  std::size_t block_;
  std::vector<std::vector<double>> arrays_; // one per argument, fixed ones pre-filled
  std::vector<std::size_t> free_;           // arguments read from the source, in order
  long long rowsDone_ = 0;
};

} // namespace

int runEval(const EvalOptions &options) {
  if (isolation::inChild())
    return serveEval(options);
  if (options.block < 1 || options.block > largestBlock)
    throw UsageError("--block must be between 1 and " + std::to_string(largestBlock));
  if (options.jobs && (*options.jobs < 1 || *options.jobs > largestJobs))
    throw UsageError("--jobs must be between 1 and " + std::to_string(largestJobs));
  if (options.sweep && !isStandardStream(options.input))
    throw UsageError("--sweep generates the input; do not give an input file as well");
  if (options.sweep && !options.columns.empty())
    throw UsageError("--sweep generates the input; --columns does not apply");
  refuseOutputOverInput(options);
  refuseIrregularFile(pathFromUtf8(options.target.library));
  readLibraryBytes(pathFromUtf8(options.target.library)); // a missing or foreign file, named
  const bool sweeping = options.sweep.has_value();
  const Sweep sweep = sweeping ? parseSweep(*options.sweep) : Sweep{};

  // Every file is open before the library is loaded (in the child, which
  // never touches them).
  File inputFile;
  std::FILE *in = stdin;
  const std::string inputName =
      isStandardStream(options.input) ? std::string("standard input") : options.input;
  if (!sweeping && !isStandardStream(options.input)) {
    inputFile.reset(openFile(options.input, "rb"));
    if (!inputFile)
      throw InputError("cannot open " + options.input + ": " + std::strerror(errno));
    in = inputFile.get();
  }
  std::optional<OutputFile> outputFile;
  std::FILE *out = stdout;
  const std::string outputName =
      isStandardStream(options.output) ? std::string("standard output") : options.output;
  if (!isStandardStream(options.output)) {
    outputFile.emplace(pathFromUtf8(options.output));
    out = outputFile->get();
  }

  try {
    EvalChild child(options.target.library);
    const FunctionShape shape = child.shape();
    const ArgumentPlan plan = planArguments(shape, options);
    std::vector<std::string> titles = shape.argumentNames;

    std::unique_ptr<RowSource> source;
    std::optional<CsvReader> reader;
    ColumnMap csvMap;
    if (sweeping) {
      if (plan.free.empty())
        throw UsageError("--sweep needs an argument to sweep, but --set gives them all");
      if (plan.free.size() > 1) {
        std::vector<std::string> rest;
        for (std::size_t i = 1; i < plan.free.size(); ++i)
          rest.push_back(shape.argumentNames[static_cast<std::size_t>(plan.free[i])]);
        throw UsageError("--sweep generates " +
                         shape.argumentNames[static_cast<std::size_t>(plan.free[0])] + "; give " +
                         join(rest) + " with --set");
      }
      source = std::make_unique<SweepSource>(sweep);
    } else {
      if (plan.free.empty())
        throw UsageError("--set and --feedback give every argument, so nothing is read from the "
                         "input; leave one out or use --sweep");
      reader.emplace(in, inputName, options.csv);
      if (!reader->next())
        throw InputError(inputName + " is empty; expected a header row");
      csvMap = mapColumns(*reader, options.columns, shape, plan.free, inputName);
      for (std::size_t c = 0; c < plan.free.size(); ++c)
        titles[static_cast<std::size_t>(plan.free[c])] = csvMap.names[c];
      source = std::make_unique<CsvSource>(*reader, csvMap);
    }

    CsvWriter writer(out, outputName, options.csv);
    // Feeding a result back makes every row depend on the one before.
    const std::size_t block = plan.feedback ? 1 : static_cast<std::size_t>(options.block);
    Evaluator evaluator(child, shape, plan.fixed, plan.feedback, block);
    std::optional<std::string> failure;
    // A result fed back makes the rows one sequence: one thread then.
    const std::size_t jobs =
        plan.feedback
            ? 1
            : static_cast<std::size_t>(options.jobs.value_or(static_cast<int>(defaultJobs())));
    int status = 0;
    if (jobs == 1) {
      status = evaluator.run(*source, titles, writer, failure);
    } else {
      JobsPlan jobsPlan{jobs, block, plan.fixed, {}};
      for (const int k : plan.free)
        jobsPlan.free.push_back(static_cast<std::size_t>(k));
      std::optional<CsvRest> rest;
      if (reader)
        rest.emplace(CsvRest{*reader, in, inputName, csvMap});
      evaluator.writeHeader(titles, writer);
      status = runEvalJobs(jobsPlan, sweeping ? std::optional<Sweep>(sweep) : std::nullopt, rest,
                           evaluator, writer, failure);
    }
    writer.flush();
    child.end();
    // Exit 0 or 1 has a result (up to a failing point) that replaces the
    // target; an error (thrown) leaves the target as it was.
    if (outputFile)
      outputFile->commit();
    if (failure)
      std::fprintf(stderr, "%s\n", failure->c_str());
    return status;
  } catch (const PluginFault &fault) {
    // The rows written so far stay; a file being written is removed.
    std::fprintf(stderr, "plughost: %s\n", escapeControlBytes(fault.message).c_str());
    return isolation::pluginFaultStatus;
  }
}

} // namespace plughost
