// plughost: a command-line host for function plug-ins.  It inspects a
// library (info), checks it against the interface contract (check),
// evaluates it over CSV data or a sweep (eval), and shows the three
// plug-ins of this project at work (demo).
#include "command_line.hpp"
#include "commands.hpp"
#include "number_text.hpp"
#include "path_text.hpp"

#include <cstdio>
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
  for (int i = 0; wide && i < count; ++i) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size > 0 ? size : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, text.data(), size, nullptr, nullptr);
    text.pop_back(); // the terminating NUL
    arguments.push_back(std::move(text));
  }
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
  try {
    return runCommandLine(argc, argv);
  } catch (const std::exception &error) {
    // Load, usage and input errors alike: one line, status 2.  The message
    // may quote a file name or a plug-in's text: it stays one line.
    std::fprintf(stderr, "plughost: %s\n", plughost::escapeControlBytes(error.what()).c_str());
  }
  return usageError;
}
