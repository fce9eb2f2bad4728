/*
 * Observes what a library does to the process that hosts it. Snapshots of process-wide state are
 * taken by readProcessState() and put into words by differences(), called on the later one with
 * the earlier as argument. LibraryImage looks up the segments of a loaded library once, when
 * constructed, and answers its questions about addresses and strings from that table. GuardedArray
 * places doubles between two inaccessible pages over a known fill pattern, so that a stray access
 * either faults or can be counted afterwards. Windows and the other systems have separate
 * implementations behind the same functions, the latter reading much of the state from /proc.
 */
#include "probes.hpp"

#include "library_headers.hpp"
#include "path_text.hpp"
#include "text_list.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string_view>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
// After windows.h, which it needs.
#include <fcntl.h>
#include <io.h>
#include <tlhelp32.h>
#else
#include <clocale>
#include <csignal>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace contract {

// ---- process state ----------------------------------------------------------

std::string ProcessState::differences(const ProcessState &earlier) const {
  std::string text;
  const auto add = [&text](const std::string &part) { text += (text.empty() ? "" : "; ") + part; };
  // Only a rise is reported, here and for the children: a thread that has ended since is no
  // difference. From 1 to 3 threads gives "2 more threads (1 -> 3)".
  if (threads > earlier.threads)
    add(std::to_string(threads - earlier.threads) + " more thread" +
        (threads - earlier.threads == 1 ? "" : "s") + " (" + std::to_string(earlier.threads) +
        " -> " + std::to_string(threads) + ")");
  if (children > earlier.children)
    add("started " + std::to_string(children - earlier.children) + " process" +
        (children - earlier.children == 1 ? "" : "es"));
  if (directory != earlier.directory)
    add("working directory \"" + earlier.directory + "\" -> \"" + directory + "\"");
  if (umask != earlier.umask) {
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "umask %03o -> %03o", static_cast<unsigned>(earlier.umask),
                  static_cast<unsigned>(umask));
    add(buffer);
  }
  if (signals != earlier.signals)
    add("signal dispositions [" + earlier.signals + "] -> [" + signals + "]");
  if (streams != earlier.streams)
    add("standard streams [" + earlier.streams + "] -> [" + streams + "]");
  // Entries gone and entries new, named by the word before the first space
  // (or '=' in the environment).
  const auto compare = [&](const char *what, const std::vector<std::string> &before,
                           const std::vector<std::string> &after, std::string_view separator) {
    // An entry without the separator is its own name, as find() then gives npos and substr() takes
    // the whole.
    const auto name = [separator](const std::string &entry) {
      return entry.substr(0, entry.find(separator));
    };
    std::vector<std::string> changes;
    for (const std::string &entry : after) {
      // Entries are matched by their full text wherever they stand, so a mere change of order is
      // no difference.
      if (std::find(before.begin(), before.end(), entry) != before.end())
        continue;
      const auto old = std::find_if(before.begin(), before.end(),
                                    [&](const std::string &e) { return name(e) == name(entry); });
      // A known name with another text is shown as old -> new, as in "RLIMIT_CORE 0/0 ->
      // RLIMIT_CORE 0/unlimited"; an unknown name gets a plus sign.
      changes.push_back(old == before.end() ? "+" + entry : *old + " -> " + entry);
    }
    // Only names that are gone altogether: a changed entry still has its name in `after` and was
    // reported by the loop above.
    for (const std::string &entry : before) {
      if (std::none_of(after.begin(), after.end(),
                       [&](const std::string &e) { return name(e) == name(entry); }))
        changes.push_back("-" + entry);
    }
    for (const std::string &change : changes)
      add(std::string(what) + " " + change);
  };
  // The separator must fit the way the entries are built: settings are cut at ": " because their
  // names contain spaces ("error mode"), environment entries at "=".
  compare("signal mask", earlier.signalMask, signalMask, " ");
  compare("timer", earlier.timers, timers, " ");
  compare("resource limit", earlier.limits, limits, " ");
  compare("locale", earlier.locale, locale, " ");
  compare("environment", earlier.environment, environment, "=");
  compare("descriptor", earlier.descriptors, descriptors, " ");
  compare("setting", earlier.settings, settings, ": ");
  return text;
}

