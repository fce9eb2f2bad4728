// plughost info and plughost demo.
#include "command_options.hpp"
#include "description_reader.hpp"
#include "function_shape.hpp"
#include "isolation.hpp"
#include "library_exports.hpp"
#include "message_text.hpp"
#include "number_text.hpp"
#include "path_text.hpp"
#include "plugin_library.hpp"
#include "text_list.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace plughost {
namespace {

// Every value may hold text from the file (export and library names) or
// from its name: escaped, so that it stays on its line.
// A field whose text may come from the library (its exports, its
// description, what it answers).
void printField(const char *label, const std::string &value) {
  // The label is padded to twelve columns, so a label of twelve or more characters would run
  // straight into its value; the indented "  arg0" lines fit the same column.
  std::printf("%-12s%s\n", label, escapeLibraryText(value).c_str());
}

// A field of the user's own text: the file name as given.
void printUserField(const char *label, const std::string &value) {
  std::printf("%-12s%s\n", label, escapeControlBytes(value).c_str());
}

std::string yesNo(const void *function) { return function ? "yes" : "MISSING"; }

// A readable table: one column per argument and one for the result.
class Table {
public:
  // The header becomes row 0. print() relies on that: it takes the number of columns from the
  // first row and draws the rule beneath it.
  explicit Table(std::vector<std::string> header) { rows_.push_back(std::move(header)); }
  // Each row must hold as many values as the header has names, because print() indexes the rows by
  // the header's columns and the widths by the row's cells, without a check.
  void add(const std::vector<double> &values) {
    std::vector<std::string> row;
    for (const double value : values) {
      char text[maxDoubleText];
      // A NaN takes the project's own spelling from formatDouble. Other values get at most ten
      // significant digits, so 0.1 + 0.2 shows as 0.3 and a third as 0.3333333333.
      const auto end =
          std::isnan(value)
              ? formatDouble(text, text + sizeof text, value)
              : std::to_chars(text, text + sizeof text, value, std::chars_format::general, 10).ptr;
      // to_chars writes no terminating zero, so the cell is built from the pointer range and not
      // from a C string.
      row.emplace_back(text, end);
    }
    rows_.push_back(std::move(row));
  }
  void print() const {
    // The widths need a full pass over the rows before the first line is printed, since the last
    // row may hold the widest cell.
    std::vector<std::size_t> widths(rows_.front().size());
    for (const auto &row : rows_) {
      for (std::size_t c = 0; c < row.size(); ++c)
        widths[c] = std::max(widths[c], row[c].size());
    }
    for (std::size_t r = 0; r < rows_.size(); ++r) {
      std::string line = " ";
      // Cells are right-aligned with a gap of two: in a column five wide, "0.5" gets 5 - 3 + 2 = 4
      // blanks before it. The unsigned subtraction cannot wrap, because each width is the maximum
      // over its column.
      for (std::size_t c = 0; c < widths.size(); ++c)
        line += std::string(widths[c] - rows_[r][c].size() + 2, ' ') + rows_[r][c];
      std::printf("%s\n", line.c_str());
      if (r == 0) {
        std::string rule = " ";
        for (const std::size_t width : widths)
          rule += "  " + std::string(width, '-');
        std::printf("%s\n", rule.c_str());
      }
    }
  }

private:
  std::vector<std::vector<std::string>> rows_;
};

// Finds the folder of the running program, not the one it was started from. The current folder is
// only the fallback when the system does not tell.
std::filesystem::path executableDirectory() {
#if defined(_WIN32)
  wchar_t buffer[32768];
  const DWORD length = GetModuleFileNameW(nullptr, buffer, sizeof buffer / sizeof buffer[0]);
  // Zero means the call failed, and a length equal to the buffer size means that the path was cut
  // short; neither gives a usable folder.
  if (length == 0 || length >= sizeof buffer / sizeof buffer[0])
    return std::filesystem::current_path();
  return std::filesystem::path(std::wstring(buffer, length)).parent_path();
#else
  // With an error_code, a system without /proc leads to the fallback below and not to an
  // exception.
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::current_path() : self.parent_path();
#endif
}

// The plug-ins next to the tool: plugins/ beside it in a build tree, or
// lib/plug_functions/plugins/ beside its bin/ folder when installed.
std::filesystem::path defaultPluginDirectory() {
  const std::filesystem::path self = executableDirectory();
  std::filesystem::path beside = self / "plugins";
  if (std::filesystem::is_directory(beside))
    return beside;
  // The path is tidied as text only and may name a folder that does not exist; runDemo checks that
  // before it uses it.
  return (self / PLUGHOST_INSTALLED_PLUGINS).lexically_normal();
}

// The absolute path, without "." and ".." steps, in the platform's spelling.
std::string fullName(const std::filesystem::path &file) {
  return utf8Text(std::filesystem::absolute(file).lexically_normal().make_preferred());
}

std::string joined(const std::vector<std::string> &items, const std::string &none) {
  return items.empty() ? none : join(items);
}

// What the file itself declares: every export, and the libraries it needs,
// each that the loader cannot find marked (only worth asking when loading
// failed: a loaded library has found them all).
void printFileTables(const std::optional<LibraryFile> &file, bool loaded) {
  // Without a parsed file there is nothing to list, so a single line says so and the "needs" line
  // is left out.
  if (!file) {
    printField("all exports", "unknown (not a library file that plughost reads)");
    return;
  }
  printField("all exports", joined(file->exports, "none"));
  // When `loaded` is true the loader is not asked at all. printForeignLibrary passes true as well,
  // although nothing was loaded: what this system's loader finds says nothing about a library
  // meant for another one.
  std::vector<std::string> needs;
  for (const std::string &dependency : file->dependencies)
    needs.push_back(loaded || dependencyFound(dependency) ? dependency : dependency + " NOT FOUND");
  printField("needs", joined(needs, "nothing"));
}

// The description's facts beyond the names, one line each.
void printDescription(const DescriptionRead &read, const FunctionShape *shape,
                      const std::vector<std::string> &disagreements) {
  // Only the valid state gets past this switch, and the code below dereferences read.description
  // on the strength of it.
  switch (read.state) {
  case DescriptionRead::State::none:
    printField("description", "none in the file (the kit's add_plugin writes one)");
    return;
  case DescriptionRead::State::invalid:
    printField("description", "not valid: " + escapeLibraryText(read.problem));
    return;
  case DescriptionRead::State::valid:
    break;
  }
  const Description &description = *read.description;
  printField("description",
             disagreements.empty()
                 ? std::string("in the file (.plugdsc section)")
                 : "DISAGREES with the library: " + escapeLibraryText(join(disagreements, "; ")));
  for (std::size_t k = 0; k < description.arguments.size(); ++k) {
    const Description::Argument &argument = description.arguments[k];
    std::string line = escapeLibraryText(argument.name) + ": unit " +
                       quoteForMessage(argument.unit) + ", ordinary range ";
    line += argument.ordinary ? formatDouble(argument.ordinary->low) + " to " +
                                    formatDouble(argument.ordinary->high)
                              : std::string("unknown");
    // Compares with the exact wording that resolveShape gives as the source of the names; if that
    // text changes, each argument would be marked "(not used)". Without a shape nothing is marked,
    // since nobody knows which names apply.
    const bool used = shape && shape->namesSource == "from the library's description";
    printField(("  arg" + std::to_string(k)).c_str(), line + (used || !shape ? "" : " (not used)"));
  }
  if (description.resultUnit)
    printField("result", "unit " + quoteForMessage(*description.resultUnit));
  std::vector<std::string> messages;
  for (const std::string &message : description.messages)
    messages.push_back(quoteForMessage(message));
  printField("messages", joined(messages, "none"));
  // Three cases: a description that does not say whether output is checked prints no line, while
  // true and false each print their own.
  if (description.outputCheck)
    printField("output", *description.outputCheck
                             ? "checked: a NaN or infinite value fails the call"
                             : "not checked");
}

} // namespace

