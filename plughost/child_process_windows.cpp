#include "child_process.hpp"

#include "path_text.hpp"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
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

// A job of a child's own: it ends the child and whatever the child started
// when this process ends (a child left waiting on a hung plug-in must not
// outlive its parent).  A confined child's job allows no second process,
// keeps it from the desktop's shared state, and tells of every process
// that starts in it, or is refused, on its completion port.
struct ChildJob {
  HANDLE job = nullptr;
  HANDLE events = nullptr;
};

ChildJob makeJob(bool confined) {
  ChildJob made;
  made.job = CreateJobObjectW(nullptr, nullptr);
  if (!made.job)
    return made;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | (confined ? JOB_OBJECT_LIMIT_ACTIVE_PROCESS : 0U);
  limits.BasicLimitInformation.ActiveProcessLimit = 1;
  if (!SetInformationJobObject(made.job, JobObjectExtendedLimitInformation, &limits,
                               sizeof limits)) {
    CloseHandle(made.job);
    return {};
  }
  if (!confined)
    return made;
  JOBOBJECT_BASIC_UI_RESTRICTIONS desktop{};
  desktop.UIRestrictionsClass =
      JOB_OBJECT_UILIMIT_HANDLES | JOB_OBJECT_UILIMIT_READCLIPBOARD |
      JOB_OBJECT_UILIMIT_WRITECLIPBOARD | JOB_OBJECT_UILIMIT_SYSTEMPARAMETERS |
      JOB_OBJECT_UILIMIT_DISPLAYSETTINGS | JOB_OBJECT_UILIMIT_GLOBALATOMS |
      JOB_OBJECT_UILIMIT_DESKTOP | JOB_OBJECT_UILIMIT_EXITWINDOWS;
  SetInformationJobObject(made.job, JobObjectBasicUIRestrictions, &desktop, sizeof desktop);
  made.events = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  JOBOBJECT_ASSOCIATE_COMPLETION_PORT port{};
  port.CompletionKey = made.job;
  port.CompletionPort = made.events;
  if (made.events && !SetInformationJobObject(made.job, JobObjectAssociateCompletionPortInformation,
                                              &port, sizeof port)) {
    CloseHandle(made.events);
    made.events = nullptr;
  }
  return made;
}

// This process's token without its privileges and at low integrity, made
// once: where the system honours it, a child with it cannot write the
// user's files or open plughost's process (both of medium integrity).
// Null when it cannot be made.
HANDLE confinedToken() {
  static const HANDLE token = [] {
    HANDLE own = nullptr, restricted = nullptr;
    if (!OpenProcessToken(
            GetCurrentProcess(),
            TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY | TOKEN_ADJUST_DEFAULT, &own))
      return HANDLE{nullptr};
    const BOOL made = CreateRestrictedToken(own, DISABLE_MAX_PRIVILEGE, 0, nullptr, 0, nullptr, 0,
                                            nullptr, &restricted);
    CloseHandle(own);
    if (!made)
      return HANDLE{nullptr};
    SID_IDENTIFIER_AUTHORITY authority = SECURITY_MANDATORY_LABEL_AUTHORITY;
    PSID low = nullptr;
    BOOL lowered = AllocateAndInitializeSid(&authority, 1, SECURITY_MANDATORY_LOW_RID, 0, 0, 0, 0,
                                            0, 0, 0, &low);
    if (lowered) {
      TOKEN_MANDATORY_LABEL label{};
      label.Label.Sid = low;
      label.Label.Attributes = SE_GROUP_INTEGRITY;
      lowered = SetTokenInformation(restricted, TokenIntegrityLevel, &label,
                                    static_cast<DWORD>(sizeof label + GetLengthSid(low)));
      FreeSid(low);
    }
    if (!lowered) {
      CloseHandle(restricted);
      return HANDLE{nullptr};
    }
    return restricted;
  }();
  return token;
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

void widenPipe(Handle, std::size_t) {}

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

  // A child of its own group starts suspended: it runs nothing before it
  // is in its job.  It has no console either (its streams are pipes), so
  // that no console host joins it there as a second process.
  const DWORD creation = CREATE_UNICODE_ENVIRONMENT |
                         (info.ownGroup ? DETACHED_PROCESS | CREATE_SUSPENDED : 0) |
                         (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
  HANDLE token = info.ownGroup && info.confined ? confinedToken() : nullptr;
  PROCESS_INFORMATION process{};
  std::fflush(nullptr);
  // Under Wine, with many processes starting at once, CreateProcessW has
  // been seen to fail now and then with ERROR_INTERNAL_ERROR; it is worth a
  // second try.  A system that refuses the token gets the child without it.
  BOOL started = FALSE;
  DWORD startError = 0;
  for (int attempt = 0; attempt < 4 && !started; ++attempt) {
    if (attempt > 0 && startError == ERROR_INTERNAL_ERROR)
      Sleep(static_cast<DWORD>(50 * attempt));
    const wchar_t *folder = directory.empty() ? nullptr : directory.c_str();
    started = token ? CreateProcessAsUserW(token, program.c_str(), commandLine.data(), nullptr,
                                           nullptr, TRUE, creation, nullptr, folder,
                                           &startup.StartupInfo, &process)
                    : CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                     creation, nullptr, folder, &startup.StartupInfo, &process);
    startError = started ? 0 : GetLastError();
    if (token && startError == ERROR_PRIVILEGE_NOT_HELD)
      token = nullptr;
    else if (startError != ERROR_INTERNAL_ERROR)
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
  Child child{static_cast<long>(process.dwProcessId), process.hProcess};
  if (info.ownGroup) {
    ChildJob job = makeJob(info.confined);
    // Refused in a job of ours that allows no other: then without.
    if (job.job && !AssignProcessToJobObject(job.job, process.hProcess)) {
      CloseHandle(job.job);
      if (job.events)
        CloseHandle(job.events);
      job = {};
    }
    child.job = job.job;
    child.jobEvents = job.events;
    child.limited = job.job && info.confined;
    ResumeThread(process.hThread);
  }
  CloseHandle(process.hThread);
  return child;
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

void stop(const Child &child) {
  if (!child.job || !TerminateJobObject(child.job, 1))
    TerminateProcess(child.process, 1);
}

void forget(Child &child) {
  // The job's last handle: whatever is still in it ends.
  for (void **handle : {&child.process, &child.job, &child.jobEvents}) {
    if (*handle)
      CloseHandle(*handle);
    *handle = nullptr;
  }
}

JobView watchJob(Child &child) {
  DWORD message = 0;
  ULONG_PTR key = 0;
  LPOVERLAPPED detail = nullptr;
  while (child.jobEvents &&
         GetQueuedCompletionStatus(child.jobEvents, &message, &key, &detail, 0)) {
    // A new process's id comes in place of the overlapped structure.
    const auto processId = static_cast<long>(reinterpret_cast<std::uintptr_t>(detail));
    if (message == JOB_OBJECT_MSG_ACTIVE_PROCESS_LIMIT ||
        (message == JOB_OBJECT_MSG_NEW_PROCESS && processId != child.id))
      child.othersStarted = true;
  }
  return {child.limited, child.othersStarted};
}

} // namespace plughost::process
