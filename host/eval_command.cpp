// plughost eval: CSV (or a sweep) in, CSV out, in blocks of a fixed size.
#include "call_block.hpp"
#include "commands.hpp"
#include "csv.hpp"
#include "function_shape.hpp"
#include "number_text.hpp"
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

std::string joined(const std::vector<std::string> &names) {
  std::string text;
  for (const std::string &name : names)
    text += (text.empty() ? "" : ", ") + name;
  return text;
}

std::vector<std::string> namesOf(const FunctionShape &shape, const std::vector<int> &arguments) {
  std::vector<std::string> names;
  names.reserve(arguments.size());
  for (const int k : arguments)
    names.push_back(shape.argumentNames[static_cast<std::size_t>(k)]);
  return names;
}

double parseOptionNumber(std::string_view text, const std::string &option) {
  const ParsedNumber parsed = parseDouble(text);
  if (parsed.error != NumberError::none)
    throw UsageError(option + ": " + describeNumberError(parsed.error, text));
  return parsed.value;
}

// The argument `name` stands for: one of the shape's names, or an index.
int argumentIndex(const FunctionShape &shape, std::string_view name, const std::string &option) {
  for (int k = 0; k < shape.argumentCount(); ++k) {
    if (shape.argumentNames[static_cast<std::size_t>(k)] == name)
      return k;
  }
  int index = -1;
  const auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), index);
  if (ec == std::errc() && ptr == name.data() + name.size() && index >= 0 &&
      index < shape.argumentCount())
    return index;
  throw UsageError(option + ": " + shape.identifier + " has no argument " + quoteForMessage(name) +
                   " (its arguments: " + joined(shape.argumentNames) +
                   ", or their indices from 0)");
}

std::pair<int, double> parseAssignment(const FunctionShape &shape, const std::string &text,
                                       const std::string &option) {
  const std::size_t equals = text.find('=');
  if (equals == std::string::npos)
    throw UsageError(option + " " + quoteForMessage(text) + ": expected NAME=VALUE");
  const std::string_view view = text;
  return {argumentIndex(shape, view.substr(0, equals), option),
          parseOptionNumber(view.substr(equals + 1), option + " " + text)};
}

struct Sweep {
  double start = 0.0;
  double stop = 0.0;
  long long count = 0;

  double at(long long i) const {
    if (i == count - 1)
      return stop;
    return start + (stop - start) * (static_cast<double>(i) / static_cast<double>(count - 1));
  }
};

Sweep parseSweep(const std::string &text) {
  const std::size_t first = text.find(':');
  const std::size_t second = first == std::string::npos ? first : text.find(':', first + 1);
  if (second == std::string::npos || text.find(':', second + 1) != std::string::npos)
    throw UsageError("--sweep " + quoteForMessage(text) + ": expected START:STOP:COUNT");
  Sweep sweep;
  const std::string_view view = text;
  sweep.start = parseOptionNumber(view.substr(0, first), "--sweep START");
  sweep.stop = parseOptionNumber(view.substr(first + 1, second - first - 1), "--sweep STOP");
  const std::string_view count = view.substr(second + 1);
  const auto [ptr, ec] = std::from_chars(count.data(), count.data() + count.size(), sweep.count);
  if (ec != std::errc() || ptr != count.data() + count.size() || sweep.count < 1)
    throw UsageError("--sweep COUNT: " + quoteForMessage(count) + " is not a whole number >= 1");
  if (sweep.count == 1 && sweep.start != sweep.stop)
    throw UsageError("--sweep with COUNT 1 needs START equal to STOP");
  return sweep;
}

// Where the free arguments come from: CSV rows or a sweep.
class RowSource {
public:
  virtual ~RowSource() = default;
  // Fills up to `capacity` rows of `columns` (one array per free argument);
  // returns how many.  An input error after some rows is kept in `pending`
  // so that the rows before it are still evaluated and written.
  virtual std::size_t fill(std::vector<std::vector<double>> &columns, std::size_t capacity,
                           std::optional<std::string> &pending) = 0;
};

class SweepSource : public RowSource {
public:
  explicit SweepSource(Sweep sweep) : sweep_(sweep) {}
  std::size_t fill(std::vector<std::vector<double>> &columns, std::size_t capacity,
                   std::optional<std::string> &) override {
    std::size_t n = 0;
    for (; n < capacity && next_ < sweep_.count; ++n, ++next_)
      columns[0][n] = sweep_.at(next_);
    return n;
  }

private:
  Sweep sweep_;
  long long next_ = 0;
};

class CsvSource : public RowSource {
public:
  CsvSource(CsvReader &reader, std::vector<std::size_t> fieldOfColumn,
            std::vector<std::string> columnNames, std::size_t headerSize)
      : reader_(reader), fieldOfColumn_(std::move(fieldOfColumn)),
        columnNames_(std::move(columnNames)), headerSize_(headerSize) {}

  std::size_t fill(std::vector<std::vector<double>> &columns, std::size_t capacity,
                   std::optional<std::string> &pending) override {
    std::size_t n = 0;
    try {
      for (; n < capacity && reader_.next(); ++n) {
        if (reader_.size() != headerSize_) {
          pending = reader_.where() + ": " + std::to_string(reader_.size()) +
                    " fields where the header has " + std::to_string(headerSize_);
          return n;
        }
        for (std::size_t c = 0; c < fieldOfColumn_.size(); ++c) {
          const std::string_view text = reader_.field(fieldOfColumn_[c]);
          const ParsedNumber parsed = parseDouble(text);
          if (parsed.error != NumberError::none) {
            pending = reader_.where() + ", column " + std::to_string(fieldOfColumn_[c] + 1) + " (" +
                      columnNames_[c] + "): " + describeNumberError(parsed.error, text);
            return n;
          }
          columns[c][n] = parsed.value;
        }
      }
    } catch (const InputError &error) {
      pending = error.what();
    }
    return n;
  }

private:
  CsvReader &reader_;
  std::vector<std::size_t> fieldOfColumn_;
  std::vector<std::string> columnNames_;
  std::size_t headerSize_;
};