// info on a library for another system or processor: what its file says,
// read without loading it, and which tool runs the rest.
int printForeignLibrary(const std::filesystem::path &library, const LibraryKind &kind,
                        const std::optional<LibraryFile> &file,
                        const DescriptionRead &description) {
  printUserField("library", fullName(library));
  printField("file", kind.what + " (read from the file, not loaded)");
  printFileTables(file, true);
  // No shape and no disagreements are passed, because both come from calling the library, which
  // cannot be done here.
  printDescription(description, nullptr, {});
  printField("not run", "init, return_test_yaml and the argument count need the library "
                        "loaded, and so do check and eval: " +
                            kind.advice);
  return 0;
}

// Goes from what needs no loading to what does: the file's bytes, then loading, then calls into
// the library. Each stage prints before the next, so a library that fails late has still shown its
// earlier facts.
int runInfo(const LibraryOptions &options) {
  const std::filesystem::path library = pathFromUtf8(options.library);
  // Read once and handed to all three readers, so that the tables, the description and the kind
  // come from the same bytes.
  const std::vector<unsigned char> bytes = readAnyLibraryBytes(library);
  const std::optional<LibraryFile> file = readLibraryFile(bytes);
  const DescriptionRead description = readDescription(bytes);
  // A file of unknown format is not treated as foreign; it goes on to the loader, whose error then
  // explains what is wrong.
  if (const LibraryKind kind = libraryKind(bytes);
      kind.format != LibraryKind::Format::unknown && !kind.loadsHere)
    return printForeignLibrary(library, kind, file, description);
  // Declared outside the try block so that the plug-in outlives it and the handler covers loading
  // alone.
  std::optional<Plugin> loaded;
  try {
    // Exports are optional here because a missing function is something to report as MISSING
    // below, not a reason to refuse the library.
    loaded.emplace(isolation::load(library, Plugin::Exports::optional));
  } catch (const LoadError &) {
    // What can be read without loading helps to see why it does not load.
    if (file) {
      printUserField("library", fullName(library));
      printFileTables(file, false);
      // Flushed so that these lines are out before the rethrown error is reported.
      std::fflush(stdout);
    }
    throw;
  }
  const Plugin &plugin = *loaded;
  const std::string identifier = libraryIdentifier(options.id, plugin.path());
  printUserField("library", fullName(plugin.path()));
  printUserField("identifier",
                 identifier + (options.id ? " (from --id)"
                               : isIdentifier(identifier)
                                   ? " (from the file name)"
                                   : " (from the file name, which is not an identifier: "
                                     "no function answers to it; pass --id ID)"));
  printField("exports",
             "init " + yesNo(reinterpret_cast<const void *>(plugin.initFunction())) + ", eval " +
                 yesNo(reinterpret_cast<const void *>(plugin.evalFunction())) + ", getLastError " +
                 yesNo(reinterpret_cast<const void *>(plugin.getLastErrorFunction())) +
                 ", return_test_yaml " +
                 yesNo(reinterpret_cast<const void *>(plugin.returnTestYamlFunction())));
  printFileTables(file, true);
  if (plugin.initFunction()) {
    // In a child process the watch tells the parent which library and call are running, so that a
    // crash or a hang is put down to "init"; it also starts the time limit afresh.
    const isolation::Watch watch(plugin.path(), "init");
    printField("init", "returns " + std::to_string(plugin.init()));
  }
  if (plugin.returnTestYamlFunction()) {
    // The lambda ends the watch as soon as the call returns, so that the printing below does not
    // count as time in the library.
    const char *yaml = [&] {
      const isolation::Watch watch(plugin.path(), "return_test_yaml");
      return plugin.testYaml();
    }();
    printField("test yaml", quotePluginMessage(yaml));
  }
  // Stays empty when the argument count cannot be found out. The rest of the report still runs,
  // with a count of -1 standing for unknown.
  std::optional<FunctionShape> shape;
  Answers answers;
  try {
    const isolation::Watch watch(plugin.path(), "eval");
    shape = resolveShape(plugin, options, description);
    answers = probeAnswers(plugin, identifier);
  } catch (const UsageError &error) {
    printField("arguments", std::string("unknown: ") + error.what());
  }
  if (shape) {
    // The source of the names is added only when it differs from that of the count, so that one
    // origin is not named twice.
    std::string source = shape->countSource;
    if (!shape->namesSource.empty() && shape->namesSource != shape->countSource)
      source += "; names " + shape->namesSource;
    printField("arguments",
               std::to_string(shape->argumentCount()) + (shape->argumentNames.empty() ? "" : ": ") +
                   escapeLibraryText(joined(shape->argumentNames, "")) + " (" + source + ")");
  }
  std::vector<std::string> disagreements;
  // Only a valid description can be compared. Probes that gave no answer are passed as null
  // pointers, and an unknown argument count as -1.
  if (description.state == DescriptionRead::State::valid)
    disagreements = descriptionDisagreements(
        *description.description, identifier, shape ? shape->argumentCount() : -1,
        answers.wrongIdentifier ? answers.wrongIdentifier->c_str() : nullptr,
        answers.countProbe ? answers.countProbe->c_str() : nullptr);
  printDescription(description, shape ? &*shape : nullptr, disagreements);
  return 0;
}

