#include "child_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace plughost::process {
namespace {

// The first descriptor a child gets beyond its standard streams.
constexpr int firstPassed = 3;

// A descriptor at or above `floor`, close-on-exec, so that the file actions
// that put the passed ones in place never overwrite one still to be moved.
int above(int fd, int floor) {
  if (fd < 0 || fd >= floor)
    return fd;
  return fcntl(fd, F_DUPFD_CLOEXEC, floor);
}

// The child starts with its standard streams and the passed descriptors
// only: whatever else this process holds (its input and output files, and
// what it inherited itself without close-on-exec) is closed in the child
// before it runs (close_range, through the C library where it has the file
// action; else each descriptor open now above `floor`, by name).
void closeTheRest(posix_spawn_file_actions_t &files, int floor) {
  using AddCloseFrom = int(posix_spawn_file_actions_t *, int);
  auto *addCloseFrom = reinterpret_cast<AddCloseFrom *>(
      dlsym(RTLD_DEFAULT, "posix_spawn_file_actions_addclosefrom_np"));
  if (addCloseFrom && addCloseFrom(&files, floor) == 0)
    return;
  DIR *open = opendir("/proc/self/fd");
  if (!open)
    return;
  const int own = dirfd(open);
  while (const dirent *entry = readdir(open)) {
    const int fd = std::atoi(entry->d_name);
    const int flags = entry->d_name[0] == '.' || fd < floor || fd == own ? -1 : fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0)
      posix_spawn_file_actions_addclose(&files, fd);
  }
  closedir(open);
}

} // namespace

void closeHandle(Handle &handle) {
  if (handle >= 0)
    close(handle);
  handle = noHandle;
}

std::optional<Pipe> makePipe(std::string &error) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    error = std::string("cannot create a pipe: ") + std::strerror(errno);
    return std::nullopt;
  }
  return Pipe{ends[0], ends[1]};
}

void widenPipe(Handle handle, std::size_t bytes) {
#ifdef F_SETPIPE_SZ
  fcntl(handle, F_SETPIPE_SZ, static_cast<int>(bytes));
#else
  (void)handle;
  (void)bytes;
#endif
}

namespace {

// Writes what the pipe takes of `bytes`, all of it unless `now` and the
// handle does not wait (O_NONBLOCK); a handle that does not wait is waited
// on with poll otherwise.  The count written, -1 when the reader is gone or
// on an error.  A reader that is gone makes the write fail, not end this
// process: the signal is held back for the write and a SIGPIPE it raised
// taken away.
long writeBytes(Handle handle, std::string_view bytes, bool now) {
  sigset_t pipeSignal, before, pending;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  sigprocmask(SIG_BLOCK, &pipeSignal, &before); // glibc: this thread's mask
  sigpending(&pending);
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  bool broken = false, failed = false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = write(handle, bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno == EINTR)
      continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (now)
        break;
      pollfd room = {handle, POLLOUT, 0};
      poll(&room, 1, -1);
      continue;
    }
    if (written <= 0) {
      broken = written < 0 && errno == EPIPE;
      failed = true;
      break;
    }
    done += static_cast<std::size_t>(written);
  }
  if (broken && !alreadyPending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipeSignal, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
  return failed ? -1 : static_cast<long>(done);
}

} // namespace

bool writeAll(Handle handle, std::string_view bytes) {
  return writeBytes(handle, bytes, false) == static_cast<long>(bytes.size());
}

bool makeNonBlocking(Handle handle) {
  const int flags = fcntl(handle, F_GETFL);
  return flags >= 0 && fcntl(handle, F_SETFL, flags | O_NONBLOCK) == 0;
}

long writeNow(Handle handle, std::string_view bytes) { return writeBytes(handle, bytes, true); }

long readSome(Handle handle, void *buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = read(handle, buffer, size);
    if (got < 0 && errno == EINTR)
      continue;
    return static_cast<long>(got);
  }
}

