/*
 * Points descriptors 1 and 2 at one temporary file, then puts the saved ones back and reads the
 * file from its start.
 */
#include "output_trap.hpp"

#include <cstdio>

#if defined(_WIN32)
#include <io.h>
#define dup _dup
#define dup2 _dup2
#define close _close
#define read _read
#define lseek _lseek
#else
#include <unistd.h>
#endif

namespace testing_support {

OutputTrap::OutputTrap() {
  // Text buffered before the trap must reach the real streams, not the file.
  std::fflush(stdout);
  std::fflush(stderr);
  std::FILE *file = std::tmpfile();
  if (!file)
    return;
  file_ = dup(fileno(file));
  std::fclose(file);
  savedOut_ = dup(1);
  savedErr_ = dup(2);
  dup2(file_, 1);
  dup2(file_, 2);
}

OutputTrap::~OutputTrap() { take(); }

std::string OutputTrap::take() {
  if (file_ < 0)
    return {};
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(savedOut_, 1);
  dup2(savedErr_, 2);
  close(savedOut_);
  close(savedErr_);
  std::string text;
  lseek(file_, 0, SEEK_SET);
  char buffer[512];
  for (int got; (got = static_cast<int>(read(file_, buffer, sizeof buffer))) > 0;)
    text.append(buffer, static_cast<std::size_t>(got));
  close(file_);
  // Marks the trap as spent, so a later take(), such as the destructor's, returns early and leaves
  // the streams alone.
  file_ = -1;
  return text;
}

} // namespace testing_support
