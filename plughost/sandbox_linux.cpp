// The confinement on Linux.  Landlock (unprivileged since Linux 5.13): no
// file written, created, removed, renamed or executed anywhere, reading
// left open so the library and its dependencies load; no TCP bind or
// connect (ABI 4); signals and abstract UNIX sockets scoped to the child
// (ABI 6); its ptrace restriction closes /proc/<parent>.  Then a seccomp
// filter, which also stands in where Landlock or a level of it is missing:
// it denies the calls that start a process, open a file for writing,
// change the file system or connect a socket, and records each denial on
// the page shared with the parent, so that check can name what the library
// tried.  The denials go to a thread of the child's own (a seccomp
// listener), not to a signal handler: posix_spawn makes its clone with
// every signal blocked, where a SIGSYS would end the process.  The filter is built here rather
// than with libseccomp: the tool needs nothing but the C library.
#include "sandbox.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace plughost::sandbox {

namespace {

// Landlock's interface, spelt out: the C library's headers on the oldest
// systems the tool builds on lack the later ABI levels.
namespace landlock {
constexpr long createRuleset = 444, restrictSelf = 446; // the same on every architecture
constexpr std::uint32_t versionFlag = 1U << 0;
struct RulesetAttr {
  std::uint64_t handledAccessFs = 0;
  std::uint64_t handledAccessNet = 0;
  std::uint64_t scoped = 0;
};
constexpr std::uint64_t fsExecute = 1ULL << 0, fsWriteFile = 1ULL << 1, fsRemoveDir = 1ULL << 4,
                        fsRemoveFile = 1ULL << 5, fsMakeChar = 1ULL << 6, fsMakeDir = 1ULL << 7,
                        fsMakeReg = 1ULL << 8, fsMakeSock = 1ULL << 9, fsMakeFifo = 1ULL << 10,
                        fsMakeBlock = 1ULL << 11, fsMakeSym = 1ULL << 12, fsRefer = 1ULL << 13,
                        fsTruncate = 1ULL << 14, fsIoctlDev = 1ULL << 15;
constexpr std::uint64_t netBindTcp = 1ULL << 0, netConnectTcp = 1ULL << 1;
constexpr std::uint64_t scopeAbstractUnixSocket = 1ULL << 0, scopeSignal = 1ULL << 1;

// Everything but reading, at `abi`: handled and given to no path, so
// denied everywhere.
std::uint64_t deniedFileAccess(long abi) {
  std::uint64_t access = fsExecute | fsWriteFile | fsRemoveDir | fsRemoveFile | fsMakeChar |
                         fsMakeDir | fsMakeReg | fsMakeSock | fsMakeFifo | fsMakeBlock | fsMakeSym;
  if (abi >= 2)
    access |= fsRefer;
  if (abi >= 3)
    access |= fsTruncate;
  if (abi >= 5)
    access |= fsIoctlDev;
  return access;
}

// The ABI level reached (0: none), with `level` filled in.
long restrict(Level &level) {
  const long abi = syscall(createRuleset, nullptr, 0, versionFlag);
  if (abi < 1)
    return 0;
  RulesetAttr attr;
  attr.handledAccessFs = deniedFileAccess(abi);
  std::size_t size = sizeof attr.handledAccessFs;
  if (abi >= 4) {
    attr.handledAccessNet = netBindTcp | netConnectTcp;
    size = offsetof(RulesetAttr, scoped);
  }
  if (abi >= 6) {
    attr.scoped = scopeAbstractUnixSocket | scopeSignal;
    size = sizeof attr;
  }
  const long ruleset = syscall(createRuleset, &attr, size, 0U);
  if (ruleset < 0)
    return 0;
  const bool restricted = syscall(restrictSelf, ruleset, 0U) == 0;
  close(static_cast<int>(ruleset));
  if (!restricted)
    return 0;
  level.landlockAbi = static_cast<std::uint32_t>(abi);
  level.filesystem = true;
  level.network = abi >= 4;
  level.scoped = abi >= 6;
  return abi;
}
} // namespace landlock

// Where Landlock is missing: a user namespace of the child's own, which
// unprivileged processes may make on most systems, and in it a network
// namespace (no interface but a loopback that is down, and abstract UNIX
// sockets of its own) and a mount namespace whose every mount is made
// read-only.  Outside its namespace the child holds no capability, so it
// cannot read /proc/<parent> even when plughost runs as root.  No PID
// namespace: after unshare(CLONE_NEWPID) a process may start no thread,
// which the plug-in and check's rules need; the filter denies signals to
// other processes and ptrace instead.
namespace userns {

// The same ids inside as outside, so that the child sees its files as
// its own.
void mapIds(uid_t user, gid_t group) {
  const auto put = [](const char *path, const std::string &text) {
    const int file = open(path, O_WRONLY | O_CLOEXEC);
    if (file < 0)
      return;
    static_cast<void>(!write(file, text.data(), text.size()));
    close(file);
  };
  put("/proc/self/setgroups", "deny");
  put("/proc/self/uid_map", std::to_string(user) + " " + std::to_string(user) + " 1");
  put("/proc/self/gid_map", std::to_string(group) + " " + std::to_string(group) + " 1");
}

// A mount point of /proc/self/mountinfo (its fifth field), unescaped.
std::string mountPoint(const char *line) {
  std::string field;
  int spaces = 0;
  for (const char *c = line; *c && *c != '\n'; ++c) {
    if (*c == ' ' && ++spaces == 5)
      break;
    if (spaces != 4 || *c == ' ')
      continue;
    if (c[0] == '\\' && c[1] >= '0' && c[1] <= '7' && c[2] && c[3]) {
      field += static_cast<char>((c[1] - '0') * 64 + (c[2] - '0') * 8 + (c[3] - '0'));
      c += 3;
    } else {
      field += *c;
    }
  }
  return field;
}

// Every mount read-only, keeping the flags a namespace may not clear.
bool remountReadOnly() {
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return false;
  std::FILE *mounts = std::fopen("/proc/self/mountinfo", "re");
  if (!mounts)
    return false;
  bool all = true;
  char line[8192];
  while (std::fgets(line, sizeof line, mounts)) {
    const std::string point = mountPoint(line);
    struct statvfs held {};
    if (point.empty() || statvfs(point.c_str(), &held) != 0) {
      all = false;
      continue;
    }
    const unsigned long kept =
        held.f_flag & (ST_NOSUID | ST_NODEV | ST_NOEXEC | ST_NOATIME | ST_NODIRATIME | ST_RELATIME);
    if (mount(nullptr, point.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | kept, nullptr) !=
        0)
      all = false;
  }
  std::fclose(mounts);
  return all;
}

void enter(Level &level) {
  const uid_t user = geteuid();
  const gid_t group = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) != 0)
    return;
  level.userNamespace = true;
  level.networkNamespace = true;
  mapIds(user, group);
  level.readOnlyMounts = remountReadOnly();
}

} // namespace userns

