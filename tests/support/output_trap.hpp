// Catches what this process writes to its standard output and error: for
// running the contract's rules in the test process, where no parent
// watches the streams as plughost check's does.
#pragma once

#include <string>

namespace testing_support {

// Redirects both streams into a temporary file while it lives; what was
// written is read with take().
class OutputTrap {
public:
  OutputTrap();
  ~OutputTrap();
  OutputTrap(const OutputTrap &) = delete;
  OutputTrap &operator=(const OutputTrap &) = delete;
  // Restores the streams and gives what was written to them.
  std::string take();

private:
  int savedOut_ = -1;
  int savedErr_ = -1;
  int file_ = -1;
};

} // namespace testing_support
