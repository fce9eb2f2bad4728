/*
 * Loads a plug-in's shared library, looks up its four entry points and calls them. Each platform
 * supplies its own functions to open a library, find a symbol, close the handle and locate a
 * dependency; the Plugin class is written on top of these. Its constructor refuses irregular
 * files, loads the library and resolves the entry points, reporting failure as LoadError. A Plugin
 * owns its handle, which moves with it and is released by close(), and its function pointers may
 * be called only while that handle is open.
 */
#include "plugin_library.hpp"
#include "text_list.hpp"

#include "library_exports.hpp"
#include "path_text.hpp"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <optional>
#include <set>
#include <utility>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace plughost {
namespace {

#if defined(_WIN32)
// FormatMessageA allocates the buffer itself, so the text is copied before LocalFree releases it.
// When there is no text, the buffer stays null, which LocalFree accepts, and the code's number is
// used. Line ends and full stops are trimmed because callers put the text inside longer sentences.
std::string systemMessage(DWORD code) {
  char *buffer = nullptr;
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
  if (const std::size_t insert = text.find("%1"); insert != std::string::npos)
    text.replace(insert, 2, file);
  return text;
}

// Where the loader finds the library `name` that a DLL imports, searching
// as it does for a DLL loaded by full path; nullopt when it finds none.
// The library is mapped, not initialised, and at once released.
std::optional<std::filesystem::path> locateDependency(const std::string &name) {
  HMODULE module = LoadLibraryExW(pathFromUtf8(name).c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
  if (!module)
    return std::nullopt;
  wchar_t buffer[32768];
  const DWORD length = GetModuleFileNameW(module, buffer, sizeof buffer / sizeof buffer[0]);
  FreeLibrary(module);
  // An empty path means that the library was found but its location could not be told. That
  // differs from nullopt: missingDependency counts it as present and does not look inside it.
  if (length == 0 || length >= sizeof buffer / sizeof buffer[0])
    return std::filesystem::path();
  return std::filesystem::path(std::wstring(buffer, length));
}

// Compares only the file's immediate folder, ignoring letter case since Windows paths may be
// spelled either way. When the system folder cannot be told, the answer is false and the library
// is searched like any other.
bool isSystemLibrary(const std::filesystem::path &file) {
  wchar_t buffer[MAX_PATH];
  const UINT length = GetSystemDirectoryW(buffer, MAX_PATH);
  if (length == 0 || length >= MAX_PATH)
    return false;
  std::wstring directory(buffer, length), folder = file.parent_path().wstring();
  auto lower = [](std::wstring text) {
    std::transform(text.begin(), text.end(), text.begin(), towlower);
    return text;
  };
  return lower(folder) == lower(directory);
}

// The first library in the import tree of `library` that the loader cannot
// find: "b.dll", or "a.dll, which needs b.dll" for one a found library needs.
// System libraries are taken as complete.
std::optional<std::string> missingDependency(const std::filesystem::path &library, int depth,
                                             std::set<std::string> &visited) {
  const std::optional<LibraryFile> file = readLibraryFile(library);
  if (!file)
    return std::nullopt;
  std::vector<std::filesystem::path> found;
  // All direct dependencies are located before any of them is opened, so a missing direct one is
  // reported ahead of a deeper one. Entries of found keep the index of their name in dependencies,
  // which the second loop relies on.
  for (const std::string &dependency : file->dependencies) {
    const auto location = locateDependency(dependency);
    if (!location)
      return dependency;
    found.push_back(*location);
  }
  for (std::size_t i = 0; depth > 0 && i < found.size(); ++i) {
    // Imports may spell one DLL in different cases, so "Foo.dll" and "foo.dll" share the key
    // "foo.dll". The visited set is shared by the whole recursion, which keeps libraries that
    // import each other from being searched again; depth limits the chain as well.
    std::string key = file->dependencies[i];
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (found[i].empty() || isSystemLibrary(found[i]) || !visited.insert(key).second)
      continue;
    if (const auto inner = missingDependency(found[i], depth - 1, visited))
      return file->dependencies[i] + ", which needs " + *inner;
  }
  return std::nullopt;
}

void *openLibrary(const std::filesystem::path &path) {
  // LoadLibrary wants backslashes, and an explicit directory keeps it from
  // searching the DLL path for a bare file name.
  std::filesystem::path file = path;
  file.make_preferred();
  if (!file.has_parent_path())
    file = std::filesystem::path(L".") / file;
  // A damaged library or a missing dependency must not stop on a dialog box.
  const UINT errorMode = GetErrorMode();
  SetErrorMode(errorMode | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  HMODULE module = LoadLibraryW(file.c_str());
  // Read before the error mode is restored, since a later system call may overwrite the thread's
  // last error.
  const DWORD code = GetLastError();
  SetErrorMode(errorMode);
  if (!module) {
    const std::string name = utf8Text(path);
    std::string reason = loadFailure(code, name);
    // The system's text for a missing import is the one for a missing file,
    // and does not say which: find it.
    std::error_code ignored;
    std::set<std::string> visited;
    // This code is also given when the file itself does not exist, so imports are searched only
    // once the file is known to be there.
    if (code == ERROR_MOD_NOT_FOUND && std::filesystem::is_regular_file(file, ignored)) {
      if (const auto missing = missingDependency(file, 8, visited))
        reason = "it needs " + *missing + ", which is not found (" + reason + ")";
    }
    throw LoadError("cannot load " + name + ": " + reason);
  }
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
  // RTLD_NOW makes an unresolved function fail here, where it can be reported, rather than at its
  // first call.
  void *handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char *error = dlerror();
    // Copied at once, because a later dl call may overwrite the text that dlerror returned.
    std::string reason = error ? error : "unknown reason";
    // glibc names the library it could not open first; when that is not the
    // file itself, it is a library the file needs.
    const std::string notOpened = ": cannot open shared object file";
    // For "libfoo.so.1: cannot open shared object file: ...", end is 11 and the reason starts with
    // "it needs libfoo.so.1". The name is compared with both spellings of the path, since "./" may
    // have been added above.
    const std::size_t end = reason.find(notOpened);
    if (end != std::string::npos && reason.compare(0, end, file) != 0 &&
        reason.compare(0, end, path.string()) != 0)
      reason = "it needs " + reason.substr(0, end) + ", which is not found (" + reason + ")";
    throw LoadError("cannot load " + path.string() + ": " + reason);
  }
  return handle;
}

std::optional<std::filesystem::path> locateDependency(const std::string &name) {
  // RTLD_NOLOAD succeeds only for a library already in the process, which spares loading it again.
  // It still takes a reference, so dlclose must give it back. Both successful branches return the
  // bare name rather than a full path, which is enough for dependencyFound.
  if (void *loaded = dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD)) {
    dlclose(loaded);
    return std::filesystem::path(name);
  }
  void *handle = dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle)
    return std::nullopt;
  dlclose(handle);
  return std::filesystem::path(name);
}

