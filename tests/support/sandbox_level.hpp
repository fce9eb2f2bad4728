// The confinement plughost should reach on this machine, found by asking
// the kernel what it offers rather than by asking plughost.
#pragma once

#include "sandbox.hpp"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <cstddef>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

namespace testing_support {

#if defined(__linux__)
// Whether this process may install a seccomp filter (tried in a fork).
inline bool seccompOffered() {
  const pid_t child = fork();
  if (child == 0) {
    sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    sock_fprog program{1, &allow};
    const bool installed = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
    _exit(installed ? 0 : 1);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Whether this process may make a user namespace with a network and mount
// namespace in it (tried in a fork).
inline bool namespacesOffered() {
  const pid_t child = fork();
  if (child == 0)
    _exit(unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) == 0 ? 0 : 1);
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}
#endif

// plughost's children as if the kernel had no Landlock.  There a child is
// in a user namespace of its own, where LeakSanitizer's check at exit cannot
// stop the child's threads (it ends the child with status 1), so an ASan
// build leaves leaks to the runs at the other levels.
inline std::vector<std::pair<std::string, std::string>> withoutLandlock() {
  std::vector<std::pair<std::string, std::string>> environment = {
      {"PLUGHOST_SANDBOX_WITHOUT_LANDLOCK", "1"}};
#if defined(__SANITIZE_ADDRESS__)
  const char *options = std::getenv("ASAN_OPTIONS");
  environment.emplace_back("ASAN_OPTIONS", std::string(options ? options : "") + ":detect_leaks=0");
#endif
  return environment;
}

// Whether this runs under Wine, which takes a child's job and token but
// holds the child to neither: it lets a job's one process start another
// (telling of it all the same) and starts a child with the user's token.
inline bool underWine() {
#if defined(_WIN32)
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
#else
  return false;
#endif
}

// The "sandbox" line's text for a child confined as far as this system
// allows (`landlock` false: as far as it would without Landlock).
inline std::string sandboxLevel([[maybe_unused]] bool landlock = true) {
  plughost::sandbox::Level level;
  level.state = plughost::sandbox::Level::confined;
#if defined(__linux__)
  constexpr long landlockCreateRuleset = 444;
  constexpr unsigned askVersion = 1U;
  const long abi = landlock ? syscall(landlockCreateRuleset, nullptr, 0, askVersion) : 0;
  level.landlockAbi = abi > 0 ? static_cast<std::uint32_t>(abi) : 0U;
  level.filesystem = abi >= 1;
  level.network = abi >= 4;
  level.scoped = abi >= 6;
  if (abi < 1 && namespacesOffered()) {
    level.userNamespace = true;
    level.networkNamespace = true;
    level.readOnlyMounts = true;
  }
  level.seccomp = seccompOffered();
#elif defined(_WIN32)
  level.job = true;
  level.lowIntegrity = !underWine();
  level.noPrivileges = !underWine();
#endif
  return plughost::sandbox::describe(level);
}

// Whether the children's sandbox denies and records what they try here
// (not under an emulator such as qemu-user, which passes neither Landlock
// nor seccomp on; on Windows, their job tells plughost of the processes
// they start).
inline bool sandboxRecords() {
  static const bool records =
      sandboxLevel().starts_with("job") || (sandboxLevel().starts_with("landlock") &&
                                            sandboxLevel().find("seccomp") != std::string::npos);
  return records;
}

} // namespace testing_support
