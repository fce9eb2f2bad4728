// The isolation on Linux: /proc/self/exe started again (through the
// emulator, if one runs this program), descriptors 3 to 5 in the child.
#include "isolation_platform.hpp"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace plughost::isolation {
namespace platform {
namespace {

pid_t childOwnId = 0;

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

} // namespace

SelfCommand selfCommand(const std::string &argv0) {
  std::vector<std::string> words = emulatorWords();
  if (words.empty())
    return {"/proc/self/exe", argv0.empty() ? "plughost" : argv0, {}};
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  SelfCommand command;
  command.program = words.front();
  command.argv0 = words.front();
  command.leading.assign(words.begin() + 1, words.end());
  command.leading.emplace_back(path, length > 0 ? static_cast<std::size_t>(length) : 0);
  return command;
}

std::vector<std::string> handleWords(const std::vector<process::Handle> &passed) {
  std::vector<std::string> words;
  for (std::size_t k = 0; k < passed.size(); ++k)
    words.push_back(std::to_string(3 + k));
  return words;
}

process::Handle handleFromWord(const char *word) {
  const int fd = static_cast<int>(std::strtol(word, nullptr, 10));
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

void settleChild() {
  // Nobody would hear of the outcome once the parent is gone.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  childOwnId = getpid();
}

bool forkedSinceStart() {
  if (getpid() != childOwnId)
    std::_Exit(0); // the copy a fork made: it must not answer for the child
  int status = 0;
  return waitpid(-1, &status, WNOHANG) >= 0;
}

void classify(const process::Exit &exit, const std::optional<int> &saidDone, bool,
              Outcome &outcome) {
  if (exit.signalled) {
    outcome.end = Outcome::End::crashed;
    outcome.status = static_cast<int>(exit.code);
    outcome.cause = describeSignal(static_cast<int>(exit.code));
  } else if (saidDone && *saidDone == exit.code) {
    outcome.end = Outcome::End::finished;
    outcome.status = static_cast<int>(exit.code);
  } else {
    outcome.end = Outcome::End::endedProcess;
    outcome.status = static_cast<int>(exit.code);
  }
}

} // namespace platform

std::string describeSignal(int signal) {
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
}

} // namespace plughost::isolation
