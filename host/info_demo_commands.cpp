// plughost info and plughost demo.
#include "commands.hpp"
#include "function_list.hpp"
#include "function_shape.hpp"
#include "isolation.hpp"
#include "library_exports.hpp"
#include "number_text.hpp"
#include "path_text.hpp"
#include "plugin.hpp"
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
void printField(const char *label, const std::string &value) {
  std::printf("%-12s%s\n", label, escapeControlBytes(value).c_str());
}

std::string yesNo(const void *function) { return function ? "yes" : "MISSING"; }

// A readable table: one column per argument and one for the result.
class Table {
public:
  explicit Table(std::vector<std::string> header) { rows_.push_back(std::move(header)); }
  void add(const std::vector<double> &values) {
    std::vector<std::string> row;
    for (const double value : values) {
      char text[maxDoubleText];
      const auto end =
          std::isnan(value)
              ? formatDouble(text, text + sizeof text, value)
              : std::to_chars(text, text + sizeof text, value, std::chars_format::general, 10).ptr;
      row.emplace_back(text, end);
    }
    rows_.push_back(std::move(row));
  }
  void print() const {
    std::vector<std::size_t> widths(rows_.front().size());
    for (const auto &row : rows_) {
      for (std::size_t c = 0; c < row.size(); ++c)
        widths[c] = std::max(widths[c], row[c].size());
    }
    for (std::size_t r = 0; r < rows_.size(); ++r) {
      std::string line = " ";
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

std::filesystem::path executableDirectory() {
#if defined(_WIN32)
  wchar_t buffer[32768];
  const DWORD length = GetModuleFileNameW(nullptr, buffer, sizeof buffer / sizeof buffer[0]);
  if (length == 0 || length >= sizeof buffer / sizeof buffer[0])
    return std::filesystem::current_path();
  return std::filesystem::path(std::wstring(buffer, length)).parent_path();
#else
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::current_path() : self.parent_path();
#endif
}

// The plug-ins next to the tool: plugins/ beside it in a build tree, or
// beside its bin/ folder in an installed package.
std::filesystem::path defaultPluginDirectory() {
  const std::filesystem::path self = executableDirectory();
  std::filesystem::path beside = self / "plugins";
  if (std::filesystem::is_directory(beside))
    return beside;
  return self.parent_path() / "plugins";
}

// Evaluates `rows` (one vector of arguments each) one point per row, the
// argument `feedback` (if >= 0) taken from the previous row's result.
void demoTable(const Plugin &plugin, const std::vector<std::string> &names,
               std::vector<std::vector<double>> rows, int feedback = -1) {
  std::vector<std::string> header = names;
  header.push_back(plugin.identifier());
  Table table(header);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::vector<double> &arguments = rows[r];
    std::vector<std::span<const double>> inputs;
    inputs.reserve(arguments.size());
    for (const double &argument : arguments)
      inputs.emplace_back(&argument, 1);
    double result = 0.0;
    const EvalResult outcome = [&] {
      const isolation::Watch watch(plugin.path(), "eval");
      return plugin.evaluate(inputs, std::span(&result, 1));
    }();
    if (!outcome)
      throw UsageError(plugin.identifier() +
                       " fails on its demo sample: " + pluginMessage(outcome.message));
    arguments.push_back(result);
    table.add(arguments);
    if (feedback >= 0 && r + 1 < rows.size())
      rows[r + 1][static_cast<std::size_t>(feedback)] = result;
  }
  table.print();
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
  if (!file) {
    printField("all exports", "unknown (not a library file that plughost reads)");
    return;
  }
  printField("all exports", joined(file->exports, "none"));
  std::vector<std::string> needs;
  for (const std::string &dependency : file->dependencies)
    needs.push_back(loaded || dependencyFound(dependency) ? dependency : dependency + " NOT FOUND");
  printField("needs", joined(needs, "nothing"));
}

} // namespace

int runInfo(const LibraryOptions &options) {
  const std::filesystem::path library = pathFromUtf8(options.library);
  const std::optional<LibraryFile> file = readLibraryFile(library);
  std::optional<Plugin> loaded;
  try {
    loaded.emplace(isolation::load(library, Plugin::Exports::optional));
  } catch (const LoadError &) {
    // What can be read without loading helps to see why it does not load.
    if (file) {
      printField("library", fullName(library));
      printFileTables(file, false);
      std::fflush(stdout);
    }
    throw;
  }
  const Plugin &plugin = *loaded;
  const std::string identifier = libraryIdentifier(options.id, plugin.path());
  printField("library", fullName(plugin.path()));
  printField("identifier", identifier + (options.id ? " (from --id)" : " (from the file name)"));
  printField("exports",
             "init " + yesNo(reinterpret_cast<const void *>(plugin.initFunction())) + ", eval " +
                 yesNo(reinterpret_cast<const void *>(plugin.evalFunction())) + ", getLastError " +
                 yesNo(reinterpret_cast<const void *>(plugin.getLastErrorFunction())) +
                 ", return_test_yaml " +
                 yesNo(reinterpret_cast<const void *>(plugin.returnTestYamlFunction())));
  printFileTables(file, true);
  if (plugin.initFunction()) {
    const isolation::Watch watch(plugin.path(), "init");
    printField("init", "returns " + std::to_string(plugin.init()));
  }
  if (plugin.returnTestYamlFunction()) {
    const char *yaml = [&] {
      const isolation::Watch watch(plugin.path(), "return_test_yaml");
      return plugin.testYaml();
    }();
    printField("test yaml", quotePluginMessage(yaml));
  }
  try {
    const FunctionShape shape = [&] {
      const isolation::Watch watch(plugin.path(), "eval");
      return resolveShape(plugin, options.id, options.args);
    }();
    const std::string names = join(shape.argumentNames);
    printField("arguments", std::to_string(shape.argumentCount()) + (names.empty() ? "" : ": ") +
                                names + " (" + shape.countSource + ")");
  } catch (const UsageError &error) {
    printField("arguments", std::string("unknown: ") + error.what());
  }
  return 0;
}

int runDemo(const std::filesystem::path &pluginDir) {
  const std::filesystem::path dir = pluginDir.empty() ? defaultPluginDirectory() : pluginDir;
  auto load = [&](const std::string &identifier) {
    const std::filesystem::path path = dir / pluginFileName(identifier);
    if (!std::filesystem::exists(path))
      throw UsageError("no " + utf8Text(path) + "; build the plug-ins or pass --plugins DIR");
    return isolation::load(path);
  };
  const Plugin helium = load(helium_heat_cap::Descriptor::identifier);
  const Plugin ratio = load(ratio_step::Descriptor::identifier);
  const Plugin band = load(band_relax::Descriptor::identifier);
  auto names = [](const Plugin &plugin) { return knownArgumentNames(plugin.identifier()).value(); };

  std::printf("Plug-ins from %s\n\n", utf8Text(dir).c_str());
  std::printf("%s: volumetric heat capacity of helium, J/(m3 K), at temperature T (K)\n",
              helium.identifier().c_str());
  demoTable(helium, names(helium), {{0.0}, {1.5}, {2.17}, {2.5}, {4.3}, {10.0}, {300.0}});

  std::printf("\n%s: smooth step from 1 to 0 as |value| grows to |reference|\n",
              ratio.identifier().c_str());
  demoTable(ratio, names(ratio),
            {{2.0, 0.0}, {2.0, 0.5}, {2.0, 1.0}, {2.0, 1.5}, {-2.0, 1.0}, {0.0, 0.0}, {1.0, 3.0}});

  std::printf("\n%s: band (play) operator of half-width 1, x up and down, prev = the result "
              "before\n",
              band.identifier().c_str());
  std::vector<std::vector<double>> bandRows;
  for (const double x : {0.0, 1.0, 2.0, 3.0, 2.0, 1.0, 0.0, -1.0, 0.0, 1.0})
    bandRows.push_back({x, 0.0, 0.0, 1.0, 0.0, 1.0});
  demoTable(band, names(band), bandRows, 2);

  const std::vector<double> temperatures = {3.0, -1.0, 5.0};
  std::vector<double> outputs(temperatures.size());
  const EvalResult failure = [&] {
    const isolation::Watch watch(helium.path(), "eval");
    return helium.evaluate({std::span(temperatures)}, std::span(outputs));
  }();
  std::printf("\nA failing call: %s on the block T = 3, -1, 5 returns %d, getLastError: %s\n",
              helium.identifier().c_str(), failure.ok ? 1 : 0,
              quotePluginMessage(failure.message).c_str());
  return 0;
}

} // namespace plughost