// The fields not copied keep their defaults, so two such states can differ in threads and children
// only.
ProcessState ProcessState::threadsAndProcessesOnly() const {
  ProcessState only;
  only.threads = threads;
  only.children = children;
  only.processId = processId;
  return only;
}

// With both counts at 0 on either side, differences() has nothing to say of threads or processes;
// the process id is kept.
ProcessState ProcessState::withoutThreadsAndProcesses() const {
  ProcessState rest = *this;
  rest.threads = 0;
  rest.children = 0;
  return rest;
}

#if defined(_WIN32)
long currentProcessId() { return static_cast<long>(GetCurrentProcessId()); }

// abort() is there for the case that the termination fails and returns, so that the caller's code
// never runs on.
void endForkedCopy() {
  TerminateProcess(GetCurrentProcess(), 0);
  std::abort();
}

// Processes a library starts on Windows are seen by readProcessState(); no
// copy of this one ever runs the rule.
bool hasChildProcesses() { return false; }
int endChildProcesses() { return 0; }

ProcessState readProcessState() {
  ProcessState state;
  state.processId = currentProcessId();
  const DWORD self = GetCurrentProcessId();
  // Both lists cover the whole system, so the loops count only the threads owned by this process
  // and the processes whose parent it is.
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD | TH32CS_SNAPPROCESS, 0);
  if (snapshot != INVALID_HANDLE_VALUE) {
    THREADENTRY32 thread{};
    // The structure's size must be set before the first call, which fails otherwise; the same
    // holds for the process and module entries.
    thread.dwSize = sizeof thread;
    for (BOOL more = Thread32First(snapshot, &thread); more; more = Thread32Next(snapshot, &thread))
      state.threads += thread.th32OwnerProcessID == self ? 1 : 0;
    PROCESSENTRY32W process{};
    process.dwSize = sizeof process;
    for (BOOL more = Process32FirstW(snapshot, &process); more;
         more = Process32NextW(snapshot, &process))
      state.children += process.th32ParentProcessID == self ? 1 : 0;
    CloseHandle(snapshot);
  }
  wchar_t directory[4096];
  const DWORD length = GetCurrentDirectoryW(4096, directory);
  state.directory = plughost::narrow(std::wstring_view(directory, length));
  const auto hex = [](unsigned long long value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", value);
    return std::string(text);
  };
  const struct {
    DWORD which;
    const char *name;
  } handles[] = {{STD_INPUT_HANDLE, "standard input"},
                 {STD_OUTPUT_HANDLE, "standard output"},
                 {STD_ERROR_HANDLE, "standard error"}};
  // The handle values are recorded, so a standard handle that was replaced shows as a changed
  // setting.
  for (const auto &handle : handles)
    state.settings.push_back(std::string(handle.name) + ": handle " +
                             hex(reinterpret_cast<std::uintptr_t>(GetStdHandle(handle.which))));
  wchar_t dllDirectory[4096];
  const DWORD dllLength = GetDllDirectoryW(4096, dllDirectory);
  state.settings.push_back("DLL directory: " +
                           plughost::narrow(std::wstring_view(dllDirectory, dllLength)));
  state.settings.push_back("error mode: " + hex(GetErrorMode()));
  state.settings.push_back("priority class: " + hex(GetPriorityClass(GetCurrentProcess())));
  // Every module whose file is in the working directory.
  HANDLE modules = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
  if (modules != INVALID_HANDLE_VALUE) {
    const std::wstring folder = std::wstring(directory, length);
    MODULEENTRY32W module{};
    module.dwSize = sizeof module;
    for (BOOL more = Module32FirstW(modules, &module); more;
         more = Module32NextW(modules, &module)) {
      const std::wstring path = module.szExePath;
      const std::size_t slash = path.find_last_of(L"\\/");
      // Compared without regard to case, as Windows file names are. The part before the last slash
      // must be the directory itself, so a module in a folder below it does not count.
      if (slash != std::wstring::npos &&
          _wcsicmp(path.substr(0, slash).c_str(), folder.c_str()) == 0)
        state.settings.push_back("module " + plughost::narrow(path) +
                                 ": loaded from the working directory");
    }
    CloseHandle(modules);
  }
  if (wchar_t *block = GetEnvironmentStringsW()) {
    // The block is a row of null-terminated strings closed by an empty one: each step skips a
    // string and its terminator, and the empty string ends the loop.
    for (const wchar_t *entry = block; *entry; entry += std::wcslen(entry) + 1)
      state.environment.push_back(plughost::narrow(entry));
    FreeEnvironmentStringsW(block);
    std::sort(state.environment.begin(), state.environment.end());
  }
  return state;
}
#else
long currentProcessId() { return static_cast<long>(getpid()); }

