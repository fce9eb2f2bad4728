/*
 * Opens a plug-in's shared library, looks up its four C functions and lets the host call them
 * through a Plugin that owns the library handle. The three library helpers exist once per platform
 * with the same signatures, so the class itself needs no platform branches. The constructor stores
 * the pointers it finds, null for a missing export, and requireExport tests a pointer before it is
 * called. The evaluate overloads end in one that checks the block sizes and then calls the
 * library. Moving hands the handle on, so one object at a time closes it.
 */
#include "plugin.hpp"

#include <climits>
#include <utility>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace plughost {
namespace {

#if defined(_WIN32)
std::string systemMessage(DWORD code) {
  char *buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and writes its address into buffer, hence
  // the cast of &buffer. A length of 0 means it has no text for the code; code 5 would then read
  // "error 5".
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char *>(&buffer), 0, nullptr);
  std::string text = length ? std::string(buffer, length) : "error " + std::to_string(code);
  LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
    text.pop_back();
  return text;
}

// The system's text for a refused library, its "%1" (inserts are not
// expanded, since a message may have more than the one) replaced by the file.
std::string loadFailure(DWORD code, const std::string &file) {
  std::string text = systemMessage(code);
  // For a.dll, "%1 is not a valid Win32 application" becomes "a.dll is not a valid Win32
  // application".
  if (const std::size_t insert = text.find("%1"); insert != std::string::npos)
    text.replace(insert, 2, file);
  return text;
}

void *openLibrary(const std::filesystem::path &path) {
  // LoadLibrary wants backslashes, and an explicit directory keeps it from
  // searching the DLL path for a bare file name.
  std::filesystem::path file = path;
  file.make_preferred();
  if (!file.has_parent_path())
    file = std::filesystem::path(L".") / file;
  HMODULE module = LoadLibraryW(file.c_str());
  if (!module)
    throw LoadError("cannot load " + path.string() + ": " +
                    loadFailure(GetLastError(), path.string()));
  return reinterpret_cast<void *>(module);
}

void *findSymbol(void *handle, const char *name) {
  return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(handle), name));
}

void closeLibrary(void *handle) { FreeLibrary(static_cast<HMODULE>(handle)); }
#else
void *openLibrary(const std::filesystem::path &path) {
  // An explicit path keeps dlopen from searching; RTLD_LOCAL keeps the four
  // same-named exports of different plug-ins apart.
  std::string file = path.string();
  if (file.find('/') == std::string::npos)
    file = "./" + file;
  // RTLD_NOW binds the undefined symbols at once, so a library with an unmet dependency fails here
  // and not in the middle of a later call.
  void *handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char *reason = dlerror();
    throw LoadError("cannot load " + path.string() + ": " + (reason ? reason : "unknown reason"));
  }
  return handle;
}

void *findSymbol(void *handle, const char *name) {
  // Clears an earlier error, so that a dlerror after the lookup speaks of this name. A missing
  // name comes back as null.
  dlerror();
  return dlsym(handle, name);
}

void closeLibrary(void *handle) { dlclose(handle); }
#endif

template <typename Function> Function *resolve(void *handle, const char *name) {
  return reinterpret_cast<Function *>(findSymbol(handle, name));
}

} // namespace

std::string pluginFileName(const std::string &identifier) {
#if defined(_WIN32)
  return identifier + ".dll";
#else
  return identifier + ".so";
#endif
}

// The identifier is the file name without its extension, the reverse of pluginFileName:
// "/lib/foo.so" gives "foo".
Plugin::Plugin(const std::filesystem::path &path, Exports exports)
    : path_(path), identifier_(path.stem().string()), handle_(openLibrary(path)) {
  init_ = resolve<plugin_init_fn>(handle_, "init");
  eval_ = resolve<plugin_eval_fn>(handle_, "eval");
  getLastError_ = resolve<plugin_get_last_error_fn>(handle_, "getLastError");
  returnTestYaml_ = resolve<plugin_return_test_yaml_fn>(handle_, "return_test_yaml");
  if (exports == Exports::required) {
    const std::vector<std::string> missing = missingExports();
    if (!missing.empty()) {
      std::string names;
      for (const std::string &name : missing)
        names += (names.empty() ? "" : ", ") + name;
      // The destructor does not run for an object whose constructor throws, so the handle has to
      // be released here.
      close();
      throw LoadError(path.string() + " does not export " + names);
    }
  }
}

