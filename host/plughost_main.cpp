// plughost: a command-line host for function plug-ins.  It inspects a
// library (info), checks it against the interface contract (check),
// evaluates it over CSV data or a sweep (eval), and shows the three
// plug-ins of this project at work (demo).
#include "command_line.hpp"
#include "commands.hpp"
#include "isolation.hpp"
#include "number_text.hpp"
#include "output_file.hpp"
#include "path_text.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

namespace {

constexpr int usageError = 2;

int runCommandLine(int argc, char **argv) {
  const plughost::CommandLine line = plughost::parseCommandLine(argc, argv);
  plughost::isolation::timeLimitSeconds(); // refuses a malformed limit up front
  using Command = plughost::CommandLine::Command;
  // info, eval and demo run whole in a child that this process watches.
  if (line.command != Command::check && line.command != Command::exit &&
      !plughost::isolation::inChild()) {
    return plughost::isolation::supervise([&](const plughost::isolation::Outcome &child) {
      // A child that died before renaming its output leaves the temporary file.
      const std::string &output = line.eval.output;
      if (line.command == Command::eval && !output.empty() && output != "-") {
        std::error_code ignored;
        std::filesystem::remove(
            plughost::temporaryOutputPath(plughost::pathFromUtf8(output), child.processId),
            ignored);
      }
    });
  }
  switch (line.command) {
  case plughost::CommandLine::Command::info:
    return plughost::runInfo(line.library);
  case plughost::CommandLine::Command::check:
    return plughost::runCheck(line.library);
  case plughost::CommandLine::Command::eval:
    return plughost::runEval(line.eval);
  case plughost::CommandLine::Command::demo:
    return plughost::runDemo(plughost::pathFromUtf8(line.pluginDir));
  case plughost::CommandLine::Command::exit:
    break;
  }
  std::fputs(line.text.c_str(), stdout);
  return line.status;
}

#if defined(_WIN32)
// The arguments as UTF-8, from the UTF-16 command line: the char argv of a
// Windows program holds them in the ANSI code page, which cannot spell
// every file name.
std::vector<std::string> utf8Arguments() {
  int count = 0;
  wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  for (int i = 0; wide && i < count; ++i)
    arguments.push_back(plughost::narrow(wide[i]));
  LocalFree(wide);
  return arguments;
}
#endif

} // namespace

int main(int argc, char **argv) {
#if defined(_WIN32)
  // The same bytes as on Linux: no CR added before LF, and no end of input
  // at a Ctrl-Z.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> arguments = utf8Arguments();
  std::vector<char *> pointers;
  for (std::string &argument : arguments)
    pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  if (!arguments.empty()) {
    argc = static_cast<int>(arguments.size());
    argv = pointers.data();
  }
#endif
  plughost::isolation::start(argc, argv);
  int status = usageError;
  try {
    status = runCommandLine(argc, argv);
  } catch (const std::exception &error) {
    // Load, usage and input errors alike: one line, status 2.  The message
    // may quote a file name or a plug-in's text: it stays one line.
    std::fprintf(stderr, "plughost: %s\n", plughost::escapeControlBytes(error.what()).c_str());
  }
  plughost::isolation::finish(status);
  return status;
}
