#include "isolation.hpp"

#include "number_text.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>

#if defined(_WIN32)
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#else
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace plughost::isolation {
namespace {

constexpr std::string_view childFlag = "--plughost-child";

#if defined(_WIN32)
using NativeString = std::wstring;
using Channel = HANDLE;
const Channel noChannel = nullptr;
#else
using NativeString = std::string;
using Channel = int;
constexpr Channel noChannel = -1;
// Where the child finds the write end of the report pipe and the clock.
constexpr int childReportFd = 3;
constexpr int childClockFd = 4;
#endif

struct State {
  std::vector<NativeString> arguments; // the command line after the program name
  NativeString program;                // argv[0]
  bool child = false;
  std::string task;
  Channel report = noChannel;
  std::string library; // the library and call last told to the parent
  std::string what;
  int depth = 0;
};

State &state() {
  static State instance;
  return instance;
}

// The page a child and its parent share: when the child's current call into
// the plug-in started (steady clock, ns; 0 when none is running).  The
// parent reads it to stop a call that outlasts the limit; the steady clock
// is the same for both processes.
struct Clock {
  std::atomic<std::int64_t> callStarted{0};
};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);
constexpr std::size_t clockBytes = 4096;

Clock *childClock = nullptr; // in a child: its side of the page

std::int64_t nowNs() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return std::max<std::int64_t>(
      1, std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

void send(std::string_view text) {
  const Channel channel = state().report;
  if (channel == noChannel)
    return;
  while (!text.empty()) {
#if defined(_WIN32)
    DWORD written = 0;
    if (!WriteFile(channel, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written == 0)
      return;
#else
    const ssize_t written = write(channel, text.data(), text.size());
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      return;
#endif
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

// One report line: no line breaks inside.
std::string oneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\r', ' ');
  return text;
}

// How often the parent looks at the clock.
std::chrono::milliseconds pollInterval(double limitSeconds) {
  return std::chrono::milliseconds(
      std::clamp<std::int64_t>(static_cast<std::int64_t>(limitSeconds * 1000.0 / 20.0), 5, 250));
}

bool outlasted(const Clock &clock, double limitSeconds) {
  const std::int64_t started = clock.callStarted.load(std::memory_order_relaxed);
  return started != 0 && static_cast<double>(nowNs() - started) >= limitSeconds * 1e9;
}

#if defined(_WIN32)
std::string narrow(const std::wstring &text) {
  if (text.empty())
    return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size,
                      nullptr, nullptr);
  return result;
}

std::wstring widen(const std::string &text) {
  if (text.empty())
    return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
  return result;
}
#endif

// The last phase a child reported, and how its report ended.
struct Report {
  std::string library;
  std::string what;
  std::optional<std::string> answer;
  std::optional<int> finished;
  bool started = false;

  void take(std::string_view line) {
    const auto word = line.substr(0, line.find(' '));
    const auto rest = line.size() > word.size() ? line.substr(word.size() + 1) : "";
    if (word == "started") {
      started = true;
    } else if (word == "phase") {
      const auto tab = rest.find('\t');
      what = std::string(rest.substr(0, tab));
      library = tab == std::string_view::npos ? std::string() : std::string(rest.substr(tab + 1));
    } else if (word == "answer") {
      answer = std::string(rest);
    } else if (word == "done") {
      finished = std::atoi(std::string(rest).c_str());
    }
  }
};

// Feeds complete lines from `buffer` to `report`, keeping a partial one.
void takeLines(std::string &buffer, Report &report) {
  for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
    report.take(std::string_view(buffer).substr(0, end));
    buffer.erase(0, end + 1);
  }
}

Outcome outcomeOf(const Report &report) {
  Outcome outcome;
  outcome.library = report.library;
  outcome.what = report.what;
  outcome.answer = report.answer;
  outcome.timeLimit = timeLimitSeconds();
  return outcome;
}

#if defined(_WIN32)
LONG WINAPI endOnException(EXCEPTION_POINTERS *exception) {
  TerminateProcess(GetCurrentProcess(), exception->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

// Quotes one argument so that the child's C runtime reads it back as it is.
std::wstring quoted(const std::wstring &argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
    return argument;
  std::wstring result = L"\"";
  for (auto c = argument.begin();; ++c) {
    std::size_t backslashes = 0;
    for (; c != argument.end() && *c == L'\\'; ++c)
      ++backslashes;
    if (c == argument.end()) {
      result.append(backslashes * 2, L'\\');
      break;
    }
    if (*c == L'"')
      result.append(backslashes * 2 + 1, L'\\');
    else
      result.append(backslashes, L'\\');
    result.push_back(*c);
  }
  result.push_back(L'"');
  return result;
}

std::wstring ownExecutable() {
  std::wstring buffer(32768, L'\0');
  const DWORD length =
      GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  buffer.resize(length < buffer.size() ? length : 0);
  return buffer;
}

void inheritable(HANDLE handle) {
  if (handle && handle != INVALID_HANDLE_VALUE)
    SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
}

// Exception codes of an unhandled exception are NTSTATUS values of the
// warning (0x8...) or error (0xC...) class; exit codes chosen by a program
// hardly ever are.
bool isExceptionCode(DWORD code) { return (code & 0x80000000UL) != 0 && code != 0xFFFFFFFFUL; }

Outcome runChild(const std::string &task) {
  const State &self = state();
  const double limit = timeLimitSeconds();
  Outcome failure;
  failure.end = Outcome::End::notStarted;
  SECURITY_ATTRIBUTES security{sizeof security, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &security, 0)) {
    failure.cause = "cannot create a pipe (error " + std::to_string(GetLastError()) + ")";
    return failure;
  }
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  HANDLE mapping =
      CreateFileMappingW(INVALID_HANDLE_VALUE, &security, PAGE_READWRITE, 0, clockBytes, nullptr);
  void *view = mapping ? MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, clockBytes) : nullptr;
  if (!view) {
    failure.cause =
        "cannot share memory with a child (error " + std::to_string(GetLastError()) + ")";
    if (mapping)
      CloseHandle(mapping);
    CloseHandle(readEnd);
    CloseHandle(writeEnd);
    return failure;
  }
  const Clock *clock = new (view) Clock;

  const std::wstring executable = ownExecutable();
  std::wstring command = quoted(self.program.empty() ? executable : self.program) + L" " +
                         std::wstring(childFlag.begin(), childFlag.end()) + L" " +
                         std::to_wstring(reinterpret_cast<std::uintptr_t>(writeEnd)) + L" " +
                         std::to_wstring(reinterpret_cast<std::uintptr_t>(mapping)) + L" " +
                         quoted(widen(task));
  for (const std::wstring &argument : self.arguments)
    command += L" " + quoted(argument);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  inheritable(startup.hStdInput);
  inheritable(startup.hStdOutput);
  inheritable(startup.hStdError);
  PROCESS_INFORMATION process{};
  std::fflush(nullptr);
  // Under Wine, with many processes starting at once, CreateProcessW has
  // been seen to fail now and then with ERROR_INTERNAL_ERROR; it is worth a
  // second try.
  BOOL started = FALSE;
  DWORD startError = 0;
  for (int attempt = 0; attempt < 4 && !started; ++attempt) {
    if (attempt > 0)
      Sleep(static_cast<DWORD>(50 * attempt));
    started = CreateProcessW(executable.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                             nullptr, &startup, &process);
    startError = started ? 0 : GetLastError();
    if (startError != ERROR_INTERNAL_ERROR)
      break;
  }
  CloseHandle(writeEnd);
  CloseHandle(mapping); // the view keeps it
  if (!started) {
    UnmapViewOfFile(view);
    CloseHandle(readEnd);
    failure.cause =
        "cannot start " + narrow(executable) + " (error " + std::to_string(startError) + ")";
    return failure;
  }
  CloseHandle(process.hThread);
  const long processId = static_cast<long>(process.dwProcessId);

  // Read the report as it comes; between reads, stop a call that outlasts
  // the limit.  The pipe breaks when the child has ended.
  Report report;
  bool hung = false;
  std::string buffer;
  const auto interval = static_cast<DWORD>(pollInterval(limit).count());
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr))
      break;
    if (available > 0) {
      std::string chunk(available, '\0');
      DWORD got = 0;
      if (!ReadFile(readEnd, chunk.data(), available, &got, nullptr))
        break;
      buffer.append(chunk, 0, got);
      takeLines(buffer, report);
      continue;
    }
    if (!hung && outlasted(*clock, limit)) {
      hung = true;
      TerminateProcess(process.hProcess, 1);
    }
    WaitForSingleObject(process.hProcess, interval);
  }
  CloseHandle(readEnd);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  UnmapViewOfFile(view);

  Outcome outcome = outcomeOf(report);
  outcome.processId = processId;
  if (hung) {
    outcome.end = Outcome::End::hung;
  } else if (report.finished) {
    outcome.end = Outcome::End::finished;
    outcome.status = static_cast<int>(code);
  } else if (isExceptionCode(code)) {
    outcome.end = Outcome::End::crashed;
    outcome.cause = describeExceptionCode(code);
  } else {
    outcome.end = Outcome::End::endedProcess;
    outcome.status = static_cast<int>(code);
  }
  return outcome;
}
#else
// Moves `fd` off the numbers the child's descriptors are put at, since a
// dup2 onto the descriptor itself would keep close-on-exec set.
int clearOf(int fd) {
  if (fd < 0 || (fd != childReportFd && fd != childClockFd))
    return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, childClockFd + 1);
  close(fd);
  return moved;
}

