// Runs a program as a child process, the way a user's shell would: given
// arguments and standard input text, it waits for the program to end and
// returns its exit status and everything it wrote to standard output and
// standard error.  posix_spawn on Linux; CreateProcessW on Windows, with the
// arguments quoted so that the child's argv is exactly the list given.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace testing_support {

struct ProcessResult {
  // The exit code; on Linux 128 + the signal number for a program ended by
  // a signal, on Windows the exception code (0xC0000005 for an access
  // violation) for one ended by an exception.  -1: it could not be started.
  std::int64_t status = -1;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  // Standard input, written in full and then closed.
  std::string input;
  // Instead of `input` when set: called for more standard input until it
  // returns false, so that an input larger than memory can be streamed.
  std::function<bool(std::string &chunk)> inputSource;
  // Where the program starts; empty: this process's working directory.
  std::filesystem::path workingDirectory;
};

#if defined(_WIN32)
// One argument in the form that the C runtime's command-line parser (and
// CommandLineToArgvW) reads back unchanged: quoted when it is empty or holds
// a space, tab or quote; backslashes doubled only before a quote.
inline std::wstring quoteWindowsArgument(const std::wstring &argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
    return argument;
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(2 * backslashes, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

inline std::wstring widen(std::string_view utf8) {
  if (utf8.empty())
    return {};
  const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                       static_cast<int>(utf8.size()), nullptr, 0);
  if (size <= 0)
    throw std::invalid_argument("not UTF-8: " + std::string(utf8));
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
  return wide;
}
#endif

namespace process_detail {

#if defined(_WIN32)
using Handle = HANDLE;
inline void closeHandle(Handle &handle) {
  if (handle != nullptr)
    CloseHandle(handle);
  handle = nullptr;
}
inline bool writeAll(Handle handle, std::string_view text) {
  while (!text.empty()) {
    DWORD written = 0;
    const auto size = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1U << 20));
    if (!WriteFile(handle, text.data(), size, &written, nullptr))
      return false;
    text.remove_prefix(written);
  }
  return true;
}
inline void readAll(Handle handle, std::string &text) {
  char chunk[65536];
  DWORD count = 0;
  while (ReadFile(handle, chunk, sizeof chunk, &count, nullptr) && count > 0)
    text.append(chunk, count);
}
#else
using Handle = int;
inline void closeHandle(Handle &handle) {
  if (handle >= 0)
    close(handle);
  handle = -1;
}
inline bool writeAll(Handle handle, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(handle, text.data(), text.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}
inline void readAll(Handle handle, std::string &text) {
  char chunk[65536];
  for (;;) {
    const ssize_t n = read(handle, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    text.append(chunk, static_cast<std::size_t>(n));
  }
}
#endif

// The parent's ends of the three pipes; closed when it goes out of scope.
struct ParentEnds {
#if defined(_WIN32)
  Handle input = nullptr, output = nullptr, error = nullptr;
#else
  Handle input = -1, output = -1, error = -1;
#endif
  ParentEnds() = default;
  ParentEnds(const ParentEnds &) = delete;
  ParentEnds &operator=(const ParentEnds &) = delete;
  ~ParentEnds() {
    closeHandle(input);
    closeHandle(output);
    closeHandle(error);
  }
};

// Feeds standard input and drains both outputs at once, so that a child that
// writes much before it reads, or fills stderr, never blocks on a full pipe.
inline void exchange(ParentEnds &ends, const ProcessOptions &options, ProcessResult &result) {
  std::thread feeder([&] {
#if !defined(_WIN32)
    // A child that exits without reading its input must not end this
    // process with SIGPIPE: blocked in this thread, the write fails instead.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
#endif
    if (options.inputSource) {
      std::string chunk;
      while (options.inputSource(chunk) && writeAll(ends.input, chunk))
        chunk.clear();
    } else {
      writeAll(ends.input, options.input);
    }
    closeHandle(ends.input);
  });
  std::thread errors([&] { readAll(ends.error, result.err); });
  readAll(ends.output, result.out);
  errors.join();
  feeder.join();
}

} // namespace process_detail

#if defined(_WIN32)
inline ProcessResult runProcess(const std::filesystem::path &program,
                                const std::vector<std::string> &arguments,
                                const ProcessOptions &options = {}) {
  using namespace process_detail;
  ProcessResult result;
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  ParentEnds ends;
  Handle childInput = nullptr, childOutput = nullptr, childError = nullptr;
  auto closeChildEnds = [&] {
    closeHandle(childInput);
    closeHandle(childOutput);
    closeHandle(childError);
  };
  // Only the child's ends are inherited.
  if (!CreatePipe(&childInput, &ends.input, &inheritable, 0) ||
      !CreatePipe(&ends.output, &childOutput, &inheritable, 0) ||
      !CreatePipe(&ends.error, &childError, &inheritable, 0) ||
      !SetHandleInformation(ends.input, HANDLE_FLAG_INHERIT, 0) ||
      !SetHandleInformation(ends.output, HANDLE_FLAG_INHERIT, 0) ||
      !SetHandleInformation(ends.error, HANDLE_FLAG_INHERIT, 0)) {
    closeChildEnds();
    return result;
  }

  // And of those, only the three pipe ends: other threads may be starting
  // children with inheritable handles of their own at the same time.
  HANDLE inherited[] = {childInput, childOutput, childError};
  SIZE_T attributeSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
  std::vector<char> attributeStorage(attributeSize);
  auto *attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeStorage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize)) {
    closeChildEnds();
    return result;
  }
  const bool listed = UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                inherited, sizeof inherited, nullptr, nullptr);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = childInput;
  startup.StartupInfo.hStdOutput = childOutput;
  startup.StartupInfo.hStdError = childError;
  startup.lpAttributeList = listed ? attributes : nullptr;

  std::filesystem::path programPath = program;
  programPath.make_preferred();
  std::wstring commandLine = quoteWindowsArgument(programPath.wstring());
  for (const std::string &argument : arguments)
    commandLine += L" " + quoteWindowsArgument(widen(argument));
  std::filesystem::path directory = options.workingDirectory;
  directory.make_preferred();

  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(
      programPath.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
      CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0),
      nullptr, directory.empty() ? nullptr : directory.c_str(), &startup.StartupInfo, &process);
  DeleteProcThreadAttributeList(attributes);
  // The child holds its own copies now; with these closed, the reads end
  // when the child ends.
  closeChildEnds();
  if (!started)
    return result;
  CloseHandle(process.hThread);
  exchange(ends, options, result);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  if (GetExitCodeProcess(process.hProcess, &code))
    result.status = code;
  CloseHandle(process.hProcess);
  return result;
}
#else
inline ProcessResult runProcess(const std::filesystem::path &program,
                                const std::vector<std::string> &arguments,
                                const ProcessOptions &options = {}) {
  using namespace process_detail;
  ProcessResult result;
  ParentEnds ends;
  int input[2] = {-1, -1}, output[2] = {-1, -1}, error[2] = {-1, -1};
  // Close-on-exec everywhere: the child gets only the ends duplicated onto
  // 0, 1 and 2, and children started by other threads get none.
  if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0 ||
      pipe2(error, O_CLOEXEC) != 0) {
    for (int fd : {input[0], input[1], output[0], output[1], error[0], error[1]})
      closeHandle(fd);
    return result;
  }
  ends.input = input[1];
  ends.output = output[0];
  ends.error = error[0];

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, input[0], 0);
  posix_spawn_file_actions_adddup2(&files, output[1], 1);
  posix_spawn_file_actions_adddup2(&files, error[1], 2);
  if (!options.workingDirectory.empty())
    posix_spawn_file_actions_addchdir_np(&files, options.workingDirectory.c_str());
  std::vector<std::string> words = {program.string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char *> argv;
  argv.reserve(words.size() + 1);
  for (std::string &word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  // A relative program is found from this process's directory, not the
  // child's, as on Windows.
  const std::string file = std::filesystem::absolute(program).string();
  pid_t child = 0;
  const int spawned = posix_spawn(&child, file.c_str(), &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  for (int fd : {input[0], output[1], error[1]})
    closeHandle(fd);
  if (spawned != 0)
    return result;
  exchange(ends, options, result);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}
#endif

} // namespace testing_support