// _exit, not exit: a forked copy must not run the exit handlers or flush the stream buffers it
// inherited, which would be done a second time in the original process.
void endForkedCopy() { _exit(0); }

// With WNOHANG, waitid succeeds whether a child has ended or is still running, and fails when
// there is none. WNOWAIT leaves an ended child to be reaped later.
bool hasChildProcesses() {
  siginfo_t info{};
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

namespace {
// Names that begin with a dot are skipped, which removes "." and "..". A folder that cannot be
// opened counts as 0. For /proc/self/task the result is the number of threads.
int countEntries(const char *folder) {
  DIR *dir = opendir(folder);
  if (!dir)
    return 0;
  int count = 0;
  while (const dirent *entry = readdir(dir))
    count += entry->d_name[0] != '.' ? 1 : 0;
  closedir(dir);
  return count;
}

// Children of this process, as the kernel lists them per thread.
std::vector<long> childIds() {
  // A child is listed under the thread that started it, so the file of each thread has to be read.
  // Where a file cannot be opened its children are left out, and the callers also ask waitid or
  // waitpid.
  std::vector<long> ids;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/task", static_cast<long>(getpid()));
  if (DIR *dir = opendir(path)) {
    while (const dirent *entry = readdir(dir)) {
      if (entry->d_name[0] == '.')
        continue;
      char file[400];
      std::snprintf(file, sizeof file, "%s/%s/children", path, entry->d_name);
      if (std::FILE *children = std::fopen(file, "r")) {
        long pid = 0;
        while (std::fscanf(children, "%ld", &pid) == 1)
          ids.push_back(pid);
        std::fclose(children);
      }
    }
    closedir(dir);
  }
  return ids;
}

// Live children, and ended but unreaped ones (seen by a non-blocking wait
// that leaves them).
int countChildren() {
  int count = static_cast<int>(childIds().size());
  if (count == 0) {
    // `info` starts zeroed and si_pid stays 0 when children exist but none has ended, so this
    // finds an ended child only. It adds one at most, however many have ended.
    siginfo_t info{};
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0)
      count = 1;
  }
  return count;
}
} // namespace

// Reaps the children of this process, stopping those that do not end by themselves, and returns
// how many it reaped. It gives up after 100 rounds, so it cannot hang on a child that never goes
// away.
int endChildProcesses() {
  int ended = 0;
  for (int round = 0; round < 100 && hasChildProcesses(); ++round) {
    int status = 0;
    // Waits for any child, so the exit status of one the caller started itself is consumed here
    // too.
    const pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      ++ended;
      // The next child is tried without a pause, but the reaped one has used up a round.
      continue;
    }
    // Still running: give it a moment to end by itself, then stop it.
    if (round >= 20) {
      // The list is read afresh in each round, so children started in the meantime are stopped as
      // well. The killed ones are reaped by waitpid in later rounds.
      for (const long child : childIds())
        kill(static_cast<pid_t>(child), SIGKILL);
    }
    // 10 ms a round: with nothing to reap, children have about 200 ms before the first SIGKILL,
    // and the whole wait lasts about a second.
    usleep(10000);
  }
  return ended;
}

