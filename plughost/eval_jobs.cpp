#include "eval_jobs.hpp"

#include "number_text.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#ifdef __linux__
#include <sched.h>
#endif

namespace plughost {

unsigned availableCores() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  return std::max(1U, std::thread::hardware_concurrency());
}

unsigned defaultJobs() {
  const unsigned cores = availableCores();
  return std::clamp(cores > 2 ? cores - 2 : 1U, 1U, maxDefaultJobs);
}

namespace {

// A fixed set of threads that run tasks in the order given.
class Pool {
public:
  explicit Pool(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i)
      threads_.emplace_back([this] { work(); });
  }
  Pool(const Pool &) = delete;
  Pool &operator=(const Pool &) = delete;
  // Tasks not begun are dropped (their futures report a broken promise).
  ~Pool() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
      tasks_.clear();
    }
    ready_.notify_all();
    for (std::thread &thread : threads_)
      thread.join();
  }

  std::shared_future<void> submit(std::function<void()> task) {
    std::packaged_task<void()> packaged(std::move(task));
    std::shared_future<void> done = packaged.get_future().share();
    {
      const std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(packaged));
    }
    ready_.notify_one();
    return done;
  }

private:
  void work() {
    for (;;) {
      std::packaged_task<void()> task;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (stopping_)
          return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::packaged_task<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Cuts the input after the header into pieces of `block` records without
// parsing them: a line feed ends a record unless it lies inside quotes, and
// a record is inside quotes after an odd number of quotes.  That holds for
// every record the reader accepts, and the reader rejects a record that
// breaks it before reading past it, so a piece begins where the reader
// would begin a record.  Where that is not certain (a row that may be empty,
// which is an error or nothing depending on what follows, an overlong record
// or piece, a read error), the rest goes to the reader itself.
class Chunker {
public:
  enum class Cut { piece, end, undecided };

  Chunker(std::string_view start, std::FILE *file, std::size_t block, char separator)
      : file_(file), block_(block), separator_(separator), data_(start),
        longestPiece_(std::max(std::size_t{4} << 20, block * 1024)) {}

  // The next piece and how many records end in it (`block`, or fewer in the
  // last piece, whose last record may lack its line feed).
  Cut next(std::string &piece, std::size_t &records) {
    records = 0;
    std::size_t pos = begin_, recordStart = begin_;
    std::size_t lineFeed = std::string::npos; // the next line feed at or after pos, if known
    bool quoted = false;
    for (;;) {
      if (pos == data_.size()) {
        const std::size_t kept = begin_;
        if (!more())
          break;
        pos -= kept - begin_;
        recordStart -= kept - begin_;
        lineFeed = std::string::npos;
        continue;
      }
      if (!quoted && pos == recordStart && mayBeEmpty(pos))
        return Cut::undecided;
      if (pos - recordStart > CsvReader::maxRecordBytes + 2 || pos - begin_ > longestPiece_)
        return Cut::undecided;
      const char *const base = data_.data();
      const std::size_t size = data_.size();
      if (quoted) {
        const auto *quote = static_cast<const char *>(std::memchr(base + pos, '"', size - pos));
        pos = quote ? static_cast<std::size_t>(quote - base) + 1 : size;
        quoted = quote == nullptr;
        continue;
      }
      if (lineFeed == std::string::npos || lineFeed < pos) {
        const auto *found = static_cast<const char *>(std::memchr(base + pos, '\n', size - pos));
        lineFeed = found ? static_cast<std::size_t>(found - base) : std::string::npos;
      }
      const std::size_t limit = lineFeed == std::string::npos ? size : lineFeed;
      if (const auto *quote =
              static_cast<const char *>(std::memchr(base + pos, '"', limit - pos))) {
        pos = static_cast<std::size_t>(quote - base) + 1;
        quoted = true;
        continue;
      }
      if (lineFeed == std::string::npos) {
        pos = size;
        continue;
      }
      pos = lineFeed + 1;
      recordStart = pos;
      if (++records == block_) {
        piece.assign(data_, begin_, pos - begin_);
        begin_ = pos;
        return Cut::piece;
      }
    }
    if (failed_)
      return Cut::undecided;
    if (begin_ == data_.size())
      return Cut::end;
    piece.assign(data_, begin_);
    begin_ = data_.size();
    return Cut::piece;
  }

  // The input from the start of the piece not handed out.
  std::string_view rest() const { return std::string_view(data_).substr(begin_); }

private:
  // Whether the record at `start` may have no field with a value: a blank
  // line, or one of only separators and quotes (",,", as spreadsheets write).
  // Those are left out of the rows and are an error only when a row
  // follows, which the reader decides.  Any other byte before the line
  // feed is a value.
  bool mayBeEmpty(std::size_t start) const {
    std::size_t p = start;
    while (p < data_.size() && (data_[p] == separator_ || data_[p] == '"' || data_[p] == '\r'))
      ++p;
    return p == data_.size() || data_[p] == '\n';
  }

  // Reads more; the bytes handed out go first (begin_ moves to 0).
  bool more() {
    if (!file_ || std::feof(file_) || failed_)
      return false;
    data_.erase(0, begin_);
    begin_ = 0;
    constexpr std::size_t readSize = std::size_t{1} << 18;
    const std::size_t old = data_.size();
    data_.resize(old + readSize);
    const std::size_t got = std::fread(data_.data() + old, 1, readSize, file_);
    data_.resize(old + got);
    if (got == 0 && std::ferror(file_))
      failed_ = true;
    return got > 0;
  }

  std::FILE *file_;
  std::size_t block_;
  char separator_;
  std::string data_;
  std::size_t begin_ = 0; // where the piece not handed out begins in data_
  std::size_t longestPiece_;
  bool failed_ = false;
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
  std::string text;              // the rows to write
  std::shared_future<void> work; // the batch's parsing, then its formatting
  bool parsed = false;           // work was parsing, and it is over
  bool sent = false;             // to the child
};

std::shared_future<void> doneAlready() {
  std::promise<void> done;
  done.set_value();
  return done.get_future().share();
}

// Blocks per batch: about this many rows each.
constexpr std::size_t batchRows = 8192;

// One run of eval on the pool: blocks are read in batches, parsed and
// formatted by the workers, and sent to the child, settled and written in
// order by this thread.
class JobsRun {
public:
  JobsRun(const JobsPlan &plan, const std::optional<Sweep> &sweep,
          const std::optional<CsvRest> &csv, BlockChannel &child, CsvWriter &out,
          std::optional<std::string> &failure)
      : plan_(plan), sweep_(sweep), csv_(csv), child_(child), out_(out), failure_(failure),
        block_(plan.block), batch_(std::max<std::size_t>(1, batchRows / block_)),
        arguments_(plan.fixed.size()), columns_(plan.free.size()),
        headerSize_(csv ? csv->reader.size() : 0),
        inputFormat_(csv ? csv->reader.format() : out.format()), outputFormat_(out.format()),
        pool_(plan.jobs) {
    if (csv) {
      if (csv->reader.hasBlankLinesAhead())
        fallback_.emplace(csv->reader, csv->map);
      else
        chunker_.emplace(csv->reader.buffered(), csv->file, block_ * batch_,
                         inputFormat_.separator);
    }
  }

  int run() {
    topUp();
    while (!reading_.empty()) {
      std::unique_ptr<Slot> slot = std::move(reading_.front());
      reading_.pop_front();
      parsed(*slot);
      const std::optional<std::string> pending = std::move(slot->pending);
      if (slot->n > 0) {
        settle(*slot, pending.has_value());
        unformatted_.push_back(slot.get());
        formatting_.push_back(std::move(slot));
        if (failure_) {
          writeAll();
          out_.flush();
          return 1;
        }
        if (unformatted_.size() == batch_)
          handOutFormatting();
      }
      if (pending) {
        writeAll();
        throw InputError(*pending);
      }
      while (formatting_.size() > plan_.jobs * batch_)
        writeOldest();
      topUp();
    }
    writeAll();
    out_.flush();
    return 0;
  }

private:
  // `count` new blocks at the back of `reading_`, from row `rowsRead_` on.
  std::vector<Slot *> newSlots(std::size_t count) {
    std::vector<Slot *> slots;
    for (std::size_t k = 0; k < count; ++k) {
      auto slot = std::make_unique<Slot>();
      slot->firstRow = rowsRead_ + static_cast<long long>(k * block_);
      slots.push_back(slot.get());
      reading_.push_back(std::move(slot));
    }
    return slots;
  }

  // The next batch of blocks; false when the input has none.
  bool readBatch() {
    if (sweep_)
      return readSweepBatch();
    if (chunker_) {
      auto raw = std::make_shared<std::string>();
      std::size_t records = 0;
      switch (chunker_->next(*raw, records)) {
      case Chunker::Cut::end:
        return false;
      case Chunker::Cut::piece:
        parsePiece(raw, records);
        return true;
      case Chunker::Cut::undecided:
        fallbackStart_ = std::string(chunker_->rest());
        chunker_.reset();
        fallbackReader_.emplace(fallbackStart_, csv_->file, csv_->name, rowsRead_ + 1,
                                inputFormat_);
        fallback_.emplace(*fallbackReader_, csv_->map, headerSize_);
        break;
      }
    }
    Slot &slot = *newSlots(1).front();
    slot.input.assign(columns_, std::vector<double>(block_));
    slot.n = fallback_->fill(slot.input, block_, slot.pending);
    rowsRead_ += static_cast<long long>(slot.n);
    inputDone_ = slot.n < block_ || slot.pending;
    slot.work = doneAlready();
    return slot.n > 0 || slot.pending;
  }

  bool readSweepBatch() {
    if (rowsRead_ >= sweep_->count)
      return false;
    const long long rows =
        std::min(static_cast<long long>(block_ * batch_), sweep_->count - rowsRead_);
    std::vector<Slot *> slots = newSlots((static_cast<std::size_t>(rows) + block_ - 1) / block_);
    for (std::size_t k = 0; k < slots.size(); ++k)
      slots[k]->n = std::min(block_, static_cast<std::size_t>(rows) - k * block_);
    rowsRead_ += rows;
    inputDone_ = rowsRead_ >= sweep_->count;
    const std::shared_future<void> work = pool_.submit([slots, &sweep = sweep_, block = block_] {
      for (Slot *slot : slots) {
        slot->input.assign(1, std::vector<double>(block));
        for (std::size_t i = 0; i < slot->n; ++i)
          slot->input[0][i] = sweep->at(slot->firstRow + static_cast<long long>(i));
      }
    });
    for (Slot *slot : slots)
      slot->work = work;
    return true;
  }

  // A piece of `records` whole records, parsed by a worker into its blocks.
  void parsePiece(const std::shared_ptr<std::string> &raw, std::size_t records) {
    // The last piece may end in a record without a line feed.
    inputDone_ = records < block_ * batch_;
    std::vector<Slot *> slots = newSlots(inputDone_ ? records / block_ + 1 : batch_);
    rowsRead_ += static_cast<long long>(records);
    const std::shared_future<void> work =
        pool_.submit([slots, raw, &csv = csv_, headerSize = headerSize_, block = block_,
                      columns = columns_, format = inputFormat_] {
          CsvReader reader(*raw, nullptr, csv->name, slots.front()->firstRow + 1, format);
          CsvSource source(reader, csv->map, headerSize);
          bool full = true;
          for (Slot *slot : slots) {
            slot->input.assign(columns, std::vector<double>(block));
            if (full)
              slot->n = source.fill(slot->input, block, slot->pending);
            full = full && !slot->pending && slot->n == block;
          }
          if (full && reader.next())
            throw std::logic_error("eval: a block was cut inside a record");
        });
    for (Slot *slot : slots)
      slot->work = work;
  }

  // The block's parsing is over (throwing what it threw).
  static void parsed(Slot &slot) {
    if (!slot.parsed) {
      slot.work.get();
      slot.parsed = true;
    }
  }

  static void format(Slot &slot, std::size_t arguments, const CsvFormat &csvFormat) {
    slot.text.clear();
    slot.text.resize(slot.rows * (arguments + 1) * (maxDoubleText + 1));
    char *p = slot.text.data();
    char *const end = p + slot.text.size();
    for (std::size_t i = 0; i < slot.rows; ++i) {
      for (const std::vector<double> &array : slot.arrays) {
        p = formatCsvNumber(p, end, array[i], csvFormat);
        *p++ = csvFormat.separator;
      }
      p = formatCsvNumber(p, end, slot.outputs[i], csvFormat);
      *p++ = '\n';
    }
    slot.text.resize(static_cast<std::size_t>(p - slot.text.data()));
  }

  void handOutFormatting() {
    if (unformatted_.empty())
      return;
    const std::shared_future<void> work =
        pool_.submit([slots = unformatted_, arguments = arguments_, csvFormat = outputFormat_] {
          for (Slot *slot : slots)
            format(*slot, arguments, csvFormat);
        });
    for (Slot *slot : unformatted_)
      slot->work = work;
    unformatted_.clear();
  }

  void writeOldest() {
    if (!unformatted_.empty() && unformatted_.front() == formatting_.front().get())
      handOutFormatting();
    Slot &slot = *formatting_.front();
    slot.work.get();
    out_.records(slot.text);
    formatting_.pop_front();
  }

  void writeAll() {
    handOutFormatting();
    while (!formatting_.empty())
      writeOldest();
  }

  // Enough batches in flight to keep every worker busy, and no more.
  void topUp() {
    const std::size_t inFlight = 2 * plan_.jobs * batch_;
    while (!inputDone_ && reading_.size() + formatting_.size() < inFlight) {
      if (!readBatch()) {
        inputDone_ = true;
        break;
      }
    }
  }

  void fillArrays(Slot &slot) const {
    slot.arrays.resize(arguments_);
    for (std::size_t k = 0; k < arguments_; ++k) {
      if (plan_.fixed[k])
        slot.arrays[k].assign(block_, *plan_.fixed[k]);
    }
    for (std::size_t c = 0; c < columns_; ++c)
      slot.arrays[plan_.free[c]] = std::move(slot.input[c]);
  }

  // Sends `slot` unless it went ahead, then every block parsed already
  // ahead of it, so that the child need not wait for the parent between
  // blocks; then takes its reply.  `endsInput`: an input error follows it.
  void settle(Slot &slot, bool endsInput) {
    try {
      if (slot.sent) {
        --aheadSent_;
      } else {
        fillArrays(slot);
        child_.send(slot.arrays, slot.n, false);
      }
      sendingAhead_ = sendingAhead_ && !endsInput;
      sendAhead();
      slot.rows = child_.settle(slot.arrays, slot.n, slot.outputs, failure_, aheadSent_);
    } catch (...) {
      // The rows before a broken block stay written, as they would be by
      // one thread.
      try {
        writeAll();
      } catch (const InputError &) {
        // The fault is the one to report.
      }
      throw;
    }
  }

  void sendAhead() {
    while (sendingAhead_ && aheadSent_ < reading_.size()) {
      // Only a block parsed already: the child is not kept waiting for the
      // reply to the one it has.
      Slot &ahead = *reading_[aheadSent_];
      if (!ahead.parsed &&
          ahead.work.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return;
      parsed(ahead);
      if (ahead.n == 0) {
        sendingAhead_ = false;
        return;
      }
      fillArrays(ahead);
      child_.send(ahead.arrays, ahead.n, true);
      ahead.sent = true;
      ++aheadSent_;
      if (ahead.pending)
        sendingAhead_ = false;
    }
  }

  const JobsPlan &plan_;
  const std::optional<Sweep> &sweep_;
  const std::optional<CsvRest> &csv_;
  BlockChannel &child_;
  CsvWriter &out_;
  std::optional<std::string> &failure_;
  std::size_t block_, batch_, arguments_, columns_;
  std::size_t headerSize_;
  CsvFormat inputFormat_, outputFormat_;
  std::optional<Chunker> chunker_;
  std::string fallbackStart_; // what the reader takes over with
  std::optional<CsvReader> fallbackReader_;
  std::optional<CsvSource> fallback_;
  std::deque<std::unique_ptr<Slot>> reading_;    // parsing, or parsed and not yet evaluated
  std::deque<std::unique_ptr<Slot>> formatting_; // evaluated, being formatted
  std::vector<Slot *> unformatted_;              // at the back of `formatting_`, not handed out
  long long rowsRead_ = 0;
  bool inputDone_ = false;
  std::size_t aheadSent_ = 0; // blocks at the front of `reading_` sent already
  bool sendingAhead_ = true;  // false after a block that ends the input
  Pool pool_;                 // last: its workers end before what they work on
};

} // namespace

int runEvalJobs(const JobsPlan &plan, const std::optional<Sweep> &sweep,
                const std::optional<CsvRest> &csv, BlockChannel &child, CsvWriter &out,
                std::optional<std::string> &failure) {
  return JobsRun(plan, sweep, csv, child, out, failure).run();
}

} // namespace plughost
