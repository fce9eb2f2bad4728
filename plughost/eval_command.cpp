// plughost eval: CSV (or a sweep) in, CSV out, in blocks of a fixed size.
#include "command_options.hpp"
#include "csv.hpp"
#include "description_reader.hpp"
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

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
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

// The pipeline's plan: the pool, the blocks, where each argument comes from.
JobsPlan planRun(const EvalOptions &options, const ArgumentPlan &plan,
                 std::vector<std::string> header) {
  JobsPlan run;
  // A result fed back makes the rows one sequence: one row at a time, on
  // one thread.
  run.jobs = plan.feedback
                 ? 1
                 : static_cast<std::size_t>(options.jobs.value_or(static_cast<int>(defaultJobs())));
  run.block = plan.feedback ? 1 : static_cast<std::size_t>(options.block);
  run.fixed = plan.fixed;
  for (const int k : plan.free)
    run.free.push_back(static_cast<std::size_t>(k));
  if (plan.feedback)
    run.feedback = static_cast<std::size_t>(*plan.feedback);
  run.header = std::move(header);
  return run;
}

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
    }

    CsvWriter writer(out, outputName, options.csv);
    std::vector<std::string> header = std::move(titles);
    header.push_back(shape.identifier);
    const JobsPlan jobsPlan = planRun(options, plan, std::move(header));
    std::optional<CsvRest> rest;
    if (reader)
      rest.emplace(CsvRest{*reader, in, inputName, csvMap});
    std::optional<std::string> failure;
    const int status = runEvalJobs(jobsPlan, sweeping ? std::optional<Sweep>(sweep) : std::nullopt,
                                   rest, child, writer, failure);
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