// The test suite's way to try the fallback on a kernel that has Landlock.
bool landlockWithheld() {
  const char *withheld = std::getenv("PLUGHOST_SANDBOX_WITHOUT_LANDLOCK");
  return withheld && *withheld && std::strcmp(withheld, "0") != 0;
}

#if defined(__x86_64__)
constexpr std::uint32_t nativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t nativeArch = AUDIT_ARCH_AARCH64;
#else
#error "the seccomp filter knows x86-64 and aarch64"
#endif
#if !defined(__NR_clone3)
#define __NR_clone3 435
#endif

// The flags with which an open writes: any of them is a write.
constexpr std::uint32_t writingFlags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC;

// A seccomp program, written a block at a time; each block tests the call
// number and ends in a return, so the next block starts afresh.
class Filter {
public:
  // `deny`: what a denied call gets (the listener, or EPERM alone).
  explicit Filter(std::uint32_t deny) : deny_(deny) {
    load(offsetof(seccomp_data, arch));
    jump(BPF_JEQ | BPF_K, nativeArch, 1, 0);
    give(SECCOMP_RET_KILL_PROCESS);
    load(offsetof(seccomp_data, nr));
#if defined(__x86_64__)
    // x32 numbers: the same calls by other numbers.
    jump(BPF_JGE | BPF_K, 0x40000000U, 0, 1);
    give(SECCOMP_RET_KILL_PROCESS);
#endif
  }

