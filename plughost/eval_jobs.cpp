#include "eval_jobs.hpp"

#include "eval_channel.hpp"
#include "eval_sink.hpp"
#include "eval_source.hpp"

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
  return cores < 2 ? 1U : std::clamp(cores - 1, minDefaultJobs, maxDefaultJobs);
}

Pool::Pool(std::size_t threads) {
  if (threads == 1)
    return;
  for (std::size_t i = 0; i < threads; ++i)
    threads_.emplace_back([this] { work(); });
}

Pool::~Pool() { stop(); }

void Pool::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    tasks_.clear();
  }
  ready_.notify_all();
  for (std::thread &thread : threads_)
    thread.join();
  threads_.clear();
}

std::shared_future<void> Pool::submit(std::function<void()> task) {
  std::packaged_task<void()> packaged(std::move(task));
  std::shared_future<void> done = packaged.get_future().share();
  if (threads_.empty()) {
    packaged();
    return done;
  }
  {
    const std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(packaged));
  }
  ready_.notify_one();
  return done;
}

void Pool::work() {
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

std::unique_ptr<Slot> SlotStore::take() {
  if (spare_.empty())
    return std::make_unique<Slot>();
  std::unique_ptr<Slot> slot = std::move(spare_.back());
  spare_.pop_back();
  slot->firstRow = 0;
  slot->n = slot->rows = 0;
  slot->pending.reset();
  slot->work = {};
  slot->parsed = slot->sent = false;
  return slot;
}

void sizeArrays(std::vector<std::vector<double>> &arrays, std::size_t count, std::size_t size) {
  arrays.resize(count);
  for (std::vector<double> &array : arrays)
    array.resize(size);
}

namespace {

// One run of eval: the source's blocks are sent to the child, settled and
// handed to the sink in order by this thread; the pool parses and formats.
class JobsRun {
public:
  JobsRun(const JobsPlan &plan, const std::optional<Sweep> &sweep,
          const std::optional<CsvRest> &csv, EvalChild &child, CsvWriter &out,
          std::optional<std::string> &failure)
      : plan_(plan), child_(child), failure_(failure),
        batch_(std::max<std::size_t>(1, batchRows / plan.block)),
        // A result fed back makes each row wait for the one before.
        sendingAhead_(!plan.feedback), pool_(plan.jobs),
        source_(plan, batch_, sweep, csv, pool_, store_),
        sink_(out, plan.fixed.size(), batch_, pool_, store_) {}
  JobsRun(const JobsRun &) = delete;
  JobsRun &operator=(const JobsRun &) = delete;
  // The workers end before what they work on: the blocks, the source's input.
  ~JobsRun() { pool_.stop(); }

  int run() {
    sink_.writeHeader(plan_.header);
    topUp();
    while (!reading_.empty()) {
      std::unique_ptr<Slot> slot = std::move(reading_.front());
      reading_.pop_front();
      slot->waitParsed();
      const std::optional<std::string> pending = std::move(slot->pending);
      if (slot->n > 0) {
        settle(*slot, pending.has_value());
        sink_.add(std::move(slot));
        if (failure_) {
          sink_.writeAll();
          sink_.flush();
          return 1;
        }
      }
      if (pending) {
        sink_.writeAll();
        throw InputError(*pending);
      }
      while (sink_.waiting() > plan_.jobs * batch_)
        sink_.writeOldest();
      topUp();
    }
    sink_.writeAll();
    sink_.flush();
    return 0;
  }

private:
  // Enough batches in flight to keep every worker busy, and no more.
  void topUp() {
    const std::size_t inFlight = 2 * plan_.jobs * batch_;
    while (!source_.done() && reading_.size() + sink_.waiting() < inFlight) {
      if (!source_.readBatch(reading_))
        break;
    }
  }

  // Sends `slot` unless it went ahead, then every block parsed already
  // ahead of it, so that the child need not wait for the parent between
  // blocks; then takes its reply.  `endsInput`: an input error follows it.
  void settle(Slot &slot, bool endsInput) {
    try {
      if (slot.sent) {
        --aheadSent_;
      } else {
        source_.fillArrays(slot, fedBack_);
        child_.send(slot.arrays, slot.n);
      }
      sendingAhead_ = sendingAhead_ && !endsInput;
      sendAhead();
      slot.rows = child_.settle(slot.arrays, slot.n, slot.outputs, failure_, aheadSent_);
      if (plan_.feedback && slot.rows == slot.n)
        fedBack_ = slot.outputs[slot.n - 1];
    } catch (...) {
      // The rows before a broken block stay written, as they would be by
      // one thread.
      try {
        sink_.writeAll();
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
      if (!ahead.parsedAlready())
        return;
      ahead.waitParsed();
      if (ahead.n == 0) {
        sendingAhead_ = false;
        return;
      }
      source_.fillArrays(ahead, fedBack_);
      child_.send(ahead.arrays, ahead.n, true);
      ahead.sent = true;
      ++aheadSent_;
      if (ahead.pending)
        sendingAhead_ = false;
    }
  }

  const JobsPlan &plan_;
  EvalChild &child_;
  std::optional<std::string> &failure_;
  std::size_t batch_;
  SlotStore store_;
  std::deque<std::unique_ptr<Slot>> reading_; // parsing, or parsed and not yet evaluated
  std::size_t aheadSent_ = 0;                 // blocks at the front of `reading_` sent already
  bool sendingAhead_;                         // false after a block that ends the input
  std::optional<double> fedBack_;
  Pool pool_;
  BlockSource source_;
  BlockSink sink_;
};

} // namespace

int runEvalJobs(const JobsPlan &plan, const std::optional<Sweep> &sweep,
                const std::optional<CsvRest> &csv, EvalChild &child, CsvWriter &out,
                std::optional<std::string> &failure) {
  return JobsRun(plan, sweep, csv, child, out, failure).run();
}

} // namespace plughost