namespace {
// Fills the lists that differences() compares by name. Each entry has to begin with its name and
// the separator used there, and what cannot be read is left out.
void readSharedState(ProcessState &state) {
  sigset_t blocked;
  sigemptyset(&blocked);
  // sigprocmask, not pthread_sigmask: the same for the calling thread on
  // Linux, and in every C library plughost runs on.
  if (sigprocmask(SIG_SETMASK, nullptr, &blocked) == 0) {
    // One entry, the blocked signals as runs: "blocked 1-8, 10-64".
    std::string runs;
    for (int signal = 1; signal < NSIG; ++signal) {
      if (sigismember(&blocked, signal) != 1)
        continue;
      // Extends the run as far as it goes. With 1, 2, 3 and 5 blocked, `last` becomes 3 and "1-3"
      // is added; `signal` is then set to 3, the loop goes on at 4, and 5 is added alone.
      int last = signal;
      while (last + 1 < NSIG && sigismember(&blocked, last + 1) == 1)
        ++last;
      runs += (runs.empty() ? "" : ", ") + std::to_string(signal) +
              (last > signal ? "-" + std::to_string(last) : std::string());
      signal = last;
    }
    if (!runs.empty())
      state.signalMask.push_back("blocked " + runs);
  }
  const struct {
    int which;
    const char *name;
  } timers[] = {{ITIMER_REAL, "ITIMER_REAL (alarm)"},
                {ITIMER_VIRTUAL, "ITIMER_VIRTUAL"},
                {ITIMER_PROF, "ITIMER_PROF"}};
  for (const auto &timer : timers) {
    itimerval value{};
    // A timer counts as running when either its remaining time or its interval is set. The
    // remaining time is kept out of the text, as it would differ from one snapshot to the next.
    if (getitimer(timer.which, &value) == 0 &&
        (value.it_value.tv_sec != 0 || value.it_value.tv_usec != 0 ||
         value.it_interval.tv_sec != 0 || value.it_interval.tv_usec != 0))
      state.timers.push_back(std::string(timer.name) + " running (interval " +
                             std::to_string(value.it_interval.tv_sec) + " s)");
  }
  // POSIX timers (timer_create) are listed by the kernel.
  if (std::FILE *file = std::fopen("/proc/self/timers", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, file)) {
      // Only the line that opens each timer's record is used: "ID: 0" becomes "POSIX timer 0",
      // without the newline.
      if (std::strncmp(line, "ID: ", 4) == 0)
        state.timers.push_back("POSIX timer " +
                               std::string(line + 4, std::strcspn(line + 4, "\n")));
    }
    std::fclose(file);
  }
  const struct {
    int resource;
    const char *name;
  } limits[] = {{RLIMIT_AS, "RLIMIT_AS"},         {RLIMIT_CORE, "RLIMIT_CORE"},
                {RLIMIT_CPU, "RLIMIT_CPU"},       {RLIMIT_DATA, "RLIMIT_DATA"},
                {RLIMIT_FSIZE, "RLIMIT_FSIZE"},   {RLIMIT_MEMLOCK, "RLIMIT_MEMLOCK"},
                {RLIMIT_NOFILE, "RLIMIT_NOFILE"}, {RLIMIT_NPROC, "RLIMIT_NPROC"},
                {RLIMIT_RSS, "RLIMIT_RSS"},       {RLIMIT_STACK, "RLIMIT_STACK"}};
  for (const auto &limit : limits) {
    rlimit value{};
    if (getrlimit(limit.resource, &value) != 0)
      continue;
    const auto shown = [](rlim_t bound) {
      return bound == RLIM_INFINITY ? std::string("unlimited") : std::to_string(bound);
    };
    // Soft limit, then hard limit, as in "RLIMIT_CORE 0/unlimited", so a change of either one
    // shows.
    state.limits.push_back(std::string(limit.name) + " " + shown(value.rlim_cur) + "/" +
                           shown(value.rlim_max));
  }
  const struct {
    int category;
    const char *name;
  } categories[] = {{LC_CTYPE, "LC_CTYPE"},       {LC_NUMERIC, "LC_NUMERIC"},
                    {LC_TIME, "LC_TIME"},         {LC_COLLATE, "LC_COLLATE"},
                    {LC_MONETARY, "LC_MONETARY"}, {LC_MESSAGES, "LC_MESSAGES"}};
  for (const auto &category : categories) {
    // A null locale only asks for the current name and changes nothing.
    const char *name = std::setlocale(category.category, nullptr);
    state.locale.push_back(std::string(category.name) + " " + (name ? name : "?"));
  }
  // `environ` itself can be null, for instance after clearenv(), hence the first test.
  for (char **entry = environ; entry && *entry; ++entry)
    state.environment.emplace_back(*entry);
  std::sort(state.environment.begin(), state.environment.end());
  // Every descriptor but the one that lists them.
  if (DIR *dir = opendir("/proc/self/fd")) {
    const int own = dirfd(dir);
    while (const dirent *entry = readdir(dir)) {
      if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own)
        continue;
      char target[512];
      const std::string link = std::string("/proc/self/fd/") + entry->d_name;
      // readlink adds no terminator, so one byte is kept free for it. A failed call gives -1 and
      // leaves an empty target.
      const ssize_t size = readlink(link.c_str(), target, sizeof target - 1);
      target[size > 0 ? size : 0] = '\0';
      state.descriptors.push_back(std::string(entry->d_name) + " " + target);
    }
    closedir(dir);
  }
  std::sort(state.descriptors.begin(), state.descriptors.end());
}
} // namespace

