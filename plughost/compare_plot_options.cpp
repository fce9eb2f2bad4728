/*
 * Registers the compare and plot subcommands on a CLI11 app and binds their options to structs
 * that the caller owns. Nothing is evaluated here: the values arrive when the caller parses, so
 * the structs have to live until then. The returned pointers belong to the app and let the caller
 * ask afterwards which subcommand was given.
 */
#include "compare_plot_options.hpp"

#include <CLI/CLI.hpp>

namespace plughost {
namespace {

void addPointOptions(CLI::App &command, std::optional<std::string> &sweep,
                     std::vector<std::string> &sets) {
  command.add_option("--sweep", sweep,
                     "START:STOP:COUNT: the first free argument, COUNT points from START to STOP "
                     "(both exactly); the others at the middle of their ordinary ranges");
  // One word per --set, repeatable: in compare A B --set x=1 f.csv the last word is still FILE.
  command
      .add_option("--set", sets,
                  "NAME=VALUE or K=VALUE (K counted from 0): fix an argument at every point")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

} // namespace

CLI::App *addCompareCommand(CLI::App &app, CompareOptions &options) {
  CLI::App *compare = app.add_subcommand(
      "compare", "compare two builds of a function point by point: each a library or a result "
                 "CSV of eval; exit 1 when a row differs by more than --ulps or the failures "
                 "differ");
  // CLI11 fills positional arguments in the order they are registered, so A, B and FILE have to
  // stay in this order.
  compare->add_option("A", options.a, "a library, or a CSV that eval wrote")->required();
  compare->add_option("B", options.b, "a library, or a CSV that eval wrote")->required();
  compare->add_option("FILE", options.input,
                      "the arguments as CSV (- for standard input); default: the argument "
                      "columns of a CSV side, else a seeded sample of the ordinary ranges and "
                      "their edges");
  addPointOptions(*compare, options.sweep, options.sets);
  // judge casts this limit to an unsigned number, where -1 would become 2^64 - 1 and let every
  // numeric difference pass; negative values are therefore stopped here.
  compare
      ->add_option("--ulps", options.ulps,
                   "N: the largest distance in units in the last place that still agrees "
                   "(default 0: the same bits; a NaN equals a NaN)")
      ->check(CLI::NonNegativeNumber);
  compare->add_option("--rows", options.rows, "FILE: write every differing row as CSV");
  compare->add_option("--plot", options.plot,
                      "FILE.svg: draw the distance in ulps over the first argument that varies");
  return compare;
}

CLI::App *addPlotCommand(CLI::App &app, PlotOptions &options) {
  CLI::App *plot = app.add_subcommand(
      "plot", "draw the function over its first free argument as a self-contained SVG, each "
              "point evaluated on its own; failing stretches shaded and named");
  // Of the target's fields plot sets the library alone; id, args and names stay empty.
  plot->add_option("LIB", options.target.library, "the plug-in library (.so / .dll)")->required();
  addPointOptions(*plot, options.sweep, options.sets);
  plot->add_option("--vary", options.vary, "NAME=V1,V2,...: one curve per value of NAME");
  // The check runs on a given word, so the empty default, which is not in the list, still stands
  // for no --log.
  plot->add_option("--log", options.log, "x, y or xy: logarithmic axes")
      ->check(CLI::IsMember({"x", "y", "xy"}));
  plot->add_option("--points", options.points, "points per curve (default 1000)")
      ->check(CLI::Range(2, 1000000));
  plot->add_option("-o,--output", options.output, "the SVG file to write")->required();
  return plot;
}

} // namespace plughost
