// plughost eval as one pipeline: the source cuts and parses the input into
// blocks (eval_source), the child evaluates them in order (eval_channel),
// the sink formats and writes them in order (eval_sink).  Parsing and
// formatting run on a pool of worker threads; --jobs sizes it, and one job
// is a pool of one going through the same code (on the parent's thread).  The output, and every
// error with the rows written before it, does not depend on the pool's size.
#pragma once

#include "csv.hpp"
#include "eval_input.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace plughost {

class EvalChild;

// The cores this process may run on (at least 1).
unsigned availableCores();
// The jobs eval runs without --jobs, from the cores it may run on: 1 on one
// core, else the cores less one, from minDefaultJobs to maxDefaultJobs.  A
// job waits on the child and on the other threads' handovers often enough
// that three ran fastest on 4 cores, and two on 2 (up to 1.1 times as fast
// as three there, 1.6-1.8 times as fast as one).  On 15 cores eight were
// the fastest or tied for every function (band relax 0.8 times the time of
// six); past about ten the parent's one thread is the limit, and more
// threads only contend with it.
inline constexpr unsigned minDefaultJobs = 2;
inline constexpr unsigned maxDefaultJobs = 8;
unsigned defaultJobs();

// A fixed set of threads that run tasks in the order given.  A pool of one
// runs each task on the caller's thread as it is submitted: for --jobs 1 a
// worker thread of its own made eval 1.2 times as slow (its hand-offs cost
// more than the parsing it overlaps with the parent's talk to the child).
class Pool {
public:
  explicit Pool(std::size_t threads);
  Pool(const Pool &) = delete;
  Pool &operator=(const Pool &) = delete;
  ~Pool();

  // Ends the threads once their tasks at hand are over.  Tasks not begun
  // are dropped (their futures report a broken promise).
  void stop();

  std::shared_future<void> submit(std::function<void()> task);

private:
  void work();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::packaged_task<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Text written over from its start, block after block: taking more room
// leaves the new bytes unwritten, where a std::string would first fill them
// with zeros.
class TextBuffer {
public:
  // At least `size` bytes to write; what was in them is lost.
  char *room(std::size_t size) {
    if (size > capacity_) {
      bytes_ = std::make_unique_for_overwrite<char[]>(size);
      capacity_ = size;
    }
    size_ = 0;
    return bytes_.get();
  }
  // The first `size` bytes of the room are the text.
  void keep(std::size_t size) { size_ = size; }
  std::string_view view() const { return {bytes_.get(), size_}; }

private:
  std::unique_ptr<char[]> bytes_;
  std::size_t capacity_ = 0, size_ = 0;
};

// One block on its way: read, parsed, evaluated, formatted, written.
// Workers take blocks in batches (one task parses or formats several), so
// that a task outweighs the cost of handing it over.
struct Slot {
  long long firstRow = 0;                 // data rows before it
  std::vector<std::vector<double>> input; // the free arguments' values
  std::size_t n = 0;                      // rows read
  std::optional<std::string> pending;     // the input error after them
  std::vector<std::vector<double>> arrays;
  std::vector<double> outputs;
  std::size_t rows = 0;          // rows to write
  TextBuffer text;               // the rows to write
  std::shared_future<void> work; // the batch's parsing, then its formatting
  bool parsed = false;           // work was parsing, and it is over
  bool sent = false;             // to the child

  // Waits for the block's parsing (throwing what it threw).
  void waitParsed() {
    if (!parsed) {
      work.get();
      parsed = true;
    }
  }
  bool parsedAlready() const {
    return parsed || work.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
};

// Blocks written, kept for the blocks read after them: their arrays and text
// keep their memory, so that a run does not allocate (and fault in) fresh
// pages for every block.  Used by the parent's thread only.
class SlotStore {
public:
  // A block with nothing in it yet but the memory of one written before.
  std::unique_ptr<Slot> take();
  // A block written; no worker may touch it any more.
  void give(std::unique_ptr<Slot> slot) { spare_.push_back(std::move(slot)); }

private:
  std::vector<std::unique_ptr<Slot>> spare_;
};

// `arrays` as `count` arrays of `size` values, reusing the memory it has.
void sizeArrays(std::vector<std::vector<double>> &arrays, std::size_t count, std::size_t size);

// Blocks per batch: about this many rows each.
inline constexpr std::size_t batchRows = 8192;

struct JobsPlan {
  std::size_t jobs = 1;
  std::size_t block = 1;
  std::vector<std::optional<double>> fixed; // per argument (--feedback's: its first value)
  std::vector<std::size_t> free;            // the arguments read from the input, in order
  std::optional<std::size_t> feedback;      // the argument fed by the result before
  std::vector<std::string> header; // the output's: a title per argument, the function's name
};

// The CSV input after its header: `reader` has just read the header from
// `file`, `map` is mapColumns' answer for it.
struct CsvRest {
  CsvReader &reader;
  std::FILE *file;
  std::string name;
  ColumnMap map;
};

// Writes the header, then evaluates and writes every row from `sweep` or
// `csv`; returns the exit status, 1 with `failure` set at a
// failing point.  Throws InputError for an input error, after writing the
// rows before it.
int runEvalJobs(const JobsPlan &plan, const std::optional<Sweep> &sweep,
                const std::optional<CsvRest> &csv, EvalChild &child, CsvWriter &out,
                std::optional<std::string> &failure);

} // namespace plughost
