// plughost eval: CSV (or a sweep) in, CSV out, in blocks of a fixed size.
#include "call_block.hpp"
#include "commands.hpp"
#include "csv.hpp"
#include "description_reader.hpp"
#include "eval_input.hpp"
#include "function_shape.hpp"
#include "isolation.hpp"
#include "number_text.hpp"
#include "output_file.hpp"
#include "path_text.hpp"
#include "plugin.hpp"

#include <algorithm>
#include <bit>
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
// Output elements the plug-in has not written hold this.
const double &unwritten = untouched;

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

// Evaluates and writes the blocks; returns the exit status.
class Evaluator {
public:
  Evaluator(const Plugin &plugin, FunctionShape shape, std::vector<std::optional<double>> fixed,
            std::optional<int> feedback, std::size_t block)
      : plugin_(plugin), shape_(std::move(shape)), feedback_(feedback), block_(block),
        arrays_(static_cast<std::size_t>(shape_.argumentCount())), outputs_(block) {
    for (std::size_t k = 0; k < arrays_.size(); ++k) {
      arrays_[k].assign(block, fixed[k].value_or(0.0));
      if (!fixed[k] && (!feedback_ || static_cast<std::size_t>(*feedback_) != k))
        free_.push_back(k);
    }
  }

  std::vector<std::vector<double>> &freeColumns() { return freeColumns_; }

  // `titles`: the output header's name for each argument.
  int run(RowSource &source, const std::vector<std::string> &titles, CsvWriter &out) {
    for (const std::string &name : titles)
      out.text(name);
    out.text(shape_.identifier);
    out.endRecord();

    freeColumns_.assign(free_.size(), std::vector<double>(block_));
    std::optional<std::string> pending;
    for (;;) {
      const std::size_t n = source.fill(freeColumns_, block_, pending);
      for (std::size_t c = 0; c < free_.size(); ++c)
        std::copy_n(freeColumns_[c].begin(), n, arrays_[free_[c]].begin());
      if (n > 0 && !evaluate(n, out))
        return 1;
      if (pending)
        throw InputError(*pending);
      if (n < block_)
        break;
    }
    out.flush();
    return 0;
  }

private:
  int call(std::size_t first, std::size_t count) {
    pointers_.clear();
    for (const std::vector<double> &array : arrays_)
      pointers_.push_back(array.data() + first);
    const isolation::Watch watch(plugin_.path(), "eval");
    return plugin_.evalFunction()(shape_.identifier.c_str(), shape_.argumentCount(),
                                  pointers_.data(), nullptr, static_cast<int>(count),
                                  outputs_.data() + first);
  }

  // Evaluates rows 0..n-1 of the block and writes them; false on failure,
  // after writing the rows before the failing one and reporting it.
  bool evaluate(std::size_t n, CsvWriter &out) {
    std::fill_n(outputs_.begin(), n, unwritten);
    if (call(0, n) == PLUGIN_OK) {
      write(0, n, out);
      if (feedback_)
        arrays_[static_cast<std::size_t>(*feedback_)][0] = outputs_[0];
      rowsDone_ += static_cast<long long>(n);
      return true;
    }
    const std::string text = pluginMessage([&] {
      const isolation::Watch watch(plugin_.path(), "getLastError");
      return plugin_.lastError();
    }());
    const std::size_t failing = failingPoint(n);
    write(0, failing, out);
    out.flush();
    std::fprintf(stderr, "row %lld: %s\n", rowsDone_ + static_cast<long long>(failing) + 1,
                 text.c_str());
    return false;
  }

  // The block stops at its first failing point: the elements behind it are
  // untouched, and the failing one is either untouched (a check before the
  // computation) or holds the rejected value.  One single-point call tells
  // the two cases apart.
  std::size_t failingPoint(std::size_t n) {
    std::size_t firstUnwritten = 0;
    while (firstUnwritten < n && std::bit_cast<std::uint64_t>(outputs_[firstUnwritten]) !=
                                     std::bit_cast<std::uint64_t>(unwritten))
      ++firstUnwritten;
    if (firstUnwritten == 0)
      return 0;
    const std::size_t last = firstUnwritten - 1;
    const double kept = outputs_[last];
    const bool lastFails = call(last, 1) != PLUGIN_OK;
    outputs_[last] = kept;
    return lastFails || firstUnwritten == n ? last : firstUnwritten;
  }