void *findSymbol(void *handle, const char *name) {
  dlerror();
  return dlsym(handle, name);
}

void closeLibrary(void *handle) { dlclose(handle); }
#endif

// Gives null when the symbol is missing. The cast checks nothing, so Function must match the type
// the plug-in really exports.
template <typename Function> Function *resolve(void *handle, const char *name) {
  return reinterpret_cast<Function *>(findSymbol(handle, name));
}

} // namespace

bool dependencyFound(const std::string &name) { return locateDependency(name).has_value(); }

// Runs before the loader sees the path, as opening a FIFO can block until another process opens
// its other end. status() follows symbolic links, so a link to a folder is refused as a folder.
// The error argument keeps status() from throwing.
void refuseIrregularFile(const std::filesystem::path &path) {
  std::error_code error;
  const std::filesystem::file_type type = std::filesystem::status(path, error).type();
  const char *kind = nullptr;
  switch (type) {
  case std::filesystem::file_type::directory:
    kind = "a folder";
    break;
  case std::filesystem::file_type::fifo:
    kind = "a pipe (FIFO)";
    break;
  case std::filesystem::file_type::character:
  case std::filesystem::file_type::block:
    kind = "a device";
    break;
  case std::filesystem::file_type::socket:
    kind = "a socket";
    break;
  case std::filesystem::file_type::unknown:
    kind = "not a regular file";
    break;
  default:
    return; // a regular file, or none (the loader says so)
  }
  throw LoadError("cannot load " + utf8Text(path) + ": it is " + kind + ", not a library file");
}

