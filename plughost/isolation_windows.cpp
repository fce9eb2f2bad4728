// The isolation on Windows: this module started again with CreateProcessW,
// the handles' values on its command line.
#include "isolation_platform.hpp"

#include "path_text.hpp"

#include <windows.h>

#include <cstdint>
#include <cstdlib>

namespace plughost::isolation {
namespace platform {
namespace {

LONG WINAPI endOnException(EXCEPTION_POINTERS *exception) {
  TerminateProcess(GetCurrentProcess(), exception->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

// Exception codes of an unhandled exception are NTSTATUS values of the
// warning (0x8...) or error (0xC...) class; exit codes chosen by a program
// hardly ever are.
bool isExceptionCode(std::int64_t code) {
  return (code & 0x80000000LL) != 0 && code != 0xFFFFFFFFLL;
}

} // namespace

SelfCommand selfCommand(const std::string &argv0) {
  std::wstring buffer(32768, L'\0');
  const DWORD length =
      GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  buffer.resize(length < buffer.size() ? length : 0);
  return {std::filesystem::path(buffer), argv0.empty() ? narrow(buffer) : argv0, {}};
}

std::vector<std::string> handleWords(const std::vector<process::Handle> &passed) {
  std::vector<std::string> words;
  for (const process::Handle handle : passed)
    words.push_back(std::to_string(reinterpret_cast<std::uintptr_t>(handle)));
  return words;
}

process::Handle handleFromWord(const char *word) {
  const HANDLE handle =
      reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(word, nullptr, 10)));
  // Not handed on to processes the plug-in may start.
  SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
  return handle;
}

void settleChild() {
  // A damaged library must never stop on a dialog box, nor start a
  // debugger: an unhandled exception ends the child at once, its code the
  // exit status.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  SetUnhandledExceptionFilter(endOnException);
}

bool forkedSinceStart() { return false; }

void classify(const process::Exit &exit, const std::optional<int> &saidDone, bool,
              Outcome &outcome) {
  if (saidDone && *saidDone == exit.code) {
    outcome.end = Outcome::End::finished;
    outcome.status = static_cast<int>(exit.code);
  } else if (isExceptionCode(exit.code)) {
    outcome.end = Outcome::End::crashed;
    outcome.cause = describeExceptionCode(static_cast<unsigned long>(exit.code));
  } else {
    outcome.end = Outcome::End::endedProcess;
    outcome.status = static_cast<int>(exit.code);
  }
}

} // namespace platform

std::string describeSignal(int signal) { return "signal " + std::to_string(signal); }

} // namespace plughost::isolation
