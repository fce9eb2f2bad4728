// plughost: a command-line host for function plug-ins.  It inspects a
// library (info), checks it against the interface contract (check),
// evaluates it over CSV data or a sweep (eval), and shows the three
// plug-ins of this project at work (demo).
#include "commands.hpp"
#include "csv.hpp"
#include "function_shape.hpp"
#include "path_text.hpp"
#include "plugin.hpp"

#include <CLI/CLI.hpp>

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

void addLibraryOptions(CLI::App &command, plughost::LibraryOptions &options) {
  command.add_option("LIB", options.library, "the plug-in library (.so / .dll)")->required();
  command.add_option("--id", options.id,
                     "the function identifier to ask for (default: the file name's stem)");
  command
      .add_option("--args", options.args,
                  "the argument count (default: found from the wrong-count message)")
      ->check(CLI::NonNegativeNumber);
}

int runCommandLine(int argc, char **argv) {
  CLI::App app{"plughost: inspect, check and evaluate function plug-ins", "plughost"};
  // CLI11 reads /x as an option on Windows; here every option is spelt with
  // dashes, and an argument such as /data/x.dll is a file (subcommands
  // inherit the setting).
  app.allow_windows_style_options(false);
  app.require_subcommand(1);
  app.set_version_flag("--version", "plughost 1.0.0");

  plughost::LibraryOptions infoOptions;
  CLI::App *info = app.add_subcommand(
      "info", "show the exports, init's result, the test yaml text and the argument count");
  addLibraryOptions(*info, infoOptions);

  plughost::LibraryOptions checkOptions;
  CLI::App *check = app.add_subcommand(
      "check", "check the interface contract; one PASS/FAIL line per rule, exit 1 on a FAIL");
  addLibraryOptions(*check, checkOptions);

  plughost::EvalOptions evalOptions;
  CLI::App *eval = app.add_subcommand(
      "eval", "evaluate over a CSV file (header row, one column per argument) or a sweep");
  addLibraryOptions(*eval, evalOptions.target);
  eval->add_option("FILE", evalOptions.input, "the CSV input; - or none for standard input");
  eval->add_option("-o,--output", evalOptions.output, "the CSV output (default: standard output)");
  eval->add_option("--columns", evalOptions.columns,
                   "the input columns, by header name, that feed the arguments read from the "
                   "input, in order")
      ->delimiter(',');
  eval->add_option("--block", evalOptions.block, "points per eval call (default 1024)");
  eval->add_option("--sweep", evalOptions.sweep,
                   "START:STOP:COUNT: generate the first free argument, COUNT points from START "
                   "to STOP; no CSV input");
  eval->add_option("--set", evalOptions.sets,
                   "NAME=VALUE or K=VALUE (K counted from 0): fix an argument at every point")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  eval->add_option("--feedback", evalOptions.feedback,
                   "NAME=INITIAL: the argument NAME at each row is the result of the row before "
                   "(INITIAL at the first)");

  std::string pluginDir;
  CLI::App *demo = app.add_subcommand(
      "demo", "evaluate the three plug-ins of this project on small samples, and one failing call");
  demo->add_option("--plugins", pluginDir,
                   "where the plug-ins are (default: plugins/ next to this program)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &error) {
    if (error.get_exit_code() == 0)
      return app.exit(error);
    std::fprintf(stderr, "plughost: %s (see plughost --help)\n", error.what());
    return usageError;
  }

  try {
    if (*info)
      return plughost::runInfo(infoOptions);
    if (*check)
      return plughost::runCheck(checkOptions);
    if (*eval)
      return plughost::runEval(evalOptions);
    return plughost::runDemo(plughost::pathFromUtf8(pluginDir));
  } catch (const std::exception &error) {
    // Load, usage and input errors alike: one line, status 2.
    std::fprintf(stderr, "plughost: %s\n", error.what());
  }
  return usageError;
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
    std::fprintf(stderr, "plughost: %s\n", error.what());
  }
  return usageError;
}