Plugin::~Plugin() { close(); }

// The source is left with null pointers: its destructor closes nothing, and a call through it
// throws LoadError.
Plugin::Plugin(Plugin &&other) noexcept
    : path_(std::move(other.path_)), identifier_(std::move(other.identifier_)),
      handle_(std::exchange(other.handle_, nullptr)), init_(std::exchange(other.init_, nullptr)),
      eval_(std::exchange(other.eval_, nullptr)),
      getLastError_(std::exchange(other.getLastError_, nullptr)),
      returnTestYaml_(std::exchange(other.returnTestYaml_, nullptr)) {}

Plugin &Plugin::operator=(Plugin &&other) noexcept {
  if (this != &other) {
    // The library held so far is released before its handle is overwritten; the test above keeps a
    // self-move from closing the library still in use.
    close();
    path_ = std::move(other.path_);
    identifier_ = std::move(other.identifier_);
    handle_ = std::exchange(other.handle_, nullptr);
    init_ = std::exchange(other.init_, nullptr);
    eval_ = std::exchange(other.eval_, nullptr);
    getLastError_ = std::exchange(other.getLastError_, nullptr);
    returnTestYaml_ = std::exchange(other.returnTestYaml_, nullptr);
  }
  return *this;
}

// The nulled handle makes a second call harmless. The function pointers keep their values, so
// after this they must be overwritten, as the move assignment does, or the object must end.
void Plugin::close() noexcept {
  if (handle_)
    closeLibrary(handle_);
  handle_ = nullptr;
}

std::vector<std::string> Plugin::missingExports() const {
  std::vector<std::string> missing;
  if (!init_)
    missing.emplace_back("init");
  if (!eval_)
    missing.emplace_back("eval");
  if (!getLastError_)
    missing.emplace_back("getLastError");
  if (!returnTestYaml_)
    missing.emplace_back("return_test_yaml");
  return missing;
}

void Plugin::requireExport(const void *function, const char *name) const {
  if (!function)
    throw LoadError(path_.string() + " does not export " + name);
}

int Plugin::init(void *argument) const {
  requireExport(reinterpret_cast<const void *>(init_), "init");
  return init_(argument);
}

const char *Plugin::lastError() const {
  requireExport(reinterpret_cast<const void *>(getLastError_), "getLastError");
  return getLastError_();
}

const char *Plugin::testYaml() const {
  requireExport(reinterpret_cast<const void *>(returnTestYaml_), "return_test_yaml");
  return returnTestYaml_();
}

EvalResult Plugin::evaluate(std::span<const std::span<const double>> inputs,
                            std::span<double> outputs) const {
  return evaluate(identifier_, inputs, outputs);
}

EvalResult Plugin::evaluate(std::initializer_list<std::span<const double>> inputs,
                            std::span<double> outputs) const {
  return evaluate(identifier_, std::span(inputs.begin(), inputs.size()), outputs);
}

EvalResult Plugin::evaluate(const std::string &functionName,
                            std::span<const std::span<const double>> inputs,
                            std::span<double> outputs) const {
  requireExport(reinterpret_cast<const void *>(eval_), "eval");
  if (outputs.size() > static_cast<std::size_t>(INT_MAX) || inputs.size() > INT_MAX)
    throw std::length_error("block too large for one eval call");
  std::vector<const double *> columns;
  columns.reserve(inputs.size());
  for (const std::span<const double> &input : inputs) {
    // The library is told one length for all columns, the output's, and would read past the end of
    // a shorter input. A longer input is allowed; its tail is not announced.
    if (input.size() < outputs.size())
      throw std::invalid_argument("input shorter than the output block");
    columns.push_back(input.data());
  }
  // Two inputs of three values with an output of three pass 2 as the column count and 3 as the
  // block length.
  const int ok = eval_(functionName.c_str(), static_cast<int>(columns.size()), columns.data(),
                       nullptr, static_cast<int>(outputs.size()), outputs.data());
  EvalResult result;
  result.ok = ok == PLUGIN_OK;
  // A failed evaluation is reported in the result, not thrown. Without the getLastError export,
  // which a plug-in opened with optional exports may lack, the message is left unset.
  if (!result.ok && getLastError_)
    result.message = getLastError_();
  return result;
}

} // namespace plughost
