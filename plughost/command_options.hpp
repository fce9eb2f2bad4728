// The subcommands of the command-line host: their options, as read from the
// command line, and the functions that run them.  Each returns the process's
// exit status: 0 done, 1 an evaluation or a check failed.  Usage and input
// errors are thrown (UsageError, InputError, LoadError) and end with status 2.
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
  std::optional<int> jobs; // threads that parse and format; none: one per available core
  std::optional<std::string> sweep;
  std::vector<std::string> sets;
  std::optional<std::string> feedback;
};

int runInfo(const LibraryOptions &options);
int runCheck(const LibraryOptions &options);
int runEval(const EvalOptions &options);
// `pluginDir` empty: plugins/ next to the running executable, else the
// installed plug-in folder (lib/plug_functions/plugins beside its bin/).
int runDemo(const std::filesystem::path &pluginDir);

} // namespace plughost
