/*
 * Turns argv into a CommandLine, the options of one command, without running it. A CLI11 app is
 * built on each call with its options bound by reference to fields of the result or to local
 * variables, and app.parse fills them in. The chain of ifs at the end finds which subcommand was
 * given, sets the command and converts or copies what was held in locals. Help and version text
 * leave through CLI11's exception path as Command::exit, and parse errors leave as UsageError.
 */
#include "command_line.hpp"

#include "build_version.h"
#include "compare_plot_options.hpp"
#include "eval_input.hpp"
#include "function_shape.hpp"
#include "message_text.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <sstream>
#include <string_view>

namespace plughost {
namespace {

// Has to hold the same words as the subcommands registered below: a subcommand left out here would
// be refused as unknown when it is the first word, before CLI11 sees it.
constexpr std::array<std::string_view, 6> commandNames = {"info", "check",   "eval",
                                                          "demo", "compare", "plot"};

// The options are bound by reference, so `options` has to outlive the parse. An optional field
// stays empty when its option is absent, which tells no --args from --args 0.
void addLibraryOptions(CLI::App &command, LibraryOptions &options) {
  command.add_option("LIB", options.library, "the plug-in library (.so / .dll)")->required();
  command.add_option("--id", options.id,
                     "the function identifier to ask for (default: the file name's stem)");
  command
      .add_option("--args", options.args,
                  "the argument count (default: found from the wrong-count message)")
      ->check(CLI::Validator(
          [](const std::string &text) {
            // The whole text has to be a number: 3x stops the scan before the x, an empty text or
            // one too large for int sets an error, and -1 parses but fails count >= 0. CLI11 takes
            // an empty string from a validator as acceptance, other text as the complaint.
            int count = -1;
            const auto [end, error] =
                std::from_chars(text.data(), text.data() + text.size(), count);
            const bool whole = error == std::errc() && end == text.data() + text.size();
            return whole && count >= 0 ? std::string()
                                       : quoteForMessage(text) + " is not a count (0, 1, 2...)";
          },
          "N"));
  command.add_option("--names", options.names,
                     "A,B,C: the arguments' names, in call order (default: from the library's "
                     "description, else arg0, arg1...)");
}

// --separator's word: the character itself, or "tab".
char separatorNamed(const std::string &text) {
  if (text == "tab" || text == "\t")
    return '\t';
  // The size test comes first, so that text[0] exists and a longer word such as ;; is refused
  // instead of being cut to its first character.
  if (text.size() == 1 && std::string_view(",;|\t").find(text[0]) != std::string_view::npos)
    return text[0];
  throw UsageError("--separator " + quoteForMessage(text) +
                   ": expected ',' (the default), ';', '|' or tab");
}

// With ',' for both, 1,5 could be one number or two fields, so equal characters are refused. Thus
// --decimal ',' alone is an error, as the separator defaults to ','; with --separator ';' the
// result is {';', ','}.
CsvFormat csvFormat(const std::string &separator, const std::string &decimal) {
  if (decimal != "." && decimal != ",")
    throw UsageError("--decimal " + quoteForMessage(decimal) +
                     ": expected '.' (the default) or ','");
  const CsvFormat format{separatorNamed(separator), decimal[0]};
  if (format.separator == format.decimal)
    throw UsageError("--decimal ',' needs a separator other than ',' between fields: give "
                     "--separator ';' too, as spreadsheet programs write with decimal commas");
  return format;
}

} // namespace

CommandLine parseCommandLine(int argc, const char *const *argv) {
  // CLI11 takes a word it does not know for a stray argument and asks for a
  // subcommand; a word where the command goes is meant as one.
  if (argc > 1 && argv[1][0] != '-' &&
      std::find(commandNames.begin(), commandNames.end(), std::string_view(argv[1])) ==
          commandNames.end())
    throw UsageError(
        "unknown command " + quoteForMessage(argv[1]) +
        "; the commands are info, check, eval, demo, compare and plot (see plughost --help)");

  CommandLine line;
  CLI::App app{"plughost: inspect, check and evaluate function plug-ins", "plughost"};
  // CLI11 reads /x as an option on Windows; here every option is spelt with
  // dashes, and an argument such as /data/x.dll is a file (subcommands
  // inherit the setting).
  app.allow_windows_style_options(false);
  // Exactly one subcommand: plughost alone is an error, and the last else below can take demo as
  // given.
  app.require_subcommand(1);
  // The version names the commit (VERSION+gCOMMIT), so that a report names the build.
  app.set_version_flag("--version", "plughost " PLUG_FUNCTIONS_BUILD_VERSION);
  app.add_flag("--no-sandbox", line.noSandbox,
               "run the plug-in's child unconfined, to debug the plug-in under a debugger (it may "
               "then write files, start processes and reach plughost)");
  // ... also after the command's name.
  app.fallthrough();
  app.footer("The plug-in runs in a child process of plughost, so a plug-in that crashes, hangs or "
             "ends the process is reported as such.  Exit status: 0 done; 1 an evaluation or a "
             "check rule failed (in check, also a rule whose plug-in crashed, hung or ended the "
             "process); 2 a usage, input or load error; 3 the plug-in crashed, hung or ended the "
             "process (info, eval, demo).  PLUGHOST_TIME_LIMIT=SECONDS sets the time limit for "
             "each call into the plug-in, also each call a check rule makes (default 60).");

  LibraryOptions infoOptions;
  // Subcommands copy the app's settings when they are created, so they come after
  // app.fallthrough(); otherwise plughost info LIB --no-sandbox would not find the flag.
  CLI::App *info = app.add_subcommand(
      "info", "show the exports, init's result, the test yaml text and the argument count");
  addLibraryOptions(*info, infoOptions);

  LibraryOptions checkOptions;
  CLI::App *check = app.add_subcommand(
      "check", "check the interface contract; one PASS/FAIL line per rule, exit 1 on a FAIL");
  addLibraryOptions(*check, checkOptions);
  std::string checkFormat = "text";
  check
      ->add_option("--format", checkFormat,
                   "text (default): one PASS/FAIL line per rule; json: one record per rule "
                   "(id, verdict, detail), for scripts")
      ->check(CLI::IsMember({"text", "json"}));

  EvalOptions &evalOptions = line.eval;
  std::string columns;
  CLI::App *eval = app.add_subcommand(
      "eval", "evaluate over a CSV file (header row, one column per argument) or a sweep");
  addLibraryOptions(*eval, evalOptions.target);
  eval->add_option("FILE", evalOptions.input, "the CSV input; - or none for standard input");
  eval->add_option("-o,--output", evalOptions.output,
                   "the CSV output (default: standard output); replaced only when the run "
                   "ends with status 0 or 1, never the input file");
  eval->add_option("--columns", columns,
                   "NAME,NAME...: the input columns that feed the arguments read from the "
                   "input, in order (default: the columns named after the arguments, else all "
                   "in order); a name with a comma goes in double quotes");
  std::string separator = ",", decimal = ".";
  eval->add_option("--separator", separator,
                   "the character between fields of the input and the output: , (default), ;, "
                   "| or tab");
  eval->add_option("--decimal", decimal,
                   "the decimal separator in numbers of the input and the output: . (default) or "
                   ", (with --separator ';', as spreadsheet programs write in many European "
                   "locales)");
  eval->add_option("--block", evalOptions.block, "points per eval call (default 1024)");
  eval->add_option("--jobs", evalOptions.jobs,
                   "threads that parse and format the rows (default: the available cores less "
                   "one, from 2 to 8, 1 on one core; 1 with --feedback); the output is the same "
                   "for any number");
  eval->add_option("--sweep", evalOptions.sweep,
                   "START:STOP:COUNT: generate the first free argument, COUNT points from START "
                   "to STOP (both exactly, finite); no CSV input");
  // A vector option would otherwise take several words at once. With one word per --set, the f.csv
  // in --set x=1 f.csv is left for FILE, and TakeAll lets the option be repeated, so that --set
  // x=1 --set y=2 collects both.
  eval->add_option("--set", evalOptions.sets,
                   "NAME=VALUE or K=VALUE (K counted from 0): fix an argument at every point")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  eval->add_option("--feedback", evalOptions.feedback,
                   "NAME=INITIAL: the argument NAME at each row is the result of the row before "
                   "(INITIAL at the first)");
  eval->footer("Input lines (records) longer than 1 MiB, control characters other than TAB "
               "outside quotes, and a header that names some of the arguments but not all are "
               "input errors.");

  CLI::App *demo = app.add_subcommand(
      "demo", "evaluate every plug-in in a folder on a few points of its ordinary ranges, as its "
              "description gives them, and one failing call");
  demo->add_option("DIR", line.pluginDir,
                   "where the plug-ins are (default: plugins/ next to this program, else "
                   "../lib/plug_functions/plugins from it, as installed)");
  demo->add_option("--plugins", line.pluginDir, "the same as DIR");

  CLI::App *compare = addCompareCommand(app, line.compare);
  CLI::App *plot = addPlotCommand(app, line.plot);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &error) {
    // CLI11 reports --help and --version as exceptions too, with exit code 0; any other code is a
    // real error. Its text may quote the user's words, hence the escaping.
    if (error.get_exit_code() != 0)
      throw UsageError(escapeControlBytes(error.what()) + " (see plughost --help)");
    // The text is caught in strings, because parsing itself prints nothing. The command keeps its
    // initial value, Command::exit, so the caller has just the text and the status to deal with.
    std::ostringstream out, err;
    line.status = app.exit(error, out, err);
    line.text = out.str() + err.str();
    return line;
  }

  if (*info) {
    line.command = CommandLine::Command::info;
    line.library = infoOptions;
  } else if (*check) {
    line.command = CommandLine::Command::check;
    line.library = checkOptions;
    line.library.json = checkFormat == "json";
  } else if (*eval) {
    line.command = CommandLine::Command::eval;
    // Counting the option tells an absent --columns, which leaves the list empty for the default
    // mapping, from one given with an empty text, which is still parsed.
    if (eval->count("--columns") > 0)
      evalOptions.columns = parseColumnList(columns);
    // Done for eval alone and outside the try block: a UsageError from here goes straight to the
    // caller.
    evalOptions.csv = csvFormat(separator, decimal);
  } else if (*compare) {
    line.command = CommandLine::Command::compare;
  } else if (*plot) {
    line.command = CommandLine::Command::plot;
  } else {
    line.command = CommandLine::Command::demo;
  }
  return line;
}

} // namespace plughost
