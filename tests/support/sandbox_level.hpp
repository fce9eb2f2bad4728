// The confinement plughost should reach on this machine, found by asking
// the kernel what it offers rather than by asking plughost.
#pragma once

#include "sandbox.hpp"

#include <string>

#if defined(__linux__)
#include <cstddef>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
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
#endif

// The "sandbox" line's text for a child confined as far as this system allows.
inline std::string sandboxLevel() {
  plughost::sandbox::Level level;
  level.state = plughost::sandbox::Level::confined;
#if defined(__linux__)
  constexpr long landlockCreateRuleset = 444;
  constexpr unsigned askVersion = 1U;
  const long abi = syscall(landlockCreateRuleset, nullptr, 0, askVersion);
  level.landlockAbi = abi > 0 ? static_cast<std::uint32_t>(abi) : 0U;
  level.filesystem = abi >= 1;
  level.network = abi >= 4;
  level.scoped = abi >= 6;
  level.seccomp = seccompOffered();
#endif
  return plughost::sandbox::describe(level);
}

} // namespace testing_support