  // `call` returns `action` whatever its arguments.
  void always(long call, std::uint32_t action) {
    jump(BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 1);
    give(action);
  }
  // `call` is denied when its argument `index` has any of `flags`.
  void whenFlags(long call, int index, std::uint32_t flags) {
    jump(BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 4);
    loadArgument(index);
    jump(BPF_JSET | BPF_K, flags, 0, 1);
    give(deny_);
    give(SECCOMP_RET_ALLOW);
  }
  // `call` is denied whatever its arguments.
  void deny(long call) { always(call, deny_); }
  // clone: a thread is allowed, a process denied.
  void clone(long call) {
    jump(BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 4);
    loadArgument(0);
    jump(BPF_JSET | BPF_K, CLONE_THREAD | untracedHelper(), 1, 0);
    give(deny_);
    give(SECCOMP_RET_ALLOW);
  }
  // A signal to the process itself, its own threads or its own group (the
  // child leads its group) is allowed; any other fails.
  void ownProcessOnly(long call, bool groupToo) {
    const auto self = static_cast<std::uint32_t>(getpid());
    jump(BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 6);
    loadArgument(0);
    jump(BPF_JEQ | BPF_K, self, 3, 0);
    jump(BPF_JEQ | BPF_K, groupToo ? 0U : self, 2, 0);
    jump(BPF_JEQ | BPF_K, groupToo ? 0U - self : self, 1, 0);
    give(SECCOMP_RET_ERRNO | EPERM);
    give(SECCOMP_RET_ALLOW);
  }

  // The listener's descriptor (a filter that notifies), 0, or -1 when it
  // could not be installed.
  int install() {
    give(SECCOMP_RET_ALLOW);
    sock_fprog program{static_cast<unsigned short>(code_.size()), code_.data()};
    if (deny_ == SECCOMP_RET_USER_NOTIF)
      return static_cast<int>(syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER,
                                      SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0 ? 0 : -1;
  }

private:
  // LeakSanitizer stops the world from a clone of this flag; instrumented
  // builds let it through.
  static constexpr std::uint32_t untracedHelper() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return CLONE_UNTRACED;
#else
    return 0;
#endif
  }
  void load(std::uint32_t offset) { code_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
  // The low half of an argument: flags, descriptors and process ids fit.
  void loadArgument(int index) {
    load(static_cast<std::uint32_t>(offsetof(seccomp_data, args) +
                                    static_cast<std::size_t>(index) * sizeof(std::uint64_t)));
  }
  void jump(std::uint16_t test, std::uint32_t value, std::uint8_t ifTrue, std::uint8_t ifFalse) {
    code_.push_back(BPF_JUMP(static_cast<std::uint16_t>(BPF_JMP | test), value, ifTrue, ifFalse));
  }
  void give(std::uint32_t action) { code_.push_back(BPF_STMT(BPF_RET | BPF_K, action)); }

  std::uint32_t deny_;
  std::vector<sock_filter> code_;
};

int installFilter(bool signalsScoped, std::uint32_t deny) {
  Filter filter(deny);
  // glibc falls back to clone, whose flags a filter can read.
  filter.always(__NR_clone3, SECCOMP_RET_ERRNO | ENOSYS);
  filter.clone(__NR_clone);
#if defined(__NR_fork)
  filter.deny(__NR_fork);
  filter.deny(__NR_vfork);
#endif
  filter.deny(__NR_execve);
  filter.deny(__NR_execveat);
  filter.whenFlags(__NR_openat, 2, writingFlags);
  filter.deny(__NR_openat2); // its flags are in memory
#if defined(__NR_open)
  filter.whenFlags(__NR_open, 1, writingFlags);
  for (const long call : {__NR_creat, __NR_unlink, __NR_rename, __NR_mkdir, __NR_rmdir, __NR_link,
                          __NR_symlink, __NR_mknod})
    filter.deny(call);
#endif
  for (const long call : {__NR_unlinkat, __NR_renameat, __NR_renameat2, __NR_mkdirat, __NR_linkat,
                          __NR_symlinkat, __NR_mknodat, __NR_truncate, __NR_connect, __NR_bind})
    filter.deny(call);
  if (!signalsScoped) {
    // What Landlock's scopes would keep from the parent: its signals, its
    // memory and its descriptors.
    filter.ownProcessOnly(__NR_kill, true);
    filter.ownProcessOnly(__NR_tgkill, false);
    filter.ownProcessOnly(__NR_rt_sigqueueinfo, false);
    filter.ownProcessOnly(__NR_rt_tgsigqueueinfo, false);
    for (const long call :
         {static_cast<long>(__NR_tkill), static_cast<long>(__NR_ptrace),
          static_cast<long>(__NR_process_vm_readv), static_cast<long>(__NR_process_vm_writev),
          static_cast<long>(__NR_pidfd_send_signal), static_cast<long>(__NR_pidfd_getfd)})
      filter.always(call, SECCOMP_RET_ERRNO | EPERM);
  }
  return filter.install();
}

// What a call the filter denied was.
Denied classify(const seccomp_data &call) {
  const long number = call.nr;
  if (number == __NR_clone) {
    const auto flags = static_cast<std::uint32_t>(call.args[0]);
    return (flags & CLONE_VFORK) != 0 ? Denied::vfork
           : (flags & CLONE_VM) != 0  ? Denied::clone
                                      : Denied::fork;
  }
#if defined(__NR_fork)
  if (number == __NR_fork)
    return Denied::fork;
  if (number == __NR_vfork)
    return Denied::vfork;
  if (number == __NR_open || number == __NR_creat)
    return Denied::openForWriting;
#endif
  if (number == __NR_execve || number == __NR_execveat)
    return Denied::execve;
  if (number == __NR_openat || number == __NR_openat2)
    return Denied::openForWriting;
  if (number == __NR_connect)
    return Denied::connect;
  if (number == __NR_bind)
    return Denied::bind;
  return Denied::changesFiles;
}

// What this process reached, and the calls denied so far.
Level level;
std::atomic<std::uint32_t> denied{0};
int listener = -1;
bool parentConfines = false;

// The listener's thread: each denied call fails with EPERM, and what it
// was is kept for the parent.
void *answerDenials(void *) {
  for (;;) {
    seccomp_notif call{};
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0) {
      if (errno == EINTR || errno == ENOENT)
        continue;
      return nullptr;
    }
    denied.fetch_or(classify(call.data), std::memory_order_relaxed);
    seccomp_notif_resp answer{};
    answer.id = call.id;
    answer.error = -EPERM;
    ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &answer);
  }
}