ProcessState readProcessState() {
  ProcessState state;
  state.processId = currentProcessId();
  readSharedState(state);
  state.threads = countEntries("/proc/self/task");
  state.children = countChildren();
  char directory[4096];
  state.directory = getcwd(directory, sizeof directory) ? directory : "?";
  // The mask can be learned from umask() only by setting another, so 022 is set for a moment and
  // the old mask put back at once.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  state.umask = static_cast<int>(mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction action {};
    if (sigaction(signal, nullptr, &action) != 0)
      continue;
    // Signals left at their default action are not listed, so the text names only those that are
    // handled or ignored.
    const bool custom = (action.sa_flags & SA_SIGINFO) != 0 || action.sa_handler != SIG_DFL;
    if (!custom)
      continue;
    // By handler: a library that puts its own handler over one the host
    // had (a SIGSEGV handler over a sanitizer's) changes it too.
    char entry[96];
    // The two handler fields are alternatives, often sharing storage; SA_SIGINFO tells which one
    // is valid.
    const void *handler = (action.sa_flags & SA_SIGINFO) != 0
                              ? reinterpret_cast<const void *>(action.sa_sigaction)
                              : reinterpret_cast<const void *>(action.sa_handler);
    if (action.sa_handler == SIG_IGN)
      std::snprintf(entry, sizeof entry, "%s%d ignored", state.signals.empty() ? "" : ", ", signal);
    else
      std::snprintf(entry, sizeof entry, "%s%d handled by %p", state.signals.empty() ? "" : ", ",
                    signal, handler);
    state.signals += entry;
  }
  // A library that closes or replaces (dup2) a standard stream takes it
  // from its host.
  // (What /proc names, not fstat: plughost keeps to old C libraries.)
  for (int fd = 0; fd <= 2; ++fd) {
    char link[32], target[256];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t size = readlink(link, target, sizeof target - 1);
    target[size > 0 ? size : 0] = '\0';
    // A closed descriptor has no link to read and its target is empty, so fcntl decides and the
    // word "closed" stands in its place.
    state.streams += (fd == 0 ? "" : ", ") + std::to_string(fd) + " " +
                     (fcntl(fd, F_GETFD) < 0 ? std::string("closed") : std::string(target));
  }
  return state;
}
#endif

