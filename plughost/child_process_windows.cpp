#include "child_process.hpp"

#include "path_text.hpp"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace plughost::process {
namespace {

std::string errorText(const std::string &what, DWORD code) {
  return what + " (error " + std::to_string(code) + ")";
}

void inheritable(HANDLE handle, bool on) {
  if (handle && handle != INVALID_HANDLE_VALUE)
    SetHandleInformation(handle, HANDLE_FLAG_INHERIT, on ? HANDLE_FLAG_INHERIT : 0);
}

// The job that holds this process's children of their own group: it is
// closed with this process, which ends them (a child left waiting on a hung
// plug-in must not outlive its parent).  Null where jobs are not offered.
HANDLE childJob() {
  static const HANDLE job = [] {
    HANDLE created = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (created && !SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits,
                                            sizeof limits)) {
      CloseHandle(created);
      created = nullptr;
    }
    return created;
  }();
  return job;
}

} // namespace

void closeHandle(Handle &handle) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE)
    CloseHandle(handle);
  handle = noHandle;
}

std::optional<Pipe> makePipe(std::string &error) {
  HANDLE read = nullptr, write = nullptr;
  if (!CreatePipe(&read, &write, nullptr, 1 << 16)) {
    error = errorText("cannot create a pipe", GetLastError());
    return std::nullopt;
  }
  return Pipe{read, write};
}

bool writeAll(Handle handle, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    const auto size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 20));
    if (!WriteFile(handle, bytes.data(), size, &written, nullptr) || written == 0)
      return false;
    bytes.remove_prefix(written);
  }
  return true;
}

// Anonymous pipes have no mode that does not wait (PIPE_NOWAIT is kept for
// LAN Manager alone): a writer that must not wait writes on a thread.
bool makeNonBlocking(Handle) { return false; }

long writeNow(Handle, std::string_view) { return 0; }

long readSome(Handle handle, void *buffer, std::size_t size) {
  DWORD got = 0;
  const auto asked = static_cast<DWORD>(std::min<std::size_t>(size, 1U << 20));
  if (!ReadFile(handle, buffer, asked, &got, nullptr))
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
  return static_cast<long>(got);
}

int waitReadable(const std::vector<Handle> &handles, int milliseconds) {
  // Anonymous pipes cannot be waited on; they are looked at instead, at
  // first without sleeping (an answer to a block is usually a moment away;
  // a sleep lasts a clock tick), then between sleeps.
  const auto began = std::chrono::steady_clock::now();
  for (;;) {
    for (std::size_t k = 0; k < handles.size(); ++k) {
      DWORD available = 0;
      if (!PeekNamedPipe(handles[k], nullptr, 0, nullptr, &available, nullptr) || available > 0)
        return static_cast<int>(k); // data, or the writer is gone
    }
    const auto waited = std::chrono::steady_clock::now() - began;
    if (waited >= std::chrono::milliseconds(milliseconds))
      return -1;
    if (waited < std::chrono::milliseconds(2))
      SwitchToThread();
    else
      Sleep(1);
  }
}

std::optional<Child> start(const StartInfo &info, std::string &error) {
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = info.input ? info.input : GetStdHandle(STD_INPUT_HANDLE);
  startup.StartupInfo.hStdOutput = info.output ? info.output : GetStdHandle(STD_OUTPUT_HANDLE);
  startup.StartupInfo.hStdError = info.error ? info.error : GetStdHandle(STD_ERROR_HANDLE);

  // Only these handles are inherited: other threads may be starting
  // children with inheritable handles of their own at the same time.
  std::vector<HANDLE> inherited;
  for (HANDLE handle : {startup.StartupInfo.hStdInput, startup.StartupInfo.hStdOutput,
                        startup.StartupInfo.hStdError}) {
    if (handle && handle != INVALID_HANDLE_VALUE &&
        std::find(inherited.begin(), inherited.end(), handle) == inherited.end())
      inherited.push_back(handle);
  }
  for (HANDLE handle : info.passed)
    inherited.push_back(handle);
  std::vector<DWORD> flags(inherited.size(), 0);
  for (std::size_t k = 0; k < inherited.size(); ++k) {
    GetHandleInformation(inherited[k], &flags[k]);
    inheritable(inherited[k], true);
  }
  SIZE_T attributeSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
  std::vector<char> attributeStorage(attributeSize);
  auto *attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeStorage.data());
  const bool listed =
      !inherited.empty() && InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize) &&
      UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                inherited.size() * sizeof(HANDLE), nullptr, nullptr);
  startup.lpAttributeList = listed ? attributes : nullptr;

  std::filesystem::path program = info.program;
  program.make_preferred();
  std::wstring commandLine =
      quoteWindowsArgument(info.argv0.empty() ? program.wstring() : widen(info.argv0));
  for (const std::string &argument : info.arguments)
    commandLine += L" " + quoteWindowsArgument(widen(argument));
  std::filesystem::path directory = info.workingDirectory;
  directory.make_preferred();

  const DWORD creation = CREATE_UNICODE_ENVIRONMENT | (info.ownGroup ? CREATE_NO_WINDOW : 0) |
                         (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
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
    started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, creation,
                             nullptr, directory.empty() ? nullptr : directory.c_str(),
                             &startup.StartupInfo, &process);
    startError = started ? 0 : GetLastError();
    if (startError != ERROR_INTERNAL_ERROR)
      break;
  }
  if (listed)
    DeleteProcThreadAttributeList(attributes);
  for (std::size_t k = 0; k < inherited.size(); ++k)
    inheritable(inherited[k], (flags[k] & HANDLE_FLAG_INHERIT) != 0);
  if (!started) {
    error = errorText("cannot start " + utf8Text(program), startError);
    return std::nullopt;
  }
  if (info.ownGroup) {
    if (const HANDLE job = childJob())
      AssignProcessToJobObject(job, process.hProcess); // may fail in a job of our own: then not
  }
  CloseHandle(process.hThread);
  return Child{static_cast<long>(process.dwProcessId), process.hProcess};
}

std::optional<Exit> wait(Child &child, int milliseconds) {
  if (WaitForSingleObject(child.process,
                          milliseconds < 0 ? INFINITE : static_cast<DWORD>(milliseconds)) !=
      WAIT_OBJECT_0)
    return std::nullopt;
  DWORD code = 0;
  GetExitCodeProcess(child.process, &code);
  return Exit{false, static_cast<std::int64_t>(code)};
}

void stop(const Child &child) { TerminateProcess(child.process, 1); }

void forget(Child &child) {
  if (child.process)
    CloseHandle(child.process);
  child.process = nullptr;
}

} // namespace plughost::process
