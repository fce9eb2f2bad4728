// The source of eval's pipeline: the CSV input after its header, or a
// sweep, into blocks of doubles.  Record cutting, quoting and every input
// message are here (with the reader of csv.cpp and the row rules of
// eval_input.cpp); the workers of the pool parse the blocks in batches.
#pragma once

#include "eval_jobs.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace plughost {

class Chunker;

// Bytes read from the input, kept alive by the pieces that lie in them.
struct InputBuffer {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;

  // A buffer that starts with `start` and has room for `room` bytes more.
  static std::shared_ptr<InputBuffer> holding(std::string_view start, std::size_t room);
  std::string_view view() const { return {bytes.get(), size}; }
};

class BlockSource {
public:
  // `batch`: blocks per batch.  `sweep` or `csv` gives the rows.  New
  // blocks come from `store`.
  BlockSource(const JobsPlan &plan, std::size_t batch, const std::optional<Sweep> &sweep,
              const std::optional<CsvRest> &csv, Pool &pool, SlotStore &store);
  BlockSource(const BlockSource &) = delete;
  BlockSource &operator=(const BlockSource &) = delete;
  ~BlockSource();

  // Appends the next batch of blocks to `slots`, their parsing handed to
  // the pool (or done); false when the input has no more.
  bool readBatch(std::deque<std::unique_ptr<Slot>> &slots);
  // Whether the input has no more blocks.
  bool done() const { return inputDone_; }

  // The block's arrays, one per argument: the values read, the fixed ones,
  // and `fedBack` for the argument fed by the result before, once there is
  // one (before that, its first value is a fixed one).
  void fillArrays(Slot &slot, std::optional<double> fedBack) const;

private:
  void newSlots(std::size_t count, std::deque<std::unique_ptr<Slot>> &slots,
                std::vector<Slot *> &made) const;
  bool readSweepBatch(std::deque<std::unique_ptr<Slot>> &slots);
  // `piece` lies in `owner`.
  void parsePiece(const std::shared_ptr<const InputBuffer> &owner, std::string_view piece,
                  std::size_t records, std::deque<std::unique_ptr<Slot>> &slots);
  bool readByReader(std::deque<std::unique_ptr<Slot>> &slots);

  const JobsPlan &plan_;
  const std::optional<Sweep> &sweep_;
  const std::optional<CsvRest> &csv_;
  Pool &pool_;
  SlotStore &store_;
  std::size_t block_, batch_, columns_, headerSize_;
  CsvFormat inputFormat_;
  std::unique_ptr<Chunker> chunker_;
  std::string fallbackStart_; // what the reader takes over with
  std::optional<CsvReader> fallbackReader_;
  std::optional<CsvSource> fallback_;
  long long rowsRead_ = 0;
  bool inputDone_ = false;
};

} // namespace plughost
