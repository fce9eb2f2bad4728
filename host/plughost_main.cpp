// plughost: a command-line host for function plug-ins.  It inspects a
// library (info), checks it against the interface contract (check),
// evaluates it over CSV data or a sweep (eval), and shows the three
// plug-ins of this project at work (demo).
#include "command_line.hpp"
#include "commands.hpp"
#include "number_text.hpp"

#include <cstdio>
#include <exception>
#include <string>

namespace {

constexpr int usageError = 2;

int runCommandLine(int argc, char **argv) {
  const plughost::CommandLine line = plughost::parseCommandLine(argc, argv);
  switch (line.command) {
  case plughost::CommandLine::Command::info:
    return plughost::runInfo(line.library);
  case plughost::CommandLine::Command::check:
    return plughost::runCheck(line.library);
  case plughost::CommandLine::Command::eval:
    return plughost::runEval(line.eval);
  case plughost::CommandLine::Command::demo:
    return plughost::runDemo(line.pluginDir);
  case plughost::CommandLine::Command::exit:
    break;
  }
  std::fputs(line.text.c_str(), stdout);
  return line.status;
}

} // namespace

int main(int argc, char **argv) {
  try {
    return runCommandLine(argc, argv);
  } catch (const std::exception &error) {
    // Load, usage and input errors alike: one line, status 2.  The message
    // may quote a file name or a plug-in's text: it stays one line.
    std::fprintf(stderr, "plughost: %s\n", plughost::escapeControlBytes(error.what()).c_str());
  }
  return usageError;
}