// The command words of the emulator that runs this program, when it runs
// under one that does not follow exec (qemu-user without binfmt_misc).
std::vector<std::string> emulatorWords() {
  std::vector<std::string> words;
  const char *text = std::getenv(emulatorVariable);
  for (std::string_view rest = text ? text : ""; !rest.empty();) {
    const std::size_t end = std::min(rest.find(' '), rest.size());
    if (end > 0)
      words.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return words;
}

// A file for the shared page, in memory where the kernel offers it (through
// the system call: the tool runs on C libraries older than memfd_create),
// else an unnamed temporary file.
int sharedFile() {
#if defined(SYS_memfd_create)
  const int memory = static_cast<int>(syscall(SYS_memfd_create, "plughost-clock", MFD_CLOEXEC));
  if (memory >= 0)
    return memory;
#endif
  std::FILE *file = std::tmpfile();
  if (!file)
    return -1;
  const int fd = fcntl(fileno(file), F_DUPFD_CLOEXEC, 0);
  std::fclose(file);
  return fd;
}

Outcome runChild(const std::string &task) {
  const State &self = state();
  const double limit = timeLimitSeconds();
  Outcome failure;
  failure.end = Outcome::End::notStarted;
  int channel[2];
  if (pipe2(channel, O_CLOEXEC) != 0) {
    failure.cause = std::string("cannot create a pipe: ") + std::strerror(errno);
    return failure;
  }
  const int clockFd = clearOf(sharedFile());
  channel[1] = clearOf(channel[1]);
  void *view = clockFd >= 0 && ftruncate(clockFd, clockBytes) == 0
                   ? mmap(nullptr, clockBytes, PROT_READ | PROT_WRITE, MAP_SHARED, clockFd, 0)
                   : MAP_FAILED;
  if (view == MAP_FAILED || channel[1] < 0) {
    failure.cause = std::string("cannot share memory with a child: ") + std::strerror(errno);
    close(channel[0]);
    if (channel[1] >= 0)
      close(channel[1]);
    if (clockFd >= 0)
      close(clockFd);
    return failure;
  }
  const Clock *clock = new (view) Clock;

  // This program runs again; under a user-mode emulator, through it.
  std::vector<std::string> words = emulatorWords();
  std::string program = "/proc/self/exe";
  if (!words.empty()) {
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    words.emplace_back(path, length > 0 ? static_cast<std::size_t>(length) : 0);
    program = words.front();
  } else {
    words.push_back(self.program.empty() ? "plughost" : self.program);
  }
  for (const std::string &word :
       {std::string(childFlag), std::to_string(childReportFd), std::to_string(childClockFd), task})
    words.push_back(word);
  words.insert(words.end(), self.arguments.begin(), self.arguments.end());
  std::vector<char *> argv;
  argv.reserve(words.size() + 1);
  for (std::string &word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, channel[1], childReportFd);
  posix_spawn_file_actions_adddup2(&files, clockFd, childClockFd);
  std::fflush(nullptr);
  pid_t child = 0;
  const int spawnError =
      posix_spawnp(&child, program.c_str(), &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  close(channel[1]);
  close(clockFd);
  if (spawnError != 0) {
    munmap(view, clockBytes);
    close(channel[0]);
    failure.cause = "cannot start " + program + ": " + std::strerror(spawnError);
    return failure;
  }

  // Read the report as it comes; between reads, stop a call that outlasts
  // the limit.  The pipe reads as ended when the child has ended.
  Report report;
  bool hung = false;
  std::string buffer;
  const int interval = static_cast<int>(pollInterval(limit).count());
  for (;;) {
    pollfd ready{channel[0], POLLIN, 0};
    const int events = poll(&ready, 1, interval);
    if (events < 0 && errno != EINTR)
      break;
    if (events > 0) {
      char chunk[512];
      const ssize_t got = read(channel[0], chunk, sizeof chunk);
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0)
        break;
      buffer.append(chunk, static_cast<std::size_t>(got));
      takeLines(buffer, report);
      continue;
    }
    if (!hung && outlasted(*clock, limit)) {
      hung = true;
      kill(child, SIGKILL);
    }
  }
  close(channel[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  munmap(view, clockBytes);

  Outcome outcome = outcomeOf(report);
  outcome.processId = static_cast<long>(child);
  if (!report.started && !WIFSIGNALED(status)) {
    // The program itself did not run: exec failed in the child.
    outcome.end = Outcome::End::notStarted;
    outcome.cause = "cannot start " + program + " (exit status " +
                    std::to_string(WEXITSTATUS(status)) + "; under an emulator, set " +
                    emulatorVariable + ")";
  } else if (hung) {
    outcome.end = Outcome::End::hung;
  } else if (WIFSIGNALED(status)) {
    outcome.end = Outcome::End::crashed;
    outcome.status = WTERMSIG(status);
    outcome.cause = describeSignal(WTERMSIG(status));
  } else if (report.finished) {
    outcome.end = Outcome::End::finished;
    outcome.status = WEXITSTATUS(status);
  } else {
    outcome.end = Outcome::End::endedProcess;
    outcome.status = WEXITSTATUS(status);
  }
  return outcome;
}
#endif

std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

} // namespace

double timeLimitSeconds() {
  const char *text = std::getenv(timeLimitVariable);
  if (!text || !*text)
    return defaultTimeLimitSeconds;
  char *end = nullptr;
  const double value = std::strtod(text, &end);
  if (*end != '\0' || !(value > 0.0) || !std::isfinite(value) || value > 1e6)
    throw std::invalid_argument(std::string(timeLimitVariable) + "=\"" + text +
                                "\" is not a number of seconds between 0 and 1e6");
  return value;
}

void start(int &argc, char **&argv) {
  State &self = state();
#if defined(_WIN32)
  int count = 0;
  if (LPWSTR *words = CommandLineToArgvW(GetCommandLineW(), &count)) {
    for (int i = 0; i < count; ++i)
      (i == 0 ? self.program : self.arguments.emplace_back()) = words[i];
    LocalFree(words);
  }
#else
  if (argc > 0)
    self.program = argv[0];
  for (int i = 1; i < argc; ++i)
    self.arguments.emplace_back(argv[i]);
#endif
  if (argc < 5 || argv[1] != childFlag)
    return;
  // A child: take off the flag, the channel, the clock and the task.
  constexpr int hidden = 4;
  self.child = true;
#if defined(_WIN32)
  auto handle = [](const char *text) {
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(text, nullptr, 10)));
  };
  self.report = handle(argv[2]);
  HANDLE mapping = handle(argv[3]);
  void *view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, clockBytes);
  CloseHandle(mapping);
  // A damaged library must never stop on a dialog box, nor start a
  // debugger: an unhandled exception ends the child at once, its code the
  // exit status.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  SetUnhandledExceptionFilter(endOnException);
