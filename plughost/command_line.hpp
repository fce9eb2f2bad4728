// plughost's command line, read into the options of one command, apart from
// running it (so that the fuzz target can read command lines in-process).
#pragma once

#include "command_options.hpp"

#include <string>

namespace plughost {

struct CommandLine {
  enum class Command { info, check, eval, demo, compare, plot, exit };
  Command command = Command::exit;
  LibraryOptions library; // info and check
  EvalOptions eval;
  std::string pluginDir;  // demo, UTF-8
  bool noSandbox = false; // the plug-in's child runs unconfined (for a debugger)
  CompareOptions compare;
  PlotOptions plot;
  // Command::exit: what --help or --version print to standard output, and
  // the status to end with.
  std::string text;
  int status = 0;
};

// Reads the command line (argv[0] is the program).  Throws UsageError, one
// line, for anything that cannot be read.
CommandLine parseCommandLine(int argc, const char *const *argv);

} // namespace plughost
