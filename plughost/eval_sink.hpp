// The sink of eval's pipeline: the blocks the child has evaluated, formatted
// by the workers of the pool in batches and written in order.
#pragma once

#include "csv.hpp"
#include "eval_jobs.hpp"

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace plughost {

class BlockSink {
public:
  // `arguments`: the function's argument count; `batch`: blocks per
  // formatting task.
  // Blocks written go back to `store`.
  BlockSink(CsvWriter &out, std::size_t arguments, std::size_t batch, Pool &pool, SlotStore &store)
      : out_(out), arguments_(arguments), batch_(batch), format_(out.format()), pool_(pool),
        store_(store) {}

  // The header: a title per argument, then the function's identifier.
  void writeHeader(const std::vector<std::string> &header);

  // A block evaluated (its rows to write settled), after those added before.
  void add(std::unique_ptr<Slot> slot);
  // Blocks added and not yet written.
  std::size_t waiting() const { return formatting_.size(); }
  // Writes the oldest block added, once formatted.
  void writeOldest();
  // Writes every block added.
  void writeAll();
  void flush() { out_.flush(); }

private:
  void handOutFormatting();

  CsvWriter &out_;
  std::size_t arguments_, batch_;
  CsvFormat format_;
  Pool &pool_;
  SlotStore &store_;
  std::deque<std::unique_ptr<Slot>> formatting_; // evaluated, being formatted
  std::vector<Slot *> unformatted_;              // at the back of `formatting_`, not handed out
};

} // namespace plughost
