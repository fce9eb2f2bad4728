// What the command-line host needs to know about a plug-in's function
// beyond the four exports: the identifier it answers to, how many
// arguments it takes, and what to call them in CSV headers and options.
// Nothing here knows a particular plug-in: the names come from the
// library's own description (its .plugdsc section), from --names, or are
// arg0, arg1, ...
#pragma once

#include "command_options.hpp"
#include "description_reader.hpp"
#include "errors.hpp"
#include "plugin_library.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plughost {

struct FunctionShape {
  std::string identifier;
  std::vector<std::string> argumentNames; // one per argument
  std::string countSource;                // how the count was found, for `info`
  std::string namesSource;                // where the names come from; empty for arg0...
  int argumentCount() const { return static_cast<int>(argumentNames.size()); }
};

// The function identifier a command uses for `library`: --id when given,
// else the file name's stem.
std::string libraryIdentifier(const std::optional<std::string> &idOverride,
                              const std::filesystem::path &library);

// Whether `text` can be a function's identifier: a C identifier (a letter
// or '_', then letters, digits and '_'), as a file name such as libm.so.6
// does not give.
bool isIdentifier(std::string_view text);

// The names arg0 .. arg{count-1}.
std::vector<std::string> genericNames(int count);

// The --names list: comma-separated, each a name as the description's
// rules take it, none twice.  Throws UsageError.
std::vector<std::string> parseNameList(const std::string &text);

// What the library answers about its identifier and count, seen from
// outside: the message for a negative count (a wrong count for every
// function) and for an identifier no function has.
struct Answers {
  std::optional<std::string> countProbe;      // eval(identifier, -1, ...)'s message
  std::optional<std::string> wrongIdentifier; // eval(identifier + "?", ...)'s message
  // The identifier is refused: both give the same message, which states no count.
  bool identifierRefused() const;
};
// How a message pointer becomes text: `readMessage` may refuse a pointer it
// cannot read safely (nullopt); by default the text is taken as it is.
using MessageReader = std::function<std::optional<std::string>(const char *)>;
std::optional<std::string> plainMessage(const char *message);
Answers probeAnswers(const Plugin &plugin, const std::string &identifier,
                     const MessageReader &readMessage = plainMessage);

// The error for an identifier the library does not answer to.
std::string refusedIdentifierMessage(const Plugin &plugin, const std::string &identifier,
                                     const std::optional<std::string> &message,
                                     const DescriptionRead &description);

// The argument count as every command finds it, without --args: from the
// count message (`countMessage`, as the command read it), else from --names
// (`names`, when given), else from the library's description, each
// confirmed by a zero-point call; else the one count from 0 to
// largestProbedCount that a zero-point call accepts.
inline constexpr int largestProbedCount = 64;
// The largest argument count any command takes (from --args, or stated
// by a wrong-count message).
inline constexpr int largestArgumentCount = 1 << 16;
struct CountFound {
  std::optional<int> count;
  std::string source;        // with a count: how it was found, for `info`
  std::vector<int> accepted; // without: the counts a zero-point call accepts (several or none)
};
CountFound findArgumentCount(const Plugin &plugin, const std::string &identifier,
                             const std::optional<std::string> &countMessage,
                             const std::vector<std::string> *names,
                             const DescriptionRead &description);

// True when the library refuses `identifier`: its answers say so and a
// zero-point call with it succeeds for no count up to largestProbedCount.
bool refusesIdentifier(const Plugin &plugin, const std::string &identifier, const Answers &answers);

// The identifier (--id or the file name's stem), the argument count (--args,
// or findArgumentCount's) and the names (--names, the description, or
// arg0...).  Calls eval, so the last-error slot may change.  Throws
// UsageError when the identifier is refused or the count cannot be found.
FunctionShape resolveShape(const Plugin &plugin, const LibraryOptions &options,
                           const DescriptionRead &description);
// The same, reading the description from the library's file.
FunctionShape resolveShape(const Plugin &plugin, const LibraryOptions &options);

// The shape of `identifier` with `count` arguments named by `names` when it
// holds `count` of them (from `namesSource`), else arg0 ...
FunctionShape shapeFor(const std::string &identifier, int count, std::string countSource,
                       const std::vector<std::string> &names = {}, std::string namesSource = {});

// The names a valid description gives for `count` arguments; empty when it
// gives none or another number.
std::vector<std::string> describedNames(const DescriptionRead &description, int count);

} // namespace plughost