// Only the last extension is dropped: "plugins/add.v2.so" gives "add.v2". This is also the
// function name passed to eval when the caller names none.
std::string identifierFromFileName(const std::filesystem::path &library) {
  return utf8Text(library.stem());
}

std::string pluginFileName(const std::string &identifier) {
#if defined(_WIN32)
  return identifier + ".dll";
#else
  return identifier + ".so";
#endif
}

namespace {

// Puts the check and the load in one expression, so that the constructor can set handle_ in its
// initializer list with the check coming first.
void *openRegularFile(const std::filesystem::path &path) {
  refuseIrregularFile(path);
  return openLibrary(path);
}

} // namespace

Plugin::Plugin(const std::filesystem::path &path, Exports exports)
    : path_(path), identifier_(identifierFromFileName(path)), handle_(openRegularFile(path)) {
  init_ = resolve<plugin_init_fn>(handle_, "init");
  eval_ = resolve<plugin_eval_fn>(handle_, "eval");
  getLastError_ = resolve<plugin_get_last_error_fn>(handle_, "getLastError");
  returnTestYaml_ = resolve<plugin_return_test_yaml_fn>(handle_, "return_test_yaml");
  if (exports == Exports::required) {
    const std::vector<std::string> missing = missingExports();
    if (!missing.empty()) {
      // A constructor that throws never has its destructor run, so the library must be released
      // here.
      close();
      throw LoadError(utf8Text(path) + " does not export " + join(missing));
    }
  }
}

Plugin::~Plugin() { close(); }

// Leaves other with a null handle, so its destructor does not unload the library now owned here.
// Its function pointers become null too, so calling it throws LoadError instead of jumping into a
// library it no longer holds.
Plugin::Plugin(Plugin &&other) noexcept
    : path_(std::move(other.path_)), identifier_(std::move(other.identifier_)),
      handle_(std::exchange(other.handle_, nullptr)), init_(std::exchange(other.init_, nullptr)),
      eval_(std::exchange(other.eval_, nullptr)),
      getLastError_(std::exchange(other.getLastError_, nullptr)),
      returnTestYaml_(std::exchange(other.returnTestYaml_, nullptr)) {}

Plugin &Plugin::operator=(Plugin &&other) noexcept {
  // Without this test, assigning a Plugin to itself would unload its library and then keep the
  // dead function pointers.
  if (this != &other) {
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

// May be called twice, since the handle is null after the first time. The function pointers keep
// their old values, so it is meant for callers that discard the object or overwrite them at once.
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

// Entry points can be null when the constructor was not told to require them, or after a move.
// Each call therefore checks the one it needs, and a plug-in lacking others stays usable.
void Plugin::requireExport(const void *function, const char *name) const {
  if (!function)
    throw LoadError(utf8Text(path_) + " does not export " + name);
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
  // The span only views the initializer list's array, which lives until the caller's full
  // expression ends and so outlasts this call.
  return evaluate(identifier_, std::span(inputs.begin(), inputs.size()), outputs);
}

EvalResult Plugin::evaluate(const std::string &functionName,
                            std::span<const std::span<const double>> inputs,
                            std::span<double> outputs) const {
  requireExport(reinterpret_cast<const void *>(eval_), "eval");
  // eval takes both counts as int, so larger sizes are refused before the casts below could change
  // them.
  if (outputs.size() > static_cast<std::size_t>(INT_MAX) || inputs.size() > INT_MAX)
    throw std::length_error("block too large for one eval call");
  std::vector<const double *> columns;
  columns.reserve(inputs.size());
  for (const std::span<const double> &input : inputs) {
    // The plug-in gets one row count for all columns, taken from outputs, and would read past the
    // end of a shorter input. A longer one is accepted: inputs of 5 values with 3 outputs are
    // passed with a count of 3.
    if (input.size() < outputs.size())
      throw std::invalid_argument("input shorter than the output block");
    columns.push_back(input.data());
  }
  const int ok = eval_(functionName.c_str(), static_cast<int>(columns.size()), columns.data(),
                       nullptr, static_cast<int>(outputs.size()), outputs.data());
  EvalResult result;
  result.ok = ok == PLUGIN_OK;
  // Asked for only after a failure and straight after the call, before another call could change
  // it. A plug-in without getLastError still reports the failure through ok, with message left at
  // its default.
  if (!result.ok && getLastError_)
    result.message = getLastError_();
  return result;
}

} // namespace plughost
