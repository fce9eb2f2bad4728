// Runs a program as a child process, the way a user's shell would: given
// arguments and standard input text, it waits for the program to end and
// returns its exit status and everything it wrote to standard output and
// standard error.  It starts the program as plughost starts its own
// children (child_process.hpp): posix_spawn on Linux, CreateProcessW with
// quoted arguments on Windows.
#pragma once

#include "child_process.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <csignal>
#include <pthread.h>
#endif

namespace testing_support {

struct ProcessResult {
  // The exit code; on Linux 128 + the signal number for a program ended by
  // a signal, on Windows the exception code (0xC0000005 for an access
  // violation) for one ended by an exception.  -1: it could not be started.
  std::int64_t status = -1;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  // Standard input, written in full and then closed.
  std::string input;
  // Instead of `input` when set: called for more standard input until it
  // returns false, so that an input larger than memory can be streamed.
  std::function<bool(std::string &chunk)> inputSource;
  // Where the program starts; empty: this process's working directory.
  std::filesystem::path workingDirectory;
};

namespace process_detail {

namespace process = plughost::process;

inline void readAll(process::Handle handle, std::string &text) {
  char chunk[65536];
  for (long got; (got = process::readSome(handle, chunk, sizeof chunk)) > 0;)
    text.append(chunk, static_cast<std::size_t>(got));
}

} // namespace process_detail

inline ProcessResult runProcess(const std::filesystem::path &program,
                                const std::vector<std::string> &arguments,
                                const ProcessOptions &options = {}) {
  namespace process = plughost::process;
  ProcessResult result;
  std::string error;
  std::optional<process::Pipe> input = process::makePipe(error);
  std::optional<process::Pipe> output = input ? process::makePipe(error) : std::nullopt;
  std::optional<process::Pipe> errors = output ? process::makePipe(error) : std::nullopt;
  auto closeAll = [&] {
    for (auto *pipe : {&input, &output, &errors}) {
      if (*pipe) {
        process::closeHandle((*pipe)->read);
        process::closeHandle((*pipe)->write);
      }
    }
  };
  if (!errors) {
    closeAll();
    return result;
  }
  process::StartInfo info;
  info.program = program;
  info.arguments = arguments;
  info.input = input->read;
  info.output = output->write;
  info.error = errors->write;
  info.workingDirectory = options.workingDirectory;
  info.ownGroup = true; // no console window on Windows
  std::optional<process::Child> child = process::start(info, error);
  // The child holds its own copies now; with these closed, the reads end
  // when the child ends.
  process::closeHandle(input->read);
  process::closeHandle(output->write);
  process::closeHandle(errors->write);
  if (!child) {
    closeAll();
    return result;
  }
  // Feeds standard input and drains both outputs at once, so that a child
  // that writes much before it reads, or fills stderr, never blocks on a
  // full pipe.
  std::thread feeder([&] {
#if !defined(_WIN32)
    // A child that exits without reading its input must not end this
    // process with SIGPIPE: blocked in this thread, the write fails instead.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
#endif
    if (options.inputSource) {
      std::string chunk;
      while (options.inputSource(chunk) && process::writeAll(input->write, chunk))
        chunk.clear();
    } else {
      process::writeAll(input->write, options.input);
    }
    process::closeHandle(input->write);
  });
  std::thread drainErrors([&] { process_detail::readAll(errors->read, result.err); });
  process_detail::readAll(output->read, result.out);
  drainErrors.join();
  feeder.join();
  closeAll();
  const std::optional<process::Exit> exit = process::wait(*child);
  process::forget(*child);
  if (exit)
    result.status = exit->signalled ? 128 + exit->code : exit->code;
  return result;
}

} // namespace testing_support
