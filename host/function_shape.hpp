// What the command-line host needs to know about a plug-in's function
// beyond the four exports: the identifier it answers to, how many
// arguments it takes, and what to call them in CSV headers and options.
#pragma once

#include "plugin.hpp"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace plughost {

// A command line that cannot be carried out as given.
class UsageError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct FunctionShape {
  std::string identifier;
  std::vector<std::string> argumentNames; // one per argument
  std::string countSource;                // how the count was found, for `info`
  int argumentCount() const { return static_cast<int>(argumentNames.size()); }
};

// The function identifier a command uses for `library`: --id when given,
// else the file name's stem.
std::string libraryIdentifier(const std::optional<std::string> &idOverride,
                              const std::filesystem::path &library);

// The argument names of the functions of this family, by identifier.
std::optional<std::vector<std::string>> knownArgumentNames(const std::string &identifier);

// The count a wrong-count message states: "One argument expected" gives 1,
// "Six arguments expected" 6, "3 arguments expected" 3.
std::optional<int> countFromMessage(const char *message);

// The identifier (`idOverride` or the file name's stem) and the argument
// count (`argsOverride`, or found from the wrong-count message and confirmed
// by a zero-point call).  Calls eval, so the last-error slot may change.
// Throws UsageError when the count cannot be found.
FunctionShape resolveShape(const Plugin &plugin, const std::optional<std::string> &idOverride,
                           std::optional<int> argsOverride);

// The shape of `identifier` with `count` arguments: the known names when the
// identifier is one of ours with that count, else arg0 .. arg{count-1}.
FunctionShape shapeFor(const std::string &identifier, int count, std::string countSource);

} // namespace plughost
