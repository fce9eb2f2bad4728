#include "function_shape.hpp"

#include "function_list.hpp"
#include "number_text.hpp"
#include "path_text.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <string_view>
#include <utility>

namespace plughost {

std::string libraryIdentifier(const std::optional<std::string> &idOverride,
                              const std::filesystem::path &library) {
  return idOverride ? *idOverride : utf8Text(library.stem());
}

std::optional<std::vector<std::string>> knownArgumentNames(const std::string &identifier) {
  const plugin::FunctionFacts *facts = functions::find(identifier);
  if (!facts)
    return std::nullopt;
  std::vector<std::string> names;
  for (const plugin::Argument &argument : facts->arguments)
    names.emplace_back(argument.name);
  return names;
}

std::optional<int> countFromMessage(const char *message) {
  if (!message)
    return std::nullopt;
  const std::string_view text = message;
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos)
    return std::nullopt;
  const std::string_view number = text.substr(0, space);
  const std::string_view rest = text.substr(space + 1);
  static constexpr std::array<std::string_view, 13> words = {
      "Zero",  "One",   "Two",  "Three", "Four",   "Five",  "Six",
      "Seven", "Eight", "Nine", "Ten",   "Eleven", "Twelve"};
  int count = -1;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (number == words[i])
      count = static_cast<int>(i);
  }
  if (count < 0) {
    const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), count);
    if (ec != std::errc() || ptr != number.data() + number.size() || count < 0)
      return std::nullopt;
  }
  const std::string_view expected = count == 1 ? "argument expected" : "arguments expected";
  if (rest != expected)
    return std::nullopt;
  return count;
}

FunctionShape shapeFor(const std::string &identifier, int count, std::string countSource) {
  FunctionShape shape;
  shape.identifier = identifier;
  shape.countSource = std::move(countSource);
  if (auto known = knownArgumentNames(identifier); known && std::ssize(*known) == count) {
    shape.argumentNames = std::move(*known);
  } else {
    for (int k = 0; k < count; ++k)
      shape.argumentNames.push_back("arg" + std::to_string(k));
  }
  return shape;
}

namespace {

constexpr int largestCount = 1 << 16;

// A zero-point call succeeds exactly when the identifier and the count are
// right.  The contract lets it pass null inputs; valid ones keep a careless
// library from crashing here.
bool acceptsCount(plugin_eval_fn *eval, const std::string &identifier, int count) {
  const double zero = 0.0;
  double untouched = 0.0;
  const std::vector<const double *> inputs(static_cast<std::size_t>(count), &zero);
  return eval(identifier.c_str(), count, inputs.data(), nullptr, 0, &untouched) == PLUGIN_OK;
}

std::string whatItSays(const char *message) {
  return message ? " (it says " + quotePluginMessage(message) + ")" : std::string();
}

} // namespace

FunctionShape resolveShape(const Plugin &plugin, const std::optional<std::string> &idOverride,
                           std::optional<int> argsOverride) {
  const std::string identifier = libraryIdentifier(idOverride, plugin.path());
  plugin_eval_fn *eval = plugin.evalFunction();
  if (argsOverride) {
    if (*argsOverride < 0 || *argsOverride > largestCount)
      throw UsageError("--args must be between 0 and " + std::to_string(largestCount));
    if (eval && !acceptsCount(eval, identifier, *argsOverride))
      throw UsageError(identifier + " does not take " + std::to_string(*argsOverride) +
                       " arguments" + whatItSays(plugin.lastError()));
    return shapeFor(identifier, *argsOverride, "from --args");
  }
  if (!eval)
    throw UsageError(utf8Text(plugin.path()) + " does not export eval");
  // A negative count is wrong for every function, and a zero-point call
  // reads no input: this only provokes the wrong-count message.
  double untouched = 0.0;
  const int probe = eval(identifier.c_str(), -1, nullptr, nullptr, 0, &untouched);
  const char *message = probe == PLUGIN_OK ? nullptr : plugin.lastError();
  const std::optional<int> count = countFromMessage(message);
  if (!count || *count > largestCount || !acceptsCount(eval, identifier, *count))
    throw UsageError("cannot tell how many arguments " + identifier + " takes" +
                     whatItSays(message) + "; pass --args N" +
                     (idOverride ? ""
                                 : " (and --id ID if the file name is not the function "
                                   "identifier)"));
  return shapeFor(identifier, *count, "from the message " + quotePluginMessage(message));
}

} // namespace plughost