#else
  self.report = static_cast<int>(std::strtol(argv[2], nullptr, 10));
  const int clockFd = static_cast<int>(std::strtol(argv[3], nullptr, 10));
  void *view = mmap(nullptr, clockBytes, PROT_READ | PROT_WRITE, MAP_SHARED, clockFd, 0);
  close(clockFd);
  if (view == MAP_FAILED)
    view = nullptr;
  fcntl(self.report, F_SETFD, FD_CLOEXEC);
  // Nobody would hear of the outcome once the parent is gone.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
  childClock = static_cast<Clock *>(view);
  send("started\n");
  self.arguments.erase(self.arguments.begin(),
                       self.arguments.begin() +
                           std::min<std::ptrdiff_t>(hidden, std::ssize(self.arguments)));
  self.task = argv[hidden];
  argv[hidden] = argv[0];
  argv += hidden;
  argc -= hidden;
}

bool inChild() { return state().child; }

const std::string &task() { return state().task; }

void answer(const std::string &text) { send("answer " + oneLine(text) + "\n"); }

void finish(int status) {
  if (!inChild())
    return;
  std::fflush(nullptr);
  send("done " + std::to_string(status) + "\n");
}

Watch::Watch(const std::filesystem::path &library, const char *what) {
  State &self = state();
  if (!self.child || self.depth++ > 0)
    return;
  outermost_ = true;
#if defined(_WIN32)
  const std::string name = narrow(library.native());
#else
  const std::string &name = library.native();
#endif
  if (name != self.library || self.what != what) {
    self.library = name;
    self.what = what;
    send("phase " + std::string(what) + "\t" + oneLine(name) + "\n");
  }
  if (childClock)
    childClock->callStarted.store(nowNs(), std::memory_order_relaxed);
}