// ---- the library's image ------------------------------------------------------

#if defined(_WIN32)
LibraryImage::LibraryImage(const void *anchor) {
  // AllocationBase is where the mapping that holds `anchor` starts, which for an address in a
  // loaded module is the module's base. Each early return leaves the segment table without
  // entries.
  MEMORY_BASIC_INFORMATION info{};
  if (!anchor || !VirtualQuery(anchor, &info, sizeof info) || !info.AllocationBase)
    return;
  // The image's headers as mapped: the pages at its base that share their
  // protection, never read beyond them.
  const auto *base = static_cast<const unsigned char *>(info.AllocationBase);
  MEMORY_BASIC_INFORMATION headers{};
  if (!VirtualQuery(base, &headers, sizeof headers) || headers.State != MEM_COMMIT)
    return;
  const std::optional<plughost::PeFile> file =
      plughost::PeFile::of(plughost::Bytes(base, headers.RegionSize));
  if (!file)
    return;
  for (std::uint32_t i = 0; i < file->sectionCount() && segmentCount_ < std::size(segments_); ++i) {
    const std::optional<plughost::PeFile::Section> section = file->section(i);
    if (!section)
      break;
    Segment &segment = segments_[segmentCount_++];
    // Section addresses are relative to the image's base. A size of 0 is raised to 1, so that no
    // segment is empty.
    segment.begin = reinterpret_cast<std::uintptr_t>(base) + section->address;
    segment.end = segment.begin + std::max<std::uint32_t>(section->virtualSize, 1);
    segment.writable = section->writable();
  }
  known_ = segmentCount_ > 0;
}
#else
namespace {
// Passed through dl_iterate_phdr to findImage. `loads` and `writable` run in parallel: entry i of
// both describes the same segment.
struct ImageSearch {
  std::uintptr_t anchor;
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> loads; // begin, end
  std::vector<bool> writable;
  std::uintptr_t relroBegin = 0, relroEnd = 0;
  bool found = false;
};

// Called for each loaded object; returning 0 goes on to the next and 1 stops the search. The first
// pass only asks whether one of the object's segments holds the anchor, the second collects them,
// so nothing of another object gets into `search`.
int findImage(dl_phdr_info *info, std::size_t, void *data) {
  auto &search = *static_cast<ImageSearch *>(data);
  bool holds = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &header = info->dlpi_phdr[i];
    // p_vaddr is relative to the address the object was loaded at, so dlpi_addr has to be added.
    const std::uintptr_t begin = info->dlpi_addr + header.p_vaddr;
    if (header.p_type == PT_LOAD && search.anchor >= begin &&
        search.anchor < begin + header.p_memsz)
      holds = true;
  }
  if (!holds)
    return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &header = info->dlpi_phdr[i];
    const std::uintptr_t begin = info->dlpi_addr + header.p_vaddr;
    if (header.p_type == PT_LOAD) {
      search.loads.emplace_back(begin, begin + header.p_memsz);
      search.writable.push_back((header.p_flags & PF_W) != 0);
    } else if (header.p_type == PT_GNU_RELRO) {
      search.relroBegin = begin;
      search.relroEnd = begin + header.p_memsz;
    }
  }
  search.found = true;
  return 1;
}
} // namespace