// The filter with a listener that records, else one that denies alone.
void installRecordingFilter() {
  listener = installFilter(level.scoped, SECCOMP_RET_USER_NOTIF);
  if (listener >= 0) {
    pthread_t thread;
    level.seccomp = true;
    level.recording = pthread_create(&thread, nullptr, answerDenials, nullptr) == 0;
    if (level.recording) {
      pthread_detach(thread);
      return;
    }
    // Without a listener the denied calls fail with ENOSYS.
    close(listener);
    return;
  }
  level.seccomp = installFilter(level.scoped, SECCOMP_RET_ERRNO | EPERM) == 0;
}

} // namespace

void protectParent() {
  parentConfines = true;
  prctl(PR_SET_DUMPABLE, 0);
}

bool childrenConfined() { return parentConfines; }

void confineChild(bool enabled) {
  level.state = enabled ? Level::confined : Level::disabled;
  if (!enabled)
    return;
  // Every process the plug-in starts stays this one's, to be ended with it.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) {
    if (!landlockWithheld())
      landlock::restrict(level);
    if (level.landlockAbi == 0)
      userns::enter(level);
    installRecordingFilter();
  }
}

Level reached() { return level; }

std::uint32_t deniedSoFar() { return denied.load(std::memory_order_relaxed); }

void endDescendants() {
  // Under the filter it could start none (and a look through /proc would
  // cost each child's end a walk of its cached entries).
  if (level.state != Level::confined || level.seccomp)
    return;
  // Killed ones' children come to this process, their subreaper: again
  // until none is left.
  for (int round = 0; round < 64; ++round) {
    std::vector<pid_t> children;
    if (DIR *tasks = opendir("/proc/self/task")) {
      while (const dirent *task = readdir(tasks)) {
        if (task->d_name[0] == '.')
          continue;
        const std::string path = std::string("/proc/self/task/") + task->d_name + "/children";
        if (std::FILE *list = std::fopen(path.c_str(), "r")) {
          for (long id = 0; std::fscanf(list, "%ld", &id) == 1;)
            children.push_back(static_cast<pid_t>(id));
          std::fclose(list);
        }
      }
      closedir(tasks);
    }
    if (children.empty())
      return;
    for (const pid_t child : children)
      kill(child, SIGKILL);
    for (const pid_t child : children)
      waitpid(child, nullptr, 0);
  }
}

} // namespace plughost::sandbox