  void write(std::size_t first, std::size_t count, CsvWriter &out) {
    for (std::size_t i = first; i < first + count; ++i) {
      for (const std::vector<double> &array : arrays_)
        out.number(array[i]);
      out.number(outputs_[i]);
      out.endRecord();
    }
  }

  const Plugin &plugin_;
  FunctionShape shape_;
  std::optional<int> feedback_;
  std::size_t block_;
  std::vector<std::vector<double>> arrays_; // one per argument, fixed ones pre-filled
  std::vector<std::size_t> free_;           // arguments read from the source, in order
  std::vector<std::vector<double>> freeColumns_;
  std::vector<double> outputs_;
  std::vector<const double *> pointers_;
  long long rowsDone_ = 0;
};

} // namespace

int runEval(const EvalOptions &options) {
  if (options.block < 1 || options.block > largestBlock)
    throw UsageError("--block must be between 1 and " + std::to_string(largestBlock));
  if (options.sweep && !isStandardStream(options.input))
    throw UsageError("--sweep generates the input; do not give an input file as well");
  if (options.sweep && !options.columns.empty())
    throw UsageError("--sweep generates the input; --columns does not apply");
  refuseOutputOverInput(options);

  readLibraryBytes(pathFromUtf8(options.target.library)); // a missing or foreign file, named
  const Plugin plugin = isolation::load(pathFromUtf8(options.target.library));
  const FunctionShape shape = [&] {
    const isolation::Watch watch(plugin.path(), "eval");
    return resolveShape(plugin, options.target);
  }();
  const ArgumentPlan plan = planArguments(shape, options);
  std::vector<std::string> titles = shape.argumentNames;

  std::unique_ptr<RowSource> source;
  std::optional<CsvReader> reader;
  File inputFile;
  const std::string inputName =
      isStandardStream(options.input) ? std::string("standard input") : options.input;
  if (options.sweep) {
    const Sweep sweep = parseSweep(*options.sweep);
    if (plan.free.empty())
      throw UsageError("--sweep needs an argument to sweep, but --set gives them all");
    if (plan.free.size() > 1) {
      std::string others;
      for (std::size_t i = 1; i < plan.free.size(); ++i)
        others += (i > 1 ? ", " : "") + shape.argumentNames[static_cast<std::size_t>(plan.free[i])];
      throw UsageError("--sweep generates " +
                       shape.argumentNames[static_cast<std::size_t>(plan.free[0])] + "; give " +
                       others + " with --set");
    }
    source = std::make_unique<SweepSource>(sweep);
  } else {
    if (plan.free.empty())
      throw UsageError("--set and --feedback give every argument, so nothing is read from the "
                       "input; leave one out or use --sweep");
    std::FILE *in = stdin;
    if (!isStandardStream(options.input)) {
      inputFile.reset(openFile(options.input, "rb"));
      if (!inputFile)
        throw InputError("cannot open " + options.input + ": " + std::strerror(errno));
      in = inputFile.get();
    }
    reader.emplace(in, inputName);
    if (!reader->next())
      throw InputError(inputName + " is empty; expected a header row");
    ColumnMap map = mapColumns(*reader, options.columns, shape, plan.free, inputName);
    for (std::size_t c = 0; c < plan.free.size(); ++c)
      titles[static_cast<std::size_t>(plan.free[c])] = map.names[c];
    source = std::make_unique<CsvSource>(*reader, std::move(map));
  }

  std::optional<OutputFile> outputFile;
  std::FILE *out = stdout;
  const std::string outputName =
      isStandardStream(options.output) ? std::string("standard output") : options.output;
  if (!isStandardStream(options.output)) {
    outputFile.emplace(pathFromUtf8(options.output));
    out = outputFile->get();
  }
  CsvWriter writer(out, outputName);
  // Feeding a result back makes every row depend on the one before.
  const std::size_t block = plan.feedback ? 1 : static_cast<std::size_t>(options.block);
  Evaluator evaluator(plugin, shape, plan.fixed, plan.feedback, block);
  const int status = evaluator.run(*source, titles, writer);
  // Exit 0 or 1 has a result (up to a failing point) that replaces the
  // target; an error (thrown) leaves the target as it was.
  writer.flush();
  if (outputFile)
    outputFile->commit();
  return status;
}

} // namespace plughost