int waitReadable(const std::vector<Handle> &handles, int milliseconds) {
  std::vector<pollfd> ready(handles.size());
  for (std::size_t k = 0; k < handles.size(); ++k)
    ready[k] = {handles[k], POLLIN, 0};
  if (poll(ready.data(), ready.size(), milliseconds) <= 0)
    return -1;
  for (std::size_t k = 0; k < ready.size(); ++k) {
    if (ready[k].revents != 0)
      return static_cast<int>(k);
  }
  return -1;
}

std::optional<Child> start(const StartInfo &info, std::string &error) {
  // Every descriptor to be put in place is first moved above the numbers it
  // could land on; the copies are closed again after the spawn.
  const int floor = firstPassed + static_cast<int>(info.passed.size());
  std::vector<int> moved;
  auto placed = [&](int fd) {
    const int copy = above(fd, floor);
    if (copy != fd)
      moved.push_back(copy);
    return copy;
  };
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  const Handle streams[] = {info.input, info.output, info.error};
  for (int target = 0; target < 3; ++target) {
    if (streams[target] != noHandle)
      posix_spawn_file_actions_adddup2(&files, placed(streams[target]), target);
  }
  for (std::size_t k = 0; k < info.passed.size(); ++k)
    posix_spawn_file_actions_adddup2(&files, placed(info.passed[k]),
                                     firstPassed + static_cast<int>(k));
  closeTheRest(files, floor);
  if (!info.workingDirectory.empty()) {
    // Looked up when needed: the C libraries the tool runs on lack it, and
    // only the tests ask for a working directory.
    using AddChdir = int(posix_spawn_file_actions_t *, const char *);
    auto *addChdir =
        reinterpret_cast<AddChdir *>(dlsym(RTLD_DEFAULT, "posix_spawn_file_actions_addchdir_np"));
    if (!addChdir || addChdir(&files, info.workingDirectory.c_str()) != 0) {
      posix_spawn_file_actions_destroy(&files);
      for (int fd : moved)
        closeHandle(fd);
      error = "cannot start " + info.program.string() + " in " + info.workingDirectory.string();
      return std::nullopt;
    }
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (info.ownGroup) {
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  }

  std::vector<std::string> words = {info.argv0.empty() ? info.program.string() : info.argv0};
  words.insert(words.end(), info.arguments.begin(), info.arguments.end());
  std::vector<char *> argv;
  argv.reserve(words.size() + 1);
  for (std::string &word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  // A relative program is found from this process's folder, not the
  // child's, as on Windows.
  std::error_code ignored;
  const std::filesystem::path program = info.program.is_relative() && info.program.has_parent_path()
                                            ? std::filesystem::absolute(info.program, ignored)
                                            : info.program;
  std::fflush(nullptr);
  pid_t id = 0;
  const int failed =
      info.program.has_parent_path()
          ? posix_spawn(&id, program.c_str(), &files, &attributes, argv.data(), environ)
          : posix_spawnp(&id, program.c_str(), &files, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&files);
  for (int fd : moved)
    closeHandle(fd);
  if (failed != 0) {
    error = "cannot start " + info.program.string() + ": " + std::strerror(failed);
    return std::nullopt;
  }
  return Child{static_cast<long>(id)};
}

std::optional<Exit> wait(Child &child, int milliseconds) {
  int status = 0;
  for (int waited = 0;;) {
    const pid_t done =
        waitpid(static_cast<pid_t>(child.id), &status, milliseconds < 0 ? 0 : WNOHANG);
    if (done < 0 && errno == EINTR)
      continue;
    if (done < 0)
      return Exit{false, -1};
    if (done > 0)
      break;
    if (waited >= milliseconds)
      return std::nullopt;
    const int step = std::min(5, milliseconds - waited);
    usleep(static_cast<useconds_t>(step) * 1000U);
    waited += step;
  }
  if (WIFSIGNALED(status))
    return Exit{true, WTERMSIG(status)};
  return Exit{false, WEXITSTATUS(status)};
}

void stop(const Child &child) {
  const auto id = static_cast<pid_t>(child.id);
  // The group first: it is the child's own when it has one.
  if (kill(-id, SIGKILL) != 0)
    kill(id, SIGKILL);
}

void forget(Child &) {}

JobView watchJob(Child &) { return {}; }

} // namespace plughost::process