// Which header field feeds each free argument.
std::vector<std::size_t> mapColumns(CsvReader &reader, const EvalOptions &options,
                                    const FunctionShape &shape, const std::vector<int> &free,
                                    const std::string &inputName) {
  std::vector<std::string> header;
  header.reserve(reader.size());
  for (std::size_t i = 0; i < reader.size(); ++i)
    header.emplace_back(reader.field(i));
  const std::vector<std::string> freeNames = namesOf(shape, free);

  std::vector<std::size_t> fields;
  if (options.columns.empty()) {
    if (header.size() != free.size())
      throw InputError(inputName + " has " + std::to_string(header.size()) + " column" +
                       (header.size() == 1 ? "" : "s") + " but " + shape.identifier + " reads " +
                       std::to_string(free.size()) + " from it (" + joined(freeNames) +
                       "); choose them with --columns");
    for (std::size_t i = 0; i < header.size(); ++i)
      fields.push_back(i);
    return fields;
  }
  if (options.columns.size() != free.size())
    throw UsageError("--columns names " + std::to_string(options.columns.size()) + " column" +
                     (options.columns.size() == 1 ? "" : "s") + " but " + shape.identifier +
                     " reads " + std::to_string(free.size()) + " from the input (" +
                     joined(freeNames) + ")");
  for (const std::string &name : options.columns) {
    const auto found = std::find(header.begin(), header.end(), name);
    if (found == header.end())
      throw InputError(inputName + " has no column " + quoteForMessage(name) +
                       " (its header: " + joined(header) + ")");
    if (std::find(found + 1, header.end(), name) != header.end())
      throw InputError(inputName + " has more than one column " + quoteForMessage(name));
    fields.push_back(static_cast<std::size_t>(found - header.begin()));
  }
  return fields;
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

  int run(RowSource &source, CsvWriter &out) {
    for (const std::string &name : shape_.argumentNames)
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
    const char *message = plugin_.lastError();
    const std::string text = message ? message : "(the plug-in gives no message)";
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

  const Plugin plugin(pathFromUtf8(options.target.library));
  const FunctionShape shape = resolveShape(plugin, options.target.id, options.target.args);

  std::vector<std::optional<double>> fixed(static_cast<std::size_t>(shape.argumentCount()));
  for (const std::string &assignment : options.sets) {
    const auto [index, value] = parseAssignment(shape, assignment, "--set");
    if (fixed[static_cast<std::size_t>(index)])
      throw UsageError("--set gives " + shape.argumentNames[static_cast<std::size_t>(index)] +
                       " more than once");
    fixed[static_cast<std::size_t>(index)] = value;
  }
  std::optional<int> feedback;
  if (options.feedback) {
    const auto [index, initial] = parseAssignment(shape, *options.feedback, "--feedback");
    if (fixed[static_cast<std::size_t>(index)])
      throw UsageError("--feedback " + shape.argumentNames[static_cast<std::size_t>(index)] +
                       " is also given by --set");
    feedback = index;
    fixed[static_cast<std::size_t>(index)] = initial; // the first row's value
  }
  std::vector<int> free;
  for (int k = 0; k < shape.argumentCount(); ++k) {
    if (!fixed[static_cast<std::size_t>(k)])
      free.push_back(k);
  }
  const std::vector<std::string> freeNames = namesOf(shape, free);

  std::unique_ptr<RowSource> source;
  std::optional<CsvReader> reader;
  File inputFile;
  const std::string inputName =
      isStandardStream(options.input) ? std::string("standard input") : options.input;
  if (options.sweep) {
    const Sweep sweep = parseSweep(*options.sweep);
    if (free.empty())
      throw UsageError("--sweep needs an argument to sweep, but --set gives them all");
    if (free.size() > 1)
      throw UsageError("--sweep generates " + freeNames[0] + "; give " +
                       joined(std::vector(freeNames.begin() + 1, freeNames.end())) + " with --set");
    source = std::make_unique<SweepSource>(sweep);
  } else {
    if (free.empty())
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
    std::vector<std::size_t> fields = mapColumns(*reader, options, shape, free, inputName);
    source = std::make_unique<CsvSource>(*reader, std::move(fields), freeNames, reader->size());
  }

  File outputFile;
  std::FILE *out = stdout;
  const std::string outputName =
      isStandardStream(options.output) ? std::string("standard output") : options.output;
  if (!isStandardStream(options.output)) {
    outputFile.reset(openFile(options.output, "wb"));
    if (!outputFile)
      throw InputError("cannot create " + options.output + ": " + std::strerror(errno));
    out = outputFile.get();
  }
  CsvWriter writer(out, outputName);
  // Feeding a result back makes every row depend on the one before.
  const std::size_t block = feedback ? 1 : static_cast<std::size_t>(options.block);
  Evaluator evaluator(plugin, shape, fixed, feedback, block);
  const int status = evaluator.run(*source, writer);
  if (outputFile && std::fclose(outputFile.release()) != 0)
    throw InputError("cannot write " + options.output + ": " + std::strerror(errno));
  return status;
}

} // namespace plughost
