// plughost plot: a function drawn over its first free argument as a
// self-contained SVG.  Every point is a call of its own in the child (see
// point_session.hpp), so failing points shade their stretch of the curve
// and stop nothing; the picture is written by plughost itself.
#include "command_options.hpp"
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
#include <optional>

namespace plughost {
namespace {

// What the description says of the arguments and the result, for labels.
struct Units {
  std::vector<std::string> arguments; // one per argument; empty where unknown
  std::string result;
};

// Labels are optional, so a description that cannot be read or is not valid only leaves them
// empty. The argument list is sized before the early return, because plot() indexes it with x's
// index in either case.
Units unitsOf(const std::string &library, int count) {
  Units units;
  units.arguments.resize(static_cast<std::size_t>(count));
  const DescriptionRead read = readDescription(pathFromUtf8(library));
  if (read.state != DescriptionRead::State::valid)
    return units;
  units.result = read.description->resultUnit.value_or("");
  // Units are matched by position, so a description listing another number of arguments gives none
  // of them a unit. The result's unit does not depend on that count and is kept.
  if (std::ssize(read.description->arguments) == count) {
    for (std::size_t k = 0; k < units.arguments.size(); ++k)
      units.arguments[k] = read.description->arguments[k].unit;
  }
  return units;
}

std::string withUnit(const std::string &name, const std::string &unit) {
  return unit.empty() ? name : name + " (" + unit + ")";
}

// --vary NAME=V1,V2,...: the argument and its values.
struct Variation {
  // -1 stands for no --vary. It equals no argument index, so the comparisons in planPlot() and
  // fixedText() need no separate test.
  int argument = -1;
  std::vector<double> values;
};

Variation parseVariation(const FunctionShape &shape, const std::string &text) {
  const std::size_t equals = text.find('=');
  // "T" and "T=" are both refused here, before the text is split.
  if (equals == std::string::npos || equals + 1 == text.size())
    throw UsageError("--vary " + quoteForMessage(text) + ": expected NAME=V1,V2,...");
  // The name (or index) as --set reads it.
  EvalOptions probe;
  // The value 0 is a dummy: planArguments() is run only to resolve the name, and the one entry it
  // fixes tells which argument was meant.
  probe.sets = {text.substr(0, equals) + "=0"};
  Variation variation;
  const ArgumentPlan plan = planArguments(shape, probe);
  for (std::size_t k = 0; k < plan.fixed.size(); ++k) {
    if (plan.fixed[k])
      variation.argument = static_cast<int>(k);
  }
  std::string_view values = std::string_view(text).substr(equals + 1);
  while (true) {
    // Without a further comma find() gives npos, which min() turns into the length of the rest.
    // For "1,2" the first pass takes "1" and leaves "2"; the second finds comma == size, takes "2"
    // and stops.
    const std::size_t comma = std::min(values.find(','), values.size());
    const ParsedNumber parsed = parseDouble(values.substr(0, comma));
    if (parsed.error != NumberError::none || !std::isfinite(parsed.value))
      throw UsageError("--vary: " + quoteForMessage(values.substr(0, comma)) +
                       " is not a finite number");
    variation.values.push_back(parsed.value);
    if (comma == values.size())
      break;
    values.remove_prefix(comma + 1);
  }
  return variation;
}

// The points of x: the sweep's, or `count` across the ordinary range
// (evenly spaced on a logarithmic axis when x is one).
std::vector<double> xPoints(const PlotOptions &options, plugin::Range range, bool logX,
                            const std::string &name) {
  Sweep sweep;
  if (options.sweep)
    sweep = parseSweep(*options.sweep);
  else
    sweep = {range.low, range.high, options.points};
  // The limit holds for each curve, not for all the curves of --vary together. It is checked
  // before the reserve below, so a huge count in --sweep allocates nothing.
  constexpr long long largest = 1000000;
  if (sweep.count > largest)
    throw UsageError("plot draws at most " + std::to_string(largest) + " points a curve");
  // The logarithms below need both ends above 0; the points between them are then positive too.
  if (logX && (sweep.start <= 0 || sweep.stop <= 0))
    throw UsageError("--log x needs " + name + " above 0, but it runs from " +
                     formatDouble(sweep.start) + " to " + formatDouble(sweep.stop) +
                     "; give a positive range with --sweep");
  std::vector<double> x;
  x.reserve(static_cast<std::size_t>(sweep.count));
  for (long long i = 0; i < sweep.count; ++i) {
    // The two end points come from the sweep itself, so they are free of the rounding of log10 and
    // pow. This also covers a single point, where count - 1 would make the division below 0 / 0.
    if (!logX || i == 0 || i == sweep.count - 1) {
      x.push_back(sweep.at(i));
      continue;
    }
    // Equal steps of the exponent: from 1 to 100 in 3 points, i = 1 gives t = 0.5 and 10^(0 + 0.5
    // * 2) = 10.
    const double t = static_cast<double>(i) / static_cast<double>(sweep.count - 1);
    x.push_back(std::pow(10.0, std::log10(sweep.start) +
                                   t * (std::log10(sweep.stop) - std::log10(sweep.start))));
  }
  return x;
}

struct PlotPlan {
  FunctionShape shape;
  std::vector<double> fixed; // every argument's value where it is not x
  int xArgument = -1;
  Variation variation;
};

// Gives every argument its role: fixed by --set, varied, x, or held at the middle of its range.
// With arguments a, b, c and d, --set a=1 and --vary b=1,2 make c the x axis and keep d at its
// middle.
PlotPlan planPlot(const PlotOptions &options, const FunctionShape &shape,
                  const std::vector<plugin::Range> &ranges) {
  PlotPlan plan;
  plan.shape = shape;
  EvalOptions sets;
  sets.sets = options.sets;
  const ArgumentPlan arguments = planArguments(shape, sets);
  if (options.vary) {
    plan.variation = parseVariation(shape, *options.vary);
    if (arguments.fixed[static_cast<std::size_t>(plan.variation.argument)])
      throw UsageError("--vary " +
                       shape.argumentNames[static_cast<std::size_t>(plan.variation.argument)] +
                       " is also given by --set");
  }
  const contract::Point middle = contract::middlePoint(ranges);
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    plan.fixed.push_back(arguments.fixed[k].value_or(middle[k]));
    // The first argument left free becomes x; the test on xArgument keeps later ones from
    // replacing it.
    if (!arguments.fixed[k] && static_cast<int>(k) != plan.variation.argument && plan.xArgument < 0)
      plan.xArgument = static_cast<int>(k);
  }
  if (plan.xArgument < 0)
    throw UsageError("plot needs an argument to draw over, but --set and --vary give them all");
  return plan;
}

// The subtitle: the value of every argument but x (and the varied one).
std::string fixedText(const PlotPlan &plan) {
  std::string text;
  for (std::size_t k = 0; k < plan.fixed.size(); ++k) {
    if (static_cast<int>(k) == plan.xArgument || static_cast<int>(k) == plan.variation.argument)
      continue;
    text += (text.empty() ? "" : ", ") + plan.shape.argumentNames[k] + " = " +
            formatDouble(plan.fixed[k]);
  }
  return text;
}

// One curve per value of the varied argument (one curve without --vary),
// each point evaluated on its own.
void drawCurves(PointChild &child, const PlotPlan &plan, const std::vector<double> &x,
                svg::Chart &chart) {
  // Without --vary the single 0.0 only makes the loop run once; it is never passed to the
  // function.
  const std::vector<double> values =
      plan.variation.argument >= 0 ? plan.variation.values : std::vector<double>{0.0};
  for (const double value : values) {
    // One column per argument, each with a value for every point. All start from the fixed values,
    // then x's column and the varied one are overwritten.
    std::vector<std::vector<double>> arguments;
    for (std::size_t k = 0; k < plan.fixed.size(); ++k)
      arguments.emplace_back(x.size(), plan.fixed[k]);
    arguments[static_cast<std::size_t>(plan.xArgument)] = x;
    svg::Curve curve;
    if (plan.variation.argument >= 0) {
      arguments[static_cast<std::size_t>(plan.variation.argument)].assign(x.size(), value);
      curve.label = plan.shape.argumentNames[static_cast<std::size_t>(plan.variation.argument)] +
                    " = " + formatDouble(value);
    }
    const std::vector<PointResult> results = child.evaluate(arguments, x.size());
    // These point into the strings of results, which must stay alive and unchanged until
    // failingStretches() is done. Null marks a point that succeeded.
    std::vector<const std::string *> messages;
    curve.x = x;
    for (const PointResult &result : results) {
      // A failed point still takes a place, as NaN, so that y stays in step with x.
      curve.y.push_back(result.ok ? result.value : std::nan(""));
      messages.push_back(result.ok ? nullptr : &result.message);
    }
    for (svg::Stretch &stretch : svg::failingStretches(x, messages)) {
      // The failures of all curves share one list in the chart, so the label tells which value of
      // the varied argument failed.
      if (!curve.label.empty())
        stretch.message = curve.label + ": " + stretch.message;
      chart.failures.push_back(std::move(stretch));
    }
    chart.curves.push_back(std::move(curve));
  }
}

// Until commit() any exception leaves through the destructor of output, which removes the
// temporary file and keeps an earlier picture as it was.
int plot(const PlotOptions &options) {
  refuseIrregularFile(pathFromUtf8(options.target.library));
  readLibraryBytes(pathFromUtf8(options.target.library)); // a missing or foreign file, named
  if (options.output.empty())
    throw UsageError("plot needs -o FILE.svg");
  // The file is open before the library is loaded.
  OutputFile output(pathFromUtf8(options.output));
  PointChild child(options.target.library, {"points"});
  const FunctionShape shape = child.shape();
  const std::vector<plugin::Range> ranges =
      ordinaryRanges(options.target.library, shape.argumentCount());
  const Units units = unitsOf(options.target.library, shape.argumentCount());
  const PlotPlan plan = planPlot(options, shape, ranges);
  // planPlot() throws when no argument is left for x, so the index is not negative here.
  const auto xIndex = static_cast<std::size_t>(plan.xArgument);

  svg::Chart chart;
  // Each letter is looked for on its own, so "xy" and "yx" both make the two axes logarithmic.
  chart.logX = options.log.find('x') != std::string::npos;
  chart.logY = options.log.find('y') != std::string::npos;
  const std::vector<double> x =
      xPoints(options, ranges[xIndex], chart.logX, shape.argumentNames[xIndex]);
  chart.title = shape.identifier;
  chart.subtitle = fixedText(plan);
  chart.xLabel = withUnit(shape.argumentNames[xIndex], units.arguments[xIndex]);
  chart.yLabel = withUnit(shape.identifier, units.result);
  drawCurves(child, plan, x, chart);
  child.end();

  const std::string svg = svg::render(chart);
  // The stream is buffered, so a full disk may show only when commit() closes the file; both
  // places report it.
  if (std::fwrite(svg.data(), 1, svg.size(), output.get()) != svg.size())
    throw InputError("cannot write " + options.output + ": " + std::strerror(errno));
  // The summary follows the commit, so "wrote" is printed only once the file is in place.
  output.commit();
  std::printf("wrote %s: %zu curve%s of %zu point%s over %s, %zu failing stretch%s\n",
              escapeControlBytes(options.output).c_str(), chart.curves.size(),
              chart.curves.size() == 1 ? "" : "s", x.size(), x.size() == 1 ? "" : "s",
              escapeControlBytes(shape.argumentNames[xIndex]).c_str(), chart.failures.size(),
              chart.failures.size() == 1 ? "" : "es");
  const std::string xName = escapeControlBytes(shape.argumentNames[xIndex]);
  for (const svg::Stretch &stretch : chart.failures) {
    // A stretch of one point has equal ends and is printed as "at" instead of a range.
    if (stretch.firstX == stretch.lastX)
      std::printf("  %s at %s: %s\n", xName.c_str(), formatDouble(stretch.firstX).c_str(),
                  stretch.message.c_str());
    else
      std::printf("  %s from %s to %s: %s\n", xName.c_str(), formatDouble(stretch.firstX).c_str(),
                  formatDouble(stretch.lastX).c_str(), stretch.message.c_str());
  }
  // Failing points are part of the picture and do not change the exit status.
  return 0;
}

} // namespace

int runPlot(const PlotOptions &options) {
  // The child runs this same command, so this test must come first: there it answers the calls of
  // PointChild instead of plotting.
  if (isolation::inChild())
    return servePoints(options.target);
  try {
    return plot(options);
  } catch (const PluginFault &fault) {
    std::fprintf(stderr, "plughost: %s\n", escapeControlBytes(fault.message).c_str());
    return isolation::pluginFaultStatus;
  }
}

} // namespace plughost
