// plughost compare: two builds of a function, each a library or a result
// CSV of eval, point by point.  Libraries are evaluated each in a child of
// its own on the same inputs, every point with a call of its own, and the
// parent judges every reply; the two sides' values are compared by their
// bits and their distance in units in the last place.
#include "command_options.hpp"
#include "compare_report.hpp"
#include "contract.hpp"
#include "csv.hpp"
#include "description_reader.hpp"
#include "eval_input.hpp"
#include "function_shape.hpp"
#include "isolation.hpp"
#include "message_text.hpp"
#include "number_text.hpp"
#include "output_file.hpp"
#include "path_text.hpp"
#include "plugin_library.hpp"
#include "point_session.hpp"
#include "sample_points.hpp"
#include "svg_plot.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>
#include <optional>

namespace plughost {
namespace {

// Points drawn from the ordinary ranges when no input is given, beside the
// ranges' edges; the seed makes every run and every platform draw the same.
constexpr int sampledPoints = 1000;
constexpr std::uint64_t sampleSeed = 31;

struct FileCloser {
  void operator()(std::FILE *file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A library file starts with the magic of an executable format; anything
// else is taken for a CSV.
bool isLibraryFile(const std::string &name) {
  refuseIrregularFile(pathFromUtf8(name));
  const File file(openFile(name, "rb"));
  if (!file)
    throw InputError("cannot open " + name + ": " + std::strerror(errno));
  unsigned char magic[4] = {};
  const std::size_t read = std::fread(magic, 1, sizeof magic, file.get());
  const bool elf =
      read == 4 && magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
  const bool pe = read >= 2 && magic[0] == 'M' && magic[1] == 'Z';
  return elf || pe;
}

// One side of the comparison: a library in its child, or a CSV's rows.
struct Side {
  std::string name;
  std::unique_ptr<PointChild> child;
  FunctionShape shape;
  std::optional<ResultTable> table;
};

// The inputs when none are given: the ranges' edges and a seeded sample,
// as check draws them, with every --set argument at its value.
Inputs sampledInputs(const std::vector<plugin::Range> &ranges, const ArgumentPlan &plan) {
  std::vector<plugin::Range> drawn = ranges;
  for (std::size_t k = 0; k < drawn.size(); ++k) {
    if (plan.fixed[k])
      drawn[k] = {*plan.fixed[k], *plan.fixed[k]};
  }
  std::vector<contract::Point> points = contract::edgePoints(drawn);
  const std::vector<contract::Point> random =
      contract::randomPoints(drawn, sampledPoints, sampleSeed);
  points.insert(points.end(), random.begin(), random.end());
  Inputs inputs;
  inputs.arguments.assign(drawn.size(), {});
  for (const contract::Point &point : points) {
    for (std::size_t k = 0; k < drawn.size(); ++k)
      inputs.arguments[k].push_back(point[k]);
  }
  inputs.rows = points.size();
  return inputs;
}

// The inputs of a sweep: the first free argument swept, the other free
// ones at the middle of their ranges.
Inputs sweptInputs(const Sweep &sweep, const std::vector<plugin::Range> &ranges,
                   const ArgumentPlan &plan) {
  if (plan.free.empty())
    throw UsageError("--sweep needs an argument to sweep, but --set gives them all");
  const contract::Point middle = contract::middlePoint(ranges);
  Inputs inputs;
  inputs.rows = static_cast<std::size_t>(sweep.count);
  for (std::size_t k = 0; k < ranges.size(); ++k)
    inputs.arguments.emplace_back(inputs.rows, plan.fixed[k].value_or(middle[k]));
  auto &swept = inputs.arguments[static_cast<std::size_t>(plan.free.front())];
  for (long long i = 0; i < sweep.count; ++i)
    swept[static_cast<std::size_t>(i)] = sweep.at(i);
  return inputs;
}

// The inputs from a CSV of arguments, read as eval reads its input.
Inputs csvInputs(const std::string &input, const FunctionShape &shape, const ArgumentPlan &plan) {
  const bool standard = input == "-";
  const std::string name = standard ? std::string("standard input") : input;
  File file;
  if (!standard) {
    file.reset(openFile(input, "rb"));
    if (!file)
      throw InputError("cannot open " + input + ": " + std::strerror(errno));
  }
  if (plan.free.empty())
    throw UsageError("--set gives every argument, so nothing is read from " + name);
  CsvReader reader(standard ? stdin : file.get(), name);
  if (!reader.next())
    throw InputError(name + " is empty; expected a header row");
  CsvSource source(reader, mapColumns(reader, {}, shape, plan.free, name));
  constexpr std::size_t chunk = 4096;
  std::vector<std::vector<double>> columns(plan.free.size(), std::vector<double>(chunk));
  Inputs inputs;
  for (std::size_t k = 0; k < plan.fixed.size(); ++k)
    inputs.arguments.emplace_back();
  std::optional<std::string> pending;
  while (const std::size_t n = source.fill(columns, chunk, pending)) {
    for (std::size_t k = 0; k < plan.fixed.size(); ++k) {
      if (plan.fixed[k])
        inputs.arguments[k].insert(inputs.arguments[k].end(), n, *plan.fixed[k]);
    }
    for (std::size_t c = 0; c < plan.free.size(); ++c) {
      auto &argument = inputs.arguments[static_cast<std::size_t>(plan.free[c])];
      argument.insert(argument.end(), columns[c].begin(),
                      columns[c].begin() + static_cast<std::ptrdiff_t>(n));
    }
    inputs.rows += n;
    if (pending)
      break;
  }
  if (pending)
    throw InputError(*pending);
  return inputs;
}

// The library sides' shape: both take the same number of arguments.
FunctionShape commonShape(const Side &a, const Side &b) {
  if (a.child && b.child && a.shape.argumentCount() != b.shape.argumentCount())
    throw UsageError(a.name + " takes " + std::to_string(a.shape.argumentCount()) + " and " +
                     b.name + " " + std::to_string(b.shape.argumentCount()) +
                     " arguments; they are not builds of one function");
  return a.child ? a.shape : b.shape;
}

// A CSV side's argument columns as the inputs of a library side: matched
// by name when the header names the library's arguments, else in order.
Inputs inputsOfTable(const ResultTable &table, const FunctionShape &shape) {
  if (std::ssize(table.names) != shape.argumentCount())
    throw InputError(table.source + " has " + std::to_string(table.names.size()) +
                     " argument columns but " + shape.identifier + " takes " +
                     std::to_string(shape.argumentCount()) + " arguments");
  Inputs inputs;
  inputs.rows = table.rows;
  for (std::size_t k = 0; k < table.names.size(); ++k) {
    std::size_t column = k;
    for (std::size_t c = 0; c < table.names.size(); ++c) {
      if (table.names[c] == shape.argumentNames[k])
        column = c;
    }
    inputs.arguments.push_back(table.arguments[column]);
  }
  return inputs;
}

Side openSide(const std::string &name, const char *which) {
  Side side;
  side.name = name;
  if (isLibraryFile(name)) {
    readLibraryBytes(pathFromUtf8(name)); // a library for another system, named
    side.child = std::make_unique<PointChild>(name, isolation::Fields{"points", which});
  } else {
    side.table = readResultTable(name);
  }
  return side;
}

// What the two sides are compared on.
Inputs chooseInputs(const CompareOptions &options, const Side &a, const Side &b,
                    const FunctionShape &shape) {
  const Side *table = a.table ? &a : b.table ? &b : nullptr;
  if (table) {
    if (!options.input.empty() || options.sweep || !options.sets.empty())
      throw UsageError(table->name + " is a result CSV: its argument columns are the inputs, so "
                                     "FILE, --sweep and --set do not apply");
    return a.table && b.table ? inputsOfTable(*a.table, tableShape(*a.table))
                              : inputsOfTable(table->table.value(), shape);
  }
  if (!options.input.empty() && options.sweep)
    throw UsageError("--sweep generates the input; do not give an input file as well");
  EvalOptions planned;
  planned.sets = options.sets;
  const ArgumentPlan plan = planArguments(shape, planned);
  if (!options.input.empty())
    return csvInputs(options.input, shape, plan);
  const std::vector<plugin::Range> ranges =
      ordinaryRanges(a.child ? a.name : b.name, shape.argumentCount());
  if (options.sweep)
    return sweptInputs(parseSweep(*options.sweep), ranges, plan);
  return sampledInputs(ranges, plan);
}

std::vector<PointResult> resultsOf(Side &side, const Inputs &inputs) {
  if (side.table)
    return side.table->results;
  return side.child->evaluate(inputs.arguments, inputs.rows);
}

// The ulp differences over the first argument that varies, in its order:
// differing rows at their distance, identical ones at 0, rows whose
// failures disagree shaded with both sides' words.
std::string ulpChart(const ComparedRows &rows, const Verdict &verdict,
                     const CompareOptions &options) {
  std::size_t over = 0;
  for (std::size_t k = 0; k < rows.inputs.arguments.size(); ++k) {
    const std::vector<double> &values = rows.inputs.arguments[k];
    if (std::any_of(values.begin(), values.end(), [&](double v) { return v != values.front(); })) {
      over = k;
      break;
    }
  }
  std::vector<std::size_t> order(rows.inputs.rows);
  std::iota(order.begin(), order.end(), std::size_t{0});
  const std::vector<double> &input = rows.inputs.arguments.empty()
                                         ? std::vector<double>(rows.inputs.rows, 0.0)
                                         : rows.inputs.arguments[over];
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t i, std::size_t j) { return input[i] < input[j]; });
  std::vector<double> distance(rows.inputs.rows, 0.0);
  std::vector<std::string> disagreement(rows.inputs.rows);
  for (const Verdict::Row &row : verdict.rows) {
    if (row.failures) {
      const PointResult &a = rows.a[row.row], &b = rows.b[row.row];
      disagreement[row.row] = "A: " + (a.ok ? std::string("a value") : a.message) +
                              ", B: " + (b.ok ? std::string("a value") : b.message);
    }
    distance[row.row] = row.failures || !row.ulps ? std::nan("") : static_cast<double>(*row.ulps);
  }
  svg::Chart chart;
  chart.title = "ulps between A and B";
  chart.subtitle = "A: " + options.a + ", B: " + options.b;
  chart.xLabel = rows.names.empty() ? std::string("row") : rows.names[over];
  chart.yLabel = "distance (ulps)";
  chart.markers = true;
  svg::Curve curve;
  std::vector<const std::string *> messages;
  for (const std::size_t i : order) {
    curve.x.push_back(input[i]);
    curve.y.push_back(rows.a[i].ok && rows.b[i].ok ? distance[i] : std::nan(""));
    messages.push_back(disagreement[i].empty() ? nullptr : &disagreement[i]);
  }
  chart.failures = svg::failingStretches(curve.x, messages);
  chart.curves.push_back(std::move(curve));
  return svg::render(chart);
}

int compare(const CompareOptions &options) {
  if (options.a.empty() || options.b.empty())
    throw UsageError("compare needs two sides, A and B");
  // Every file is open before a library is loaded.
  std::optional<OutputFile> rowsFile;
  if (options.rows)
    rowsFile.emplace(pathFromUtf8(*options.rows));
  std::optional<OutputFile> plotFile;
  if (options.plot)
    plotFile.emplace(pathFromUtf8(*options.plot));
  Side a = openSide(options.a, "a");
  Side b = openSide(options.b, "b");
  if (a.child)
    a.shape = a.child->shape();
  if (b.child)
    b.shape = b.child->shape();
  if (a.table && b.table)
    a.shape = b.shape = tableShape(*a.table);
  const FunctionShape shape = commonShape(a, b);
  const Inputs inputs = chooseInputs(options, a, b, shape);
  if (a.table && b.table)
    requireSameInputs(*a.table, *b.table);
  ComparedRows rows;
  rows.names = shape.argumentNames;
  rows.inputs = inputs;
  rows.a = resultsOf(a, inputs);
  rows.b = resultsOf(b, inputs);
  if (a.child)
    a.child->end();
  if (b.child)
    b.child->end();
  const Verdict verdict = judge(rows, options.ulps);
  printReport(rows, verdict, options.a, options.b, stdout);
  if (rowsFile) {
    CsvWriter writer(rowsFile->get(), *options.rows);
    writeDifferingRows(rows, verdict, writer);
    writer.flush();
    rowsFile->commit();
  }
  if (plotFile) {
    const std::string svg = ulpChart(rows, verdict, options);
    if (std::fwrite(svg.data(), 1, svg.size(), plotFile->get()) != svg.size())
      throw InputError("cannot write " + *options.plot + ": " + std::strerror(errno));
    plotFile->commit();
  }
  return verdict.agrees() ? 0 : 1;
}

} // namespace

int runCompare(const CompareOptions &options) {
  if (isolation::inChild()) {
    const isolation::Fields &task = isolation::task();
    LibraryOptions library;
    library.library = task.size() == 2 && task[1] == "b" ? options.b : options.a;
    return servePoints(library);
  }
  try {
    return compare(options);
  } catch (const PluginFault &fault) {
    std::fprintf(stderr, "plughost: %s\n", escapeControlBytes(fault.message).c_str());
    return isolation::pluginFaultStatus;
  }
}

} // namespace plughost
