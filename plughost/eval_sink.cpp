#include "eval_sink.hpp"

#include "number_text.hpp"

#include <utility>

namespace plughost {
namespace {

// The block's rows as CSV text: each argument, then the result.
void format(Slot &slot, std::size_t arguments, const CsvFormat &csvFormat) {
  // Room for the longest numbers; the text of a block before is only
  // written over.
  const std::size_t room = slot.rows * (arguments + 1) * (maxDoubleText + 1);
  char *const begin = slot.text.room(room);
  char *p = begin;
  char *const end = p + room;
  // A decimal point needs no second look at the text (the common case,
  // written without the call).
  const auto number = [&csvFormat, end](char *at, double value) {
    return csvFormat.decimal == '.' ? formatDouble(at, end, value)
                                    : formatCsvNumber(at, end, value, csvFormat);
  };
  for (std::size_t i = 0; i < slot.rows; ++i) {
    for (const std::vector<double> &array : slot.arrays) {
      p = number(p, array[i]);
      *p++ = csvFormat.separator;
    }
    p = number(p, slot.outputs[i]);
    *p++ = '\n';
  }
  slot.text.keep(static_cast<std::size_t>(p - begin));
}

} // namespace

void BlockSink::writeHeader(const std::vector<std::string> &header) {
  for (const std::string &name : header)
    out_.text(name);
  out_.endRecord();
}

void BlockSink::add(std::unique_ptr<Slot> slot) {
  unformatted_.push_back(slot.get());
  formatting_.push_back(std::move(slot));
  if (unformatted_.size() == batch_)
    handOutFormatting();
}

void BlockSink::handOutFormatting() {
  if (unformatted_.empty())
    return;
  const std::shared_future<void> work =
      pool_.submit([slots = unformatted_, arguments = arguments_, csvFormat = format_] {
        for (Slot *slot : slots)
          format(*slot, arguments, csvFormat);
      });
  for (Slot *slot : unformatted_)
    slot->work = work;
  unformatted_.clear();
}

void BlockSink::writeOldest() {
  if (!unformatted_.empty() && unformatted_.front() == formatting_.front().get())
    handOutFormatting();
  Slot &slot = *formatting_.front();
  slot.work.get();
  out_.records(slot.text.view());
  store_.give(std::move(formatting_.front()));
  formatting_.pop_front();
}

void BlockSink::writeAll() {
  handOutFormatting();
  while (!formatting_.empty())
    writeOldest();
}

} // namespace plughost
