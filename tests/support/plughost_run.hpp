// Running the real plughost binary from a test, as a user's shell would,
// and the files and fixtures the plughost tests share.
#pragma once

#include "plugin_fixture.hpp"
#include "process_runner.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

namespace testing_support {

inline std::string readFile(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

inline void writeFile(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string scratchPath(const std::string &name) {
#if defined(_WIN32)
  const int pid = _getpid();
#else
  const int pid = getpid();
#endif
  return ::testing::TempDir() + "plughost_test_" + std::to_string(pid) + "_" + name;
}

inline std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> result;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);)
    result.push_back(line);
  return result;
}

// Sets (or, with null, removes) an environment variable of this process.
inline void setVariable(const std::string &name, const char *value) {
#if defined(_WIN32)
  _putenv_s(name.c_str(), value ? value : "");
#else
  if (value)
    setenv(name.c_str(), value, 1);
  else
    unsetenv(name.c_str());
#endif
}

using Environment = std::vector<std::pair<std::string, std::string>>;

// Runs the real plughost binary, with `environment` ({NAME, VALUE} each) set
// for it beside this process's own.
inline ProcessResult runPlughost(const std::vector<std::string> &args,
                                 const ProcessOptions &options,
                                 const Environment &environment = {}) {
  // PLUGHOST_LAUNCHER: the emulator words, if any, each followed by a comma.
  const std::vector<std::string> command = {PLUGHOST_LAUNCHER PLUGHOST_EXE};
  std::vector<std::string> arguments(command.begin() + 1, command.end());
  arguments.insert(arguments.end(), args.begin(), args.end());
  // The child inherits this process's environment; nothing else runs
  // children meanwhile.  Under an emulator plughost starts itself again
  // through it as well.
  std::string emulator;
  for (std::size_t k = 1; k < command.size(); ++k)
    emulator += (emulator.empty() ? "" : " ") + command[k - 1];
  setVariable("PLUGHOST_EMULATOR", command.size() > 1 ? emulator.c_str() : nullptr);
  for (const auto &[name, value] : environment)
    setVariable(name, value.c_str());
  ProcessResult result = runProcess(command.front(), arguments, options);
  for (const auto &[name, value] : environment)
    setVariable(name, nullptr);
  if (command.size() > 1) {
    // qemu-user says on stderr when the program it runs ends by a signal; a
    // crashing plug-in's child does.  That line is the emulator's, not ours.
    std::string kept;
    for (const std::string &line : lines(result.err)) {
      if (!line.starts_with("qemu: uncaught target signal"))
        kept += line + "\n";
    }
    result.err = kept;
  }
  return result;
}

// The same, with `input` on standard input.
inline ProcessResult runPlughost(const std::vector<std::string> &args,
                                 const std::string &input = "",
                                 const Environment &environment = {}) {
  ProcessOptions options;
  options.input = input;
  return runPlughost(args, options, environment);
}

inline std::string lib(const std::string &identifier) { return pluginPath(identifier).string(); }
inline std::string fixture(const std::string &name) {
  return std::string(PLUGHOST_FIXTURE_DIR) + "/" + plughost::pluginFileName(name);
}
inline const std::string helium = lib("PLUG_heliumHeatCap_v1");
inline const std::string ratio = lib("PLUG_ratioStep_v1");
inline const std::string band = lib("PLUG_bandRelax_v1");

} // namespace testing_support
