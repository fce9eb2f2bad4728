// The subcommands of the command-line host: their options, as read from the
// command line, and the functions that run them.  Each returns the process's
// exit status: 0 done, 1 an evaluation or a check rule failed, 3 the plug-in
// crashed, hung, ended the process or broke the interface (info, eval,
// demo; check reports those as failing rules).  Usage, input and load
// errors are thrown (errors.hpp) and end with status 2.
#pragma once

#include "csv.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace plughost {

struct LibraryOptions {
  std::string library;
  std::optional<std::string> id;
  std::optional<int> args;
  std::optional<std::string> names; // --names A,B,C
  bool json = false;                // check: the report as JSON, one record per rule
};

struct EvalOptions {
  LibraryOptions target;
  std::string input;  // a file, or "" / "-" for standard input
  std::string output; // a file, or "" / "-" for standard output
  std::vector<std::string> columns;
  CsvFormat csv; // --separator, --decimal: the input's and the output's
  int block = 1024;
  // Threads that parse and format; none: defaultJobs() (the available cores
  // less one, from 2 to 8, 1 on one core), 1 with --feedback.
  std::optional<int> jobs;
  std::optional<std::string> sweep;
  std::vector<std::string> sets;
  std::optional<std::string> feedback;
};

struct CompareOptions {
  std::string a, b;  // each a library or a result CSV of eval
  std::string input; // a CSV of arguments; "-" standard input; "" none given
  std::optional<std::string> sweep;
  std::vector<std::string> sets;
  long long ulps = 0;
  std::optional<std::string> rows; // every differing row as CSV
  std::optional<std::string> plot; // the ulp differences as SVG
};

struct PlotOptions {
  LibraryOptions target;
  std::optional<std::string> sweep;
  std::vector<std::string> sets;
  std::optional<std::string> vary; // NAME=V1,V2,...
  std::string log;                 // "", "x", "y" or "xy"
  int points = 1000;
  std::string output; // the SVG file
};

int runInfo(const LibraryOptions &options);
int runCheck(const LibraryOptions &options);
int runEval(const EvalOptions &options);
// `pluginDir` empty: plugins/ next to the running executable, else the
// installed plug-in folder (lib/plug_functions/plugins beside its bin/).
int runDemo(const std::filesystem::path &pluginDir);
int runCompare(const CompareOptions &options);
int runPlot(const PlotOptions &options);

} // namespace plughost
