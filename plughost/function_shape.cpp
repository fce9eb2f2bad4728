/*
 * Finds out how to call a library's eval by asking the library itself: calls with a count of -1
 * provoke messages, and calls of 0 points test whether an identifier and count are accepted.
 * resolveShape runs the sequence: it settles the identifier, parses --names, rules out a refused
 * identifier, and only then fixes the count and the names that fit it. The steps share the
 * library's last-error slot, which a later eval call may change, so messages needed afterwards are
 * copied into Answers. Failures that the user can mend leave as UsageError.
 */
#include "function_shape.hpp"

#include "message_text.hpp"
#include "path_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <set>
#include <string_view>
#include <utility>

namespace plughost {

std::string libraryIdentifier(const std::optional<std::string> &idOverride,
                              const std::filesystem::path &library) {
  // The override counts as given whenever the optional holds a string, even an empty one.
  return idOverride ? *idOverride : identifierFromFileName(library);
}

bool isIdentifier(std::string_view text) {
  // The ranges are spelled out, so the answer does not depend on the locale and bytes above 0x7f
  // are simply no letters.
  const auto letter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  };
  // The test for empty has to come first, because front() of an empty view is undefined.
  return !text.empty() && letter(text.front()) &&
         std::all_of(text.begin(), text.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

std::vector<std::string> genericNames(int count) {
  std::vector<std::string> names;
  // A negative count cast straight to size_t would ask for an enormous reserve; taken as 0 it
  // gives an empty list, as the loop then does not run.
  names.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
  for (int k = 0; k < count; ++k)
    names.push_back("arg" + std::to_string(k));
  return names;
}

std::vector<std::string> parseNameList(const std::string &text) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  // The loop ends at the piece that no comma follows, so "a,b" gives two names, while "a,", "a,,b"
  // and an empty text each produce an empty piece and throw.
  for (std::size_t begin = 0;;) {
    const std::size_t comma = text.find(',', begin);
    // Without a further comma the length is npos, which substr takes as the rest of the text.
    std::string name = text.substr(begin, comma == std::string::npos ? comma : comma - begin);
    const bool valid = !name.empty() && std::none_of(name.begin(), name.end(), [](char c) {
      // Where char is signed, the bytes of a UTF-8 name above 0x7f would be negative and pass for
      // control characters; as unsigned they are accepted.
      const auto byte = static_cast<unsigned char>(c);
      return byte <= 0x20 || byte == 0x7f || c == '|';
    });
    if (!valid)
      throw UsageError("--names: " + quoteForMessage(name) +
                       " is not a name (empty, or a space, '|' or control character in it)");
    // The set keeps its own copy, which is why the name can still be moved into the list below.
    if (!seen.insert(name).second)
      throw UsageError("--names gives " + quoteForMessage(name) + " twice");
    names.push_back(std::move(name));
    if (comma == std::string::npos)
      break;
    begin = comma + 1;
  }
  return names;
}

FunctionShape shapeFor(const std::string &identifier, int count, std::string countSource,
                       const std::vector<std::string> &names, std::string namesSource) {
  FunctionShape shape;
  shape.identifier = identifier;
  shape.countSource = std::move(countSource);
  // A list of the wrong length is not an error here, it gives way to arg0 and so on. With a count
  // of 0, namesSource stays empty even if a source was passed.
  if (std::ssize(names) == count && count > 0) {
    shape.argumentNames = names;
    shape.namesSource = std::move(namesSource);
  } else {
    shape.argumentNames = genericNames(count);
  }
  return shape;
}

std::vector<std::string> describedNames(const DescriptionRead &description, int count) {
  std::vector<std::string> names;
  // The state is tested before the description is dereferenced; the order matters.
  if (description.state != DescriptionRead::State::valid ||
      std::ssize(description.description->arguments) != count)
    return names;
  std::set<std::string> seen;
  for (const Description::Argument &argument : description.description->arguments) {
    if (!seen.insert(argument.name).second)
      return {}; // names that repeat cannot tell the arguments apart
    names.push_back(argument.name);
  }
  return names;
}

namespace {

// A zero-point call succeeds exactly when the identifier and the count are
// right.  The contract lets it pass null inputs; valid ones keep a careless
// library from crashing here.  A result other than 0 or 1 is no failure
// here: it is a fault the first block reports (and check's rules).
bool acceptsCount(plugin_eval_fn *eval, const std::string &identifier, int count) {
  const double zero = 0.0;
  double untouched = 0.0;
  // Every input points at the same zero. The count must not be negative, since the cast would make
  // it a huge size, so callers check the range before they call.
  const std::vector<const double *> inputs(static_cast<std::size_t>(count), &zero);
  return eval(identifier.c_str(), count, inputs.data(), nullptr, 0, &untouched) > 0;
}

std::string whatItSays(const char *message) {
  return message ? " (it says " + quotePluginMessage(message) + ")" : std::string();
}

} // namespace

// If either message is absent the answer is false. Equal messages that state a count do not speak
// against the identifier, as the count can still be used.
bool Answers::identifierRefused() const {
  return countProbe && wrongIdentifier && *countProbe == *wrongIdentifier &&
         !countFromMessage(countProbe->c_str());
}

std::optional<std::string> plainMessage(const char *message) {
  if (!message)
    return std::nullopt;
  // Bounds the scan in case the terminator is far off or absent: a message of 5000 bytes is cut to
  // its first 4096.
  constexpr std::size_t longest = 4096;
  std::size_t size = 0;
  while (size < longest && message[size] != '\0')
    ++size;
  return std::string(message, size);
}

Answers probeAnswers(const Plugin &plugin, const std::string &identifier,
                     const MessageReader &readMessage) {
  Answers answers;
  plugin_eval_fn *eval = plugin.evalFunction();
  if (!eval || !plugin.getLastErrorFunction())
    return answers;
  // A negative count is wrong for every function, and a zero-point call
  // reads no input: these only provoke messages.  A byte that no identifier
  // holds makes the second name one no function has.
  double untouched = 0.0;
  const std::string other = identifier + "\x7f?";
  // Each message is read directly after its own call, before the next eval can replace it. A call
  // that returns PLUGIN_OK leaves its field empty.
  if (eval(other.c_str(), -1, nullptr, nullptr, 0, &untouched) != PLUGIN_OK)
    answers.wrongIdentifier = readMessage(plugin.lastError());
  if (eval(identifier.c_str(), -1, nullptr, nullptr, 0, &untouched) != PLUGIN_OK)
    answers.countProbe = readMessage(plugin.lastError());
  return answers;
}

std::string refusedIdentifierMessage(const Plugin &plugin, const std::string &identifier,
                                     const std::optional<std::string> &message,
                                     const DescriptionRead &description) {
  std::string text =
      utf8Text(plugin.path().filename()) + " does not answer to the identifier " +
      quoteForMessage(identifier) +
      (message ? " (it says " + quotePluginMessage(message->c_str()) + ")" : std::string()) +
      "; the file name or --id must be the function's identifier";
  // The description's identifier is added only when it differs, as a hint at what --id should be.
  if (description.state == DescriptionRead::State::valid &&
      description.description->identifier != identifier)
    text += " (its description names " + quoteForMessage(description.description->identifier) + ")";
  return text;
}

bool refusesIdentifier(const Plugin &plugin, const std::string &identifier,
                       const Answers &answers) {
  // A library may give one message for every failure: it refuses the
  // identifier only if a zero-point call with it succeeds for no count.
  if (!answers.identifierRefused())
    return false;
  // Reached only when both probes gave messages, so eval exists if the answers come from
  // probeAnswers. The first accepted count settles it.
  for (int count = 0; count <= largestProbedCount; ++count) {
    if (acceptsCount(plugin.evalFunction(), identifier, count))
      return false;
  }
  return true;
}

CountFound findArgumentCount(const Plugin &plugin, const std::string &identifier,
                             const std::optional<std::string> &countMessage,
                             const std::vector<std::string> *names,
                             const DescriptionRead &description) {
  // Used below without a null test: the caller makes sure that eval is exported, as resolveShape
  // does.
  plugin_eval_fn *eval = plugin.evalFunction();
  CountFound found;
  const auto confirmed = [&](int count, std::string source) {
    // The range is tested before the call, so a message that states 70000 (the limit is 65536)
    // costs no array of that size and the next source gets its turn.
    if (count < 0 || count > largestArgumentCount || !acceptsCount(eval, identifier, count))
      return false;
    found.count = count;
    found.source = std::move(source);
    return true;
  };
  const char *message = countMessage ? countMessage->c_str() : nullptr;
  if (const std::optional<int> count = countFromMessage(message);
      count && confirmed(*count, "from the message " + quotePluginMessage(message)))
    return found;
  // A count message that states no count: --names', or the description's,
  // if the library takes it; else the one count it takes.
  if (names && confirmed(static_cast<int>(names->size()), "from --names"))
    return found;
  if (description.state == DescriptionRead::State::valid &&
      confirmed(static_cast<int>(description.description->arguments.size()),
                "from the library's description"))
    return found;
  // The loop goes on after a match to expose ambiguity: a library that takes both 2 and 3 leaves
  // accepted as {2, 3} and count empty.
  for (int count = 0; count <= largestProbedCount; ++count) {
    if (acceptsCount(eval, identifier, count))
      found.accepted.push_back(count);
  }
  if (found.accepted.size() == 1) {
    found.count = found.accepted.front();
    found.source = "the only count a call of 0 points accepts";
  }
  return found;
}

FunctionShape resolveShape(const Plugin &plugin, const LibraryOptions &options,
                           const DescriptionRead &description) {
  const std::string identifier = libraryIdentifier(options.id, plugin.path());
  plugin_eval_fn *eval = plugin.evalFunction();
  std::vector<std::string> names;
  // Parsed before the first eval call, so a malformed list is reported whatever the library
  // answers.
  if (options.names)
    names = parseNameList(*options.names);
  const std::string namesFrom = options.names ? "from --names" : "from the library's description";
  auto finish = [&](int count, std::string countSource) {
    // Names from the user must fit exactly: two names for a function of three arguments throw. A
    // description that does not fit only yields an empty list, which shapeFor turns into arg0 and
    // so on.
    if (options.names && std::ssize(names) != count)
      throw UsageError("--names gives " + std::to_string(names.size()) + " name" +
                       (names.size() == 1 ? "" : "s") + ", but " + identifier + " takes " +
                       std::to_string(count) + " argument" + (count == 1 ? "" : "s"));
    if (!options.names)
      names = describedNames(description, count);
    return shapeFor(identifier, count, std::move(countSource), names, namesFrom);
  };
  // A library without eval gets empty answers instead of an error here, because --args alone can
  // still settle its shape.
  const Answers answers = eval ? probeAnswers(plugin, identifier) : Answers{};
  if (eval && refusesIdentifier(plugin, identifier, answers))
    throw UsageError(refusedIdentifierMessage(plugin, identifier, answers.countProbe, description));
  if (options.args) {
    if (*options.args < 0 || *options.args > largestArgumentCount)
      throw UsageError("--args must be between 0 and " + std::to_string(largestArgumentCount));
    // The message quoted is that of the zero-point call just made, so no other eval call may come
    // between the two.
    if (eval && !acceptsCount(eval, identifier, *options.args))
      throw UsageError(identifier + " does not take " + std::to_string(*options.args) +
                       " arguments" + whatItSays(plugin.lastError()));
    return finish(*options.args, "from --args");
  }
  if (!eval)
    throw UsageError(utf8Text(plugin.path()) + " does not export eval");
  const CountFound found = findArgumentCount(plugin, identifier, answers.countProbe,
                                             options.names ? &names : nullptr, description);
  if (found.count)
    return finish(*found.count, found.source);
  // Taken from the saved probe and not from lastError, since the zero-point calls made in the
  // search may have replaced the message.
  const char *message = answers.countProbe ? answers.countProbe->c_str() : nullptr;
  throw UsageError("cannot tell how many arguments " + identifier + " takes" + whatItSays(message) +
                   "; pass --args N" +
                   (options.id ? ""
                               : " (and --id ID if the file name is not the function "
                                 "identifier)"));
}

FunctionShape resolveShape(const Plugin &plugin, const LibraryOptions &options) {
  return resolveShape(plugin, options, readDescription(plugin.path()));
}

} // namespace plughost
