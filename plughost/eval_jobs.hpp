// plughost eval on several threads: the input is cut into blocks of whole
// records, which worker threads parse and, once the child has evaluated
// them in order, format; the parent writes them in order.  The output, and
// every error with the rows written before it, is that of one thread.
#pragma once

#include "csv.hpp"
#include "eval_input.hpp"

#include <cstddef>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace plughost {

// The cores this process may run on (at least 1).
unsigned availableCores();
// The jobs eval runs without --jobs: a thread per core beside the two that
// are busy already (the parent's, which talks with the child, and the
// child), and no more than maxDefaultJobs.  Past that the parent's one
// thread is the limit, and more threads only contend with it: on a 15-core
// machine, 13 jobs took 1.15-1.8 times as long as 6.
inline constexpr unsigned maxDefaultJobs = 6;
unsigned defaultJobs();

// The child, block by block, in order.  `send` passes the first `n` rows of
// `arrays` (one array per argument); `ahead`: before the block sent before
// it is settled, which the child then evaluates only if that one did not
// fail.  `settle` takes the reply to the oldest block sent, checks it
// against the contract (throwing for a breach, as a one-thread run would)
// and returns how many rows are to be written: all, or those before a
// failing point, which sets `failure`; their results go to `outputs`.
// `aheadSent`: how many blocks were sent after this one.
class BlockChannel {
public:
  virtual ~BlockChannel() = default;
  virtual void send(const std::vector<std::vector<double>> &arrays, std::size_t n, bool ahead) = 0;
  virtual std::size_t settle(const std::vector<std::vector<double>> &arrays, std::size_t n,
                             std::vector<double> &outputs, std::optional<std::string> &failure,
                             std::size_t aheadSent) = 0;
};

struct JobsPlan {
  std::size_t jobs = 1;
  std::size_t block = 1;
  std::vector<std::optional<double>> fixed; // per argument
  std::vector<std::size_t> free;            // the arguments read from the input, in order
};

// The CSV input after its header: `reader` has just read the header from
// `file`, `map` is mapColumns' answer for it.
struct CsvRest {
  CsvReader &reader;
  std::FILE *file;
  std::string name;
  ColumnMap map;
};

// Evaluates and writes every row after the header (written already) from
// `sweep` or `csv`; returns the exit status, 1 with `failure` set at a
// failing point.  Throws InputError for an input error, after writing the
// rows before it.
int runEvalJobs(const JobsPlan &plan, const std::optional<Sweep> &sweep,
                const std::optional<CsvRest> &csv, BlockChannel &child, CsvWriter &out,
                std::optional<std::string> &failure);

} // namespace plughost
