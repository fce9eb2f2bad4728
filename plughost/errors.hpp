// What the commands throw when they cannot go on, and the exit status each
// ends with (run() in command_line.cpp catches them): 2 for a command line
// that cannot be carried out, input that cannot be read, and a library
// that cannot be loaded (LoadError, from the loader: plugin_library.hpp,
// which C++ hosts use without this tool); 3 for a plug-in that crashed,
// hung, ended its process or broke the interface.
#pragma once

#include <stdexcept>
#include <string>

namespace plughost {

// A command line that cannot be carried out as given.
class UsageError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Malformed or unreadable input; the message names the place.
class InputError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The plug-in crashed, hung, ended its process or broke the interface, seen
// from the parent (eval, compare, plot): the message names the library; the
// command ends with isolation::pluginFaultStatus.
struct PluginFault {
  std::string message;
};

} // namespace plughost