Watch::~Watch() {
  State &self = state();
  if (!self.child)
    return;
  --self.depth;
  if (outermost_ && childClock)
    childClock->callStarted.store(0, std::memory_order_relaxed);
}

Plugin load(const std::filesystem::path &library, Plugin::Exports exports) {
  const Watch watch(library, "loading");
  return Plugin(library, exports);
}

std::string Outcome::describe() const {
  const bool loading = what == "loading";
  const bool inCall = !what.empty() && !loading && what != "rule";
  const std::string where = loading ? " during loading" : inCall ? " in " + what : "";
  switch (end) {
  case End::finished:
    return "finished with exit status " + std::to_string(status);
  case End::crashed:
    return "crashed" + where + ": " + cause;
  case End::hung:
    return (loading  ? "did not finish loading"
            : inCall ? "did not return from " + what
                     : "did not finish") +
           " within " + seconds(timeLimit) + " s and was stopped";
  case End::endedProcess:
    return "ended the process" + where + " (exit status " + std::to_string(status) + ")";
  case End::notStarted:
    break;
  }
  return cause;
}

std::string Outcome::message() const {
  if (end == End::notStarted)
    return "cannot run the library in a child process: " + cause;
  return (library.empty() ? std::string("the child process") : library) + " " + describe();
}