LibraryImage::LibraryImage(const void *anchor) {
  if (!anchor)
    return;
  ImageSearch search{reinterpret_cast<std::uintptr_t>(anchor), {}, {}};
  dl_iterate_phdr(findImage, &search);
  if (!search.found)
    return;
  // One load can be split into three segments, so a round starts only when indexes up to
  // segmentCount_ + 2 are free.
  for (std::size_t i = 0; i < search.loads.size() && segmentCount_ + 2 < std::size(segments_);
       ++i) {
    auto [begin, end] = search.loads[i];
    // Example: a writable load 0x3000-0x6000 with a relro part 0x3000-0x4000 becomes the read-only
    // segment 0x3000-0x4000 and the writable one 0x4000-0x6000. Without the split, constants in
    // the relro part would count as writable.
    if (search.writable[i] && search.relroEnd > search.relroBegin && search.relroBegin >= begin &&
        search.relroEnd <= end) {
      // The part made read-only after relocation, then the rest.
      if (search.relroBegin > begin)
        segments_[segmentCount_++] = {begin, search.relroBegin, true};
      segments_[segmentCount_++] = {search.relroBegin, search.relroEnd, false};
      begin = search.relroEnd;
      // The relro part reaches the end of the load, so there is no rest to add.
      if (begin >= end)
        continue;
    }
    segments_[segmentCount_++] = {begin, end, search.writable[i]};
  }
  known_ = segmentCount_ > 0;
}
#endif

// Ranges are half-open: `end` belongs to the next segment, if one starts there. Null means that
// the address is in none, which the loops below use as their end.
const LibraryImage::Segment *LibraryImage::segmentOf(std::uintptr_t address) const {
  for (std::size_t i = 0; i < segmentCount_; ++i) {
    if (address >= segments_[i].begin && address < segments_[i].end)
      return &segments_[i];
  }
  return nullptr;
}

bool LibraryImage::contains(const void *address) const {
  return segmentOf(reinterpret_cast<std::uintptr_t>(address)) != nullptr;
}

// Looks up the segment before reading a byte, so memory outside the image is never touched. The
// terminator must come within `longest` characters: with a limit of 4, "abc" is returned, but
// "abcd" gives nullopt because the loop ends before its terminator is read.
std::optional<std::string> LibraryImage::textAt(const char *text, std::size_t longest) const {
  std::string result;
  for (const Segment *segment = segmentOf(reinterpret_cast<std::uintptr_t>(text));
       segment && result.size() < longest;) {
    const char c = *text;
    if (c == '\0')
      return result;
    result.push_back(c);
    ++text;
    // Past the segment's end the text may go on in one that adjoins it; a gap gives null and ends
    // the loop.
    if (reinterpret_cast<std::uintptr_t>(text) >= segment->end)
      segment = segmentOf(reinterpret_cast<std::uintptr_t>(text));
  }
  return std::nullopt;
}

std::optional<std::size_t> LibraryImage::lengthInside(const char *text) const {
  std::size_t length = 0;
  for (const Segment *segment = segmentOf(reinterpret_cast<std::uintptr_t>(text)); segment;
       segment = segmentOf(reinterpret_cast<std::uintptr_t>(text))) {
    // At least 1, since `text` lies below the segment's end, so each round moves forward. With 16
    // bytes left and no terminator in them, and 5 characters more in the adjoining segment, the
    // length is 21.
    const std::size_t left = segment->end - reinterpret_cast<std::uintptr_t>(text);
    if (const void *end = std::memchr(text, 0, left))
      return length + static_cast<std::size_t>(static_cast<const char *>(end) - text);
    length += left;
    text += left;
  }
  return std::nullopt;
}

// Takes the address as the start of a string and wants all of it, terminator included, in segments
// that are not writable. A string that runs into a writable segment or out of the image gives
// false.
bool LibraryImage::inReadOnlyPart(const void *address) const {
  const char *at = static_cast<const char *>(address);
  for (const Segment *segment = segmentOf(reinterpret_cast<std::uintptr_t>(at)); segment;
       segment = segmentOf(reinterpret_cast<std::uintptr_t>(at))) {
    if (segment->writable)
      return false;
    const std::size_t left = segment->end - reinterpret_cast<std::uintptr_t>(at);
    if (std::memchr(at, 0, left))
      return true;
    at += left;
  }
  return false;
}