namespace {

// A point of the demo: one value per argument.
using Point = std::vector<double>;

std::string pointText(const Point &point) {
  // One value is shown bare, as 0.5, and several in brackets, as (0.5, 1), like a tuple of
  // arguments.
  const std::string text = join(point, ", ", [](double value) { return formatDouble(value); });
  return point.size() == 1 ? text : "(" + text + ")";
}

// `count` points across the ordinary ranges, every argument from its low to
// its high end together ([0, 1] where the range is unknown).
std::vector<Point> samplePoints(const Description &description, int count) {
  // With count 5 and two arguments, the first takes steps 0, 1, 2, 3, 4 and the second 1, 2, 3, 4,
  // 0. Without arguments the result is still `count` points, each empty, so a function of no
  // arguments is called too.
  std::vector<Point> points;
  for (int i = 0; i < count; ++i) {
    Point point;
    for (const Description::Argument &argument : description.arguments) {
      const auto [low, high] = argument.ordinary.value_or(plugin::Range{0.0, 1.0});
      // Each argument a step further along, so that the points mix them.
      const int step = (i + static_cast<int>(point.size())) % count;
      const double t = static_cast<double>(step) / (count - 1);
      // The last step takes `high` itself, because low + (high - low) * 1 may miss it by a
      // rounding error and fall outside the range.
      point.push_back(step == count - 1 ? high : low + (high - low) * t);
    }
    points.push_back(std::move(point));
  }
  return points;
}

// Turns points into the columns that the plug-in takes: (1, 2) and (3, 4) become {1, 3} and {2,
// 4}. All points must be as long as the first, which sets the number of columns.
EvalResult evaluateAt(const Plugin &plugin, const std::string &identifier,
                      const std::vector<Point> &points, std::vector<double> &outputs) {
  const std::size_t argumentCount = points.empty() ? 0 : points.front().size();
  std::vector<std::vector<double>> columns(argumentCount);
  for (const Point &point : points) {
    for (std::size_t k = 0; k < argumentCount; ++k)
      columns[k].push_back(point[k]);
  }
  // The spans only view the columns, so `columns` must not change or go away before the call is
  // over.
  std::vector<std::span<const double>> inputs(columns.begin(), columns.end());
  // The plug-in writes its results into this storage, one per point, so it needs its full size
  // before the call.
  outputs.assign(points.size(), 0.0);
  const isolation::Watch watch(plugin.path(), "eval");
  return plugin.evaluate(identifier, inputs, outputs);
}

// A point that fails with one of the description's domain messages: each
// argument in turn well below and above its range (others in the middle).
std::optional<Point> failingPoint(const Plugin &plugin, const Description &description) {
  const std::vector<std::string> domain = description.domainMessages();
  if (domain.empty())
    return std::nullopt;
  Point middle;
  const auto rangeOf = [](const Description::Argument &argument) {
    return argument.ordinary.value_or(plugin::Range{0.0, 1.0});
  };
  for (const Description::Argument &argument : description.arguments) {
    const auto [low, high] = rangeOf(argument);
    middle.push_back((low + high) / 2);
  }
  for (std::size_t k = 0; k < middle.size(); ++k) {
    const auto [low, high] = rangeOf(description.arguments[k]);
    // A range of zero width would put the trial values too close to it, so it counts as one wide.
    const double span = high - low > 0 ? high - low : 1.0;
    // For the range [0, 10] this tries -11, -1, 21 and 0. The fixed values -1 and 0 are there for
    // functions that reject negative numbers or zero, whatever their range.
    for (const double value : {low - span - 1, -1.0, high + span + 1, 0.0}) {
      Point point = middle;
      point[k] = value;
      std::vector<double> output;
      const EvalResult result = evaluateAt(plugin, plugin.identifier(), {point}, output);
      // A failure counts only if its message is one of the domain messages, so another kind of
      // error is not shown as an example. The null test must come before the message is made into
      // a string.
      if (!result && result.message &&
          std::find(domain.begin(), domain.end(), std::string(result.message)) != domain.end())
        return point;
    }
  }
  return std::nullopt;
}

// A LoadError or UsageError from here goes to runDemo, which reports it and carries on with the
// next library.
void demoPlugin(const std::filesystem::path &path, const DescriptionRead &read) {
  const Plugin plugin = isolation::load(path);
  // Without a valid description: the count from the message, generic names
  // and no ranges, as every command does for such a library.
  Description description;
  if (read.state == DescriptionRead::State::valid) {
    description = *read.description;
  } else {
    std::printf(
        "%s: %s\n", utf8Text(path.filename()).c_str(),
        read.state == DescriptionRead::State::none
            ? "no description in the file"
            : ("its description is not valid (" + escapeLibraryText(read.problem) + ")").c_str());
    const FunctionShape shape = [&] {
      const isolation::Watch watch(plugin.path(), "eval");
      return resolveShape(plugin, LibraryOptions{}, read);
    }();
    description.identifier = plugin.identifier();
    // No unit and no range: samplePoints then falls back on [0, 1] for each of these arguments.
    for (const std::string &name : shape.argumentNames)
      description.arguments.push_back({name, "", std::nullopt});
  }
  std::vector<std::string> arguments;
  for (const Description::Argument &argument : description.arguments)
    arguments.push_back(
        escapeLibraryText(argument.name) +
        (argument.unit.empty() ? "" : " (" + escapeLibraryText(argument.unit) + ")"));
  // The c_str() pointers belong to temporaries that live until the end of this statement, so they
  // must not be moved into variables before it.
  std::printf("%s: %s -> result%s\n", escapeLibraryText(description.identifier).c_str(),
              joined(arguments, "no arguments").c_str(),
              description.resultUnit && !description.resultUnit->empty()
                  ? (" (" + escapeLibraryText(*description.resultUnit) + ")").c_str()
                  : "");
  std::vector<std::string> header;
  for (const Description::Argument &argument : description.arguments)
    header.push_back(escapeLibraryText(argument.name));
  header.push_back(escapeLibraryText(description.identifier));
  Table table(header);
  const std::vector<Point> points = samplePoints(description, 5);
  // Each point is a block of its own, so one that fails does not cost the others their results.
  // Failures are printed at once and therefore stand above the table, which leaves them out.
  for (const Point &point : points) {
    std::vector<double> output;
    const EvalResult result = evaluateAt(plugin, plugin.identifier(), {point}, output);
    Point row = point;
    if (!result) {
      std::printf("  at %s it fails: %s\n", pointText(point).c_str(),
                  pluginMessage(result.message).c_str());
      continue;
    }
    row.push_back(output[0]);
    table.add(row);
  }
  table.print();
  if (const std::optional<Point> failing = failingPoint(plugin, description)) {
    // The third of the five points. With two arguments on [0, 1] it is (0.5, 0.75), as the second
    // runs a step ahead.
    const Point &good = points[points.size() / 2];
    // The bad point sits between two copies of a good one, to show what a single bad point does to
    // the whole block.
    const std::vector<Point> block = {good, *failing, good};
    std::vector<double> outputs;
    const EvalResult failure = evaluateAt(plugin, plugin.identifier(), block, outputs);
    std::string names =
        join(description.arguments, ", ", [](const Description::Argument &argument) {
          return escapeLibraryText(argument.name);
        });
    // Brackets go with any number of names but one, to match how pointText writes the values.
    if (description.arguments.size() != 1)
      names = "(" + names + ")";
    std::printf("A failing call: the block %s = %s, %s, %s returns %d, getLastError: %s\n",
                names.c_str(), pointText(good).c_str(), pointText(*failing).c_str(),
                pointText(good).c_str(), failure.ok ? 1 : 0,
                quotePluginMessage(failure.message).c_str());
  }
}

} // namespace