Outcome run(const std::string &task) { return runChild(task); }

int supervise(const std::function<void(const Outcome &)> &afterFault) {
  const Outcome outcome = run("run");
  if (outcome.end == Outcome::End::finished)
    return outcome.status;
  if (afterFault && outcome.end != Outcome::End::notStarted)
    afterFault(outcome);
#if !defined(_WIN32)
  if (outcome.end == Outcome::End::crashed && outcome.status == SIGPIPE) {
    // The reader of its output went away: end as any writer in a pipe does.
    std::signal(SIGPIPE, SIG_DFL);
    std::raise(SIGPIPE);
  }
#endif
  std::fprintf(stderr, "plughost: %s\n", escapeControlBytes(outcome.message()).c_str());
  return outcome.end == Outcome::End::notStarted ? 2 : pluginFaultStatus;
}

std::string describeSignal(int signal) {
#if defined(_WIN32)
  return "signal " + std::to_string(signal);
#else
  // sigabbrev_np is too new for the C libraries the tool runs on.
  static const struct {
    int number;
    const char *name;
  } names[] = {
      {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},   {SIGILL, "SIGILL"},   {SIGFPE, "SIGFPE"},
      {SIGABRT, "SIGABRT"}, {SIGTRAP, "SIGTRAP"}, {SIGSYS, "SIGSYS"},   {SIGKILL, "SIGKILL"},
      {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"},   {SIGHUP, "SIGHUP"},   {SIGQUIT, "SIGQUIT"},
      {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"}, {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"},
      {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"},
  };
  std::string text = "signal " + std::to_string(signal);
  for (const auto &entry : names) {
    if (entry.number == signal)
      text = entry.name;
  }
  if (const char *meaning = strsignal(signal))
    text += std::string(" (") + meaning + ")";
  return text;
#endif
}

std::string describeExceptionCode(unsigned long code) {
  static const struct {
    unsigned long code;
    const char *meaning;
  } known[] = {
      {0xC0000005UL, "access violation"},
      {0xC0000006UL, "in-page error"},
      {0xC000001DUL, "illegal instruction"},
      {0xC0000025UL, "noncontinuable exception"},
      {0xC000008CUL, "array bounds exceeded"},
      {0xC000008DUL, "floating-point denormal operand"},
      {0xC000008EUL, "floating-point division by zero"},
      {0xC000008FUL, "floating-point inexact result"},
      {0xC0000090UL, "floating-point invalid operation"},
      {0xC0000091UL, "floating-point overflow"},
      {0xC0000092UL, "floating-point stack check"},
      {0xC0000093UL, "floating-point underflow"},
      {0xC0000094UL, "integer division by zero"},
      {0xC0000095UL, "integer overflow"},
      {0xC0000096UL, "privileged instruction"},
      {0xC00000FDUL, "stack overflow"},
      {0xC0000135UL, "a DLL it needs was not found"},
      {0xC0000142UL, "a DLL failed to initialise"},
      {0xC0000374UL, "heap corruption"},
      {0xC0000409UL, "stack buffer overrun or fast fail"},
      {0x80000002UL, "misaligned data access"},
      {0x80000003UL, "breakpoint"},
      {0x80000004UL, "single step"},
      {0xE06D7363UL, "unhandled C++ exception"},
  };
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lX", code);
  for (const auto &entry : known) {
    if (entry.code == code)
      return std::string("exception ") + hex + " (" + entry.meaning + ")";
  }
  return std::string("exception ") + hex;
}

} // namespace plughost::isolation