// ---- guarded arrays ---------------------------------------------------------------

namespace {
std::size_t pageSize() {
#if defined(_WIN32)
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwPageSize;
#else
  return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
#endif
}
} // namespace

namespace {
constexpr unsigned char canary = 0xA5;

// Makes the two guard pages of an array readable (or not) again.
void guardPages(void *base, std::size_t page, std::size_t usable, bool readable) {
#if defined(_WIN32)
  // VirtualProtect fails without a place for the old protection, even though it is not used.
  DWORD old = 0;
  const DWORD protection = readable ? PAGE_READWRITE : PAGE_NOACCESS;
  VirtualProtect(base, page, protection, &old);
  VirtualProtect(static_cast<char *>(base) + page + usable, page, protection, &old);
#else
  const int protection = readable ? PROT_READ | PROT_WRITE : PROT_NONE;
  mprotect(base, page, protection);
  mprotect(static_cast<char *>(base) + page + usable, page, protection);
#endif
}
} // namespace

// Counts the bytes around the array that no longer hold the fill pattern. This is what finds a
// write into the slack between the array and the farther guard page, where nothing faults. Empty
// when there is no such byte, or no mapping.
std::string GuardedArray::writtenOutside() const {
  if (!base_)
    return {};
  const std::size_t page = pageSize();
  const std::size_t usable = bytes_ - 2 * page;
  // The guard pages are part of the count and have to be opened for it, then closed again before
  // returning.
  guardPages(base_, page, usable, true);
  const auto *bytes = static_cast<const unsigned char *>(base_);
  const auto *first = reinterpret_cast<const unsigned char *>(data_);
  const unsigned char *last = first + count_ * sizeof(double);
  std::size_t before = 0, after = 0;
  for (const unsigned char *at = bytes; at < first; ++at)
    before += *at != canary ? 1 : 0;
  for (const unsigned char *at = last; at < bytes + bytes_; ++at)
    after += *at != canary ? 1 : 0;
  guardPages(base_, page, usable, false);
  std::string found;
  if (before > 0)
    found = std::to_string(before) + " bytes before the start";
  if (after > 0)
    found += (found.empty() ? "" : " and ") + std::to_string(after) + " bytes after the end";
  return found;
}

GuardedArray::GuardedArray(std::size_t count, Flush flush) : count_(count) {
  const std::size_t page = pageSize();
  // Rounded up to whole pages, since protection works by page: with pages of 4096 bytes, 513
  // doubles take 4104 bytes, so `usable` is 8192 and the mapping 16384. A count of 0 gives just
  // the two guard pages, and data_ points at the second.
  const std::size_t usable = (count * sizeof(double) + page - 1) / page * page;
  bytes_ = usable + 2 * page;
#if defined(_WIN32)
  base_ = VirtualAlloc(nullptr, bytes_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (!base_)
    return;
#else
  base_ = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure by a value that is not null; it is turned into null because the other
  // methods test base_ for that.
  if (base_ == MAP_FAILED) {
    base_ = nullptr;
    return;
  }
#endif
  // The pattern has to be written before the guard pages are closed, as filling them afterwards
  // would fault.
  std::memset(base_, canary, bytes_);
  guardPages(base_, page, usable, false);
  char *first = static_cast<char *>(base_) + page;
  // Only one end can touch its guard page unless the array fills whole pages. At the start, an
  // access to element -1 faults; at the end, one to element `count` does. The other side has the
  // slack that writtenOutside() looks at.
  data_ = reinterpret_cast<double *>(
      flush == Flush::start ? first : first + usable - count * sizeof(double));
}

GuardedArray::~GuardedArray() {
  if (!base_)
    return;
#if defined(_WIN32)
  // With MEM_RELEASE the size must be 0: the whole reservation goes at once.
  VirtualFree(base_, 0, MEM_RELEASE);
#else
  munmap(base_, bytes_);
#endif
}

} // namespace contract