int runDemo(const std::filesystem::path &pluginDir) {
  const std::filesystem::path dir = pluginDir.empty() ? defaultPluginDirectory() : pluginDir;
  std::error_code error;
  // The error_code form turns a folder that is missing or cannot be examined into this one usage
  // error.
  if (!std::filesystem::is_directory(dir, error))
    throw UsageError("no folder " + utf8Text(dir) + "; build the plug-ins or pass the folder");
  // The extension is taken from a made-up plug-in name, so the platform's naming rule stays in
  // pluginFileName alone.
  const std::string suffix = std::filesystem::path(pluginFileName("x")).extension().string();
  std::vector<std::filesystem::path> libraries;
  // A folder that cannot be opened gives an empty loop here, and so ends in the "no plug-in" error
  // below.
  for (const auto &entry : std::filesystem::directory_iterator(dir, error)) {
    if (entry.is_regular_file(error) && entry.path().extension().string() == suffix)
      libraries.push_back(entry.path());
  }
  // Directory order is unspecified; sorting gives the same output on each run.
  std::sort(libraries.begin(), libraries.end());
  if (libraries.empty())
    throw UsageError("no plug-in (*" + suffix + ") in " + utf8Text(dir));
  std::optional<std::string> loadFailure;
  std::printf("Plug-ins from %s, each on points across its ordinary ranges\n",
              utf8Text(dir).c_str());
  for (const std::filesystem::path &path : libraries) {
    std::printf("\n");
    const DescriptionRead read = readDescription(path);
    // One library that does not load does not hide the others; the first
    // such error ends the demo with its status once all are shown.
    try {
      demoPlugin(path, read);
    } catch (const LoadError &failure) {
      std::printf("%s: does not load\n", utf8Text(path.filename()).c_str());
      // Only the text is kept, since the exception object is gone once its handler ends.
      if (!loadFailure)
        loadFailure = failure.what();
    } catch (const UsageError &failure) {
      // Unlike a load failure, this is not remembered and leaves the demo's status at 0.
      std::printf("%s\n", escapeControlBytes(failure.what()).c_str());
    }
    // Flushed per library, so that what was shown is already out if the next one crashes or hangs
    // the process.
    std::fflush(stdout);
  }
  if (loadFailure)
    throw LoadError(*loadFailure);
  return 0;
}

} // namespace plughost
