// Host-side loader for function plug-ins: opens a library through the
// operating system's loader, resolves the four exports through the types of
// plugin_api.h, and offers typed calls over spans.
#pragma once

#include "plugin_api.h"

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace plughost {

// The operating system refused the library, or a required export is missing.
class LoadError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The outcome of one eval call.
struct EvalResult {
  bool ok = false;
  const char *message = nullptr; // getLastError() after a failure, else null
  explicit operator bool() const { return ok; }
};

class Plugin {
public:
  enum class Exports { required, optional };

  // Loads the library at `path`.  Throws LoadError with the loader's own
  // reason when it cannot be opened, and, unless `exports` is optional, when
  // any of the four exports is missing (naming it).
  explicit Plugin(const std::filesystem::path &path, Exports exports = Exports::required);
  ~Plugin();
  Plugin(Plugin &&other) noexcept;
  Plugin &operator=(Plugin &&other) noexcept;
  Plugin(const Plugin &) = delete;
  Plugin &operator=(const Plugin &) = delete;

  const std::filesystem::path &path() const { return path_; }
  // The function identifier the file name stands for (its stem).
  const std::string &identifier() const { return identifier_; }

  // Raw entry points; null when an optional export is missing.
  plugin_init_fn *initFunction() const { return init_; }
  plugin_eval_fn *evalFunction() const { return eval_; }
  plugin_get_last_error_fn *getLastErrorFunction() const { return getLastError_; }
  plugin_return_test_yaml_fn *returnTestYamlFunction() const { return returnTestYaml_; }
  // Names of the four exports that the library lacks.
  std::vector<std::string> missingExports() const;

  int init(void *argument = nullptr) const;
  const char *lastError() const;
  const char *testYaml() const;

  // Evaluates the plug-in's own function over `inputs` (one span per
  // argument, each at least outputs.size() long) into `outputs`.
  EvalResult evaluate(std::span<const std::span<const double>> inputs,
                      std::span<double> outputs) const;
  EvalResult evaluate(std::initializer_list<std::span<const double>> inputs,
                      std::span<double> outputs) const;
  // The same, asking for another identifier.
  EvalResult evaluate(const std::string &functionName,
                      std::span<const std::span<const double>> inputs,
                      std::span<double> outputs) const;

private:
  void close() noexcept;
  void requireExport(const void *function, const char *name) const;

  std::filesystem::path path_;
  std::string identifier_;
  void *handle_ = nullptr;
  plugin_init_fn *init_ = nullptr;
  plugin_eval_fn *eval_ = nullptr;
  plugin_get_last_error_fn *getLastError_ = nullptr;
  plugin_return_test_yaml_fn *returnTestYaml_ = nullptr;
};

// Throws LoadError when `path` exists but is no regular file (a pipe, a
// device, a folder): reading or loading it could wait for ever or never end.
void refuseIrregularFile(const std::filesystem::path &path);

// Whether the loader finds the library `name` that a library imports (by
// the system's search from this process; on Linux without the importing
// library's own run path).
bool dependencyFound(const std::string &name);

// The function identifier a library's file name stands for: its stem
// (PLUG_heliumHeatCap_v1 for PLUG_heliumHeatCap_v1.so).
std::string identifierFromFileName(const std::filesystem::path &library);

// The platform's file name of a plug-in: identifier plus ".so" or ".dll".
std::string pluginFileName(const std::string &identifier);

} // namespace plughost
