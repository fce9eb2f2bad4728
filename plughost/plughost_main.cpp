// plughost: a command-line host for function plug-ins.  It inspects a
// library (info), checks it against the interface contract (check),
// evaluates it over CSV data or a sweep (eval), and shows the three
// plug-ins of this project at work (demo).
#include "command_line.hpp"
#include "command_options.hpp"
#include "isolation.hpp"
#include "message_text.hpp"
#include "path_text.hpp"
#include "plugin_library.hpp"
#include "sandbox.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

namespace {

constexpr int usageError = 2;

// A child confines itself before it loads anything; the parent closes
// its own /proc entries.
void confine(bool noSandbox) {
  if (plughost::isolation::inChild()) {
    plughost::sandbox::confineChild(!noSandbox);
    plughost::isolation::reportSandbox();
  } else if (noSandbox)
    std::fputs("plughost: --no-sandbox: the plug-in runs unconfined; it may write files, start "
               "processes and reach plughost\n",
               stderr);
  else
    plughost::sandbox::protectParent();
}

int runCommandLine(int argc, char **argv) {
  const plughost::CommandLine line = plughost::parseCommandLine(argc, argv);
  plughost::isolation::timeLimitSeconds(); // refuses a malformed limit up front
  using Command = plughost::CommandLine::Command;
  if (line.command != Command::exit)
    confine(line.noSandbox);
  const bool inspects = line.command == Command::info || line.command == Command::check;
  if (inspects && !plughost::isolation::inChild())
    plughost::refuseIrregularFile(plughost::pathFromUtf8(line.library.library));
  // info and demo run whole in a child that this process watches; check and
  // eval talk with children of their own.
  if (line.command == Command::info && !plughost::isolation::inChild())
    return plughost::isolation::supervise({}, [](const plughost::isolation::Outcome &outcome) {
      std::printf("%-12s%s\n", "sandbox", plughost::sandbox::describe(outcome.sandbox).c_str());
    });
  if (line.command == Command::demo && !plughost::isolation::inChild())
    return plughost::isolation::supervise();
  switch (line.command) {
  case plughost::CommandLine::Command::info:
    return plughost::runInfo(line.library);
  case plughost::CommandLine::Command::check:
    return plughost::runCheck(line.library);
  case plughost::CommandLine::Command::eval:
    return plughost::runEval(line.eval);
  case plughost::CommandLine::Command::demo:
    return plughost::runDemo(plughost::pathFromUtf8(line.pluginDir));
  case plughost::CommandLine::Command::compare:
    return plughost::runCompare(line.compare);
  case plughost::CommandLine::Command::plot:
    return plughost::runPlot(line.plot);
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
  // Output that did not arrive is an error of every command (a full
  // device, an I/O error); a reader that went away ends this process by
  // SIGPIPE, as any writer in a pipe, before this.
  errno = 0;
  if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && status != usageError) {
    // (An error already reported its one line.)
    std::fprintf(stderr, "plughost: cannot write standard output: %s\n",
                 std::strerror(errno != 0 ? errno : EIO));
    if (status != plughost::isolation::pluginFaultStatus)
      status = usageError;
  }
  plughost::isolation::finish(status);
  return status;
}
