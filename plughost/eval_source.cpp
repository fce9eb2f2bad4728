#include "eval_source.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace plughost {

std::shared_ptr<InputBuffer> InputBuffer::holding(std::string_view start, std::size_t room) {
  auto buffer = std::make_shared<InputBuffer>();
  // Not filled with zeros first: the bytes after `start` are read into.
  buffer->bytes = std::make_unique_for_overwrite<char[]>(start.size() + room);
  std::memcpy(buffer->bytes.get(), start.data(), start.size());
  buffer->size = start.size();
  return buffer;
}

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
      : file_(file), block_(block), separator_(separator), data_(InputBuffer::holding(start, 0)),
        longestPiece_(std::max(std::size_t{4} << 20, block * 1024)) {}

  // The next piece and how many records end in it (`block`, or fewer in the
  // last piece, whose last record may lack its line feed).  The piece lies
  // in `owner`, which the chunker no longer changes.
  Cut next(std::shared_ptr<const InputBuffer> &owner, std::string_view &piece,
           std::size_t &records) {
    records = 0;
    std::size_t pos = begin_, recordStart = begin_;
    // The next line feed and quote at or after pos, where known (npos: not
    // looked for; the size: none in the data).
    std::size_t lineFeed = std::string::npos, quote = std::string::npos;
    bool quoted = false;
    for (;;) {
      const std::string_view data = data_->view();
      if (pos == data.size()) {
        const std::size_t kept = begin_;
        if (!more())
          break;
        pos -= kept - begin_;
        recordStart -= kept - begin_;
        lineFeed = quote = std::string::npos;
        continue;
      }
      if (!quoted && pos == recordStart && mayBeEmpty(pos))
        return Cut::undecided;
      if (pos - recordStart > CsvReader::maxRecordBytes + 2 || pos - begin_ > longestPiece_)
        return Cut::undecided;
      const char *const base = data.data();
      const std::size_t size = data.size();
      if (quoted) {
        const auto *closing = static_cast<const char *>(std::memchr(base + pos, '"', size - pos));
        pos = closing ? static_cast<std::size_t>(closing - base) + 1 : size;
        quoted = closing == nullptr;
        continue;
      }
      if (quote == std::string::npos || quote < pos)
        quote = find(base, size, pos, '"');
      if (pos == recordStart) {
        // The common case in one run: whole lines before the next quote,
        // each begun by a value, so that none may be empty.
        const std::size_t from = pos;
        while (pos < quote && startsValue(base[pos]) && pos - begin_ <= longestPiece_) {
          const std::size_t end = lineFeedBefore(base, pos, quote);
          if (end == quote)
            break;
          pos = end + 1;
          recordStart = pos;
          if (++records == block_)
            return handOut(owner, piece, pos);
        }
        if (pos != from)
          continue;
      }
      if (lineFeed == std::string::npos || lineFeed < pos)
        lineFeed = find(base, size, pos, '\n');
      if (quote < lineFeed) {
        pos = quote + 1;
        quoted = true;
        continue;
      }
      if (lineFeed == size) {
        pos = size;
        continue;
      }
      pos = lineFeed + 1;
      recordStart = pos;
      if (++records == block_)
        return handOut(owner, piece, pos);
    }
    if (failed_)
      return Cut::undecided;
    if (begin_ == data_->size)
      return Cut::end;
    return handOut(owner, piece, data_->size);
  }

  // The input from the start of the piece not handed out.
  std::string_view rest() const { return data_->view().substr(begin_); }

private:
  // A record's first byte that shows it holds a value: no separator, quote
  // or line end.
  bool startsValue(char byte) const {
    return byte != separator_ && byte != '"' && byte != '\r' && byte != '\n';
  }

  // The first line feed in [pos, limit) of `base`, or `limit`.  Lines are
  // short, so it looks 32 bytes at a time in line where it can, with no
  // call per line.
  static std::size_t lineFeedBefore(const char *base, std::size_t pos, std::size_t limit) {
#ifdef __SSE2__
    const __m128i lineFeeds = _mm_set1_epi8('\n');
    for (; pos + 32 <= limit; pos += 32) {
      const auto *at = reinterpret_cast<const __m128i *>(base + pos);
      const auto low =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(at), lineFeeds)));
      const auto high = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(at + 1), lineFeeds)));
      if ((low | high) != 0)
        return pos + static_cast<std::size_t>(std::countr_zero(low | high << 16));
    }
#endif
    return find(base, limit, pos, '\n');
  }

  // Where `byte` is first found in [pos, size) of `base`, or the size.
  static std::size_t find(const char *base, std::size_t size, std::size_t pos, char byte) {
    const auto *found = static_cast<const char *>(std::memchr(base + pos, byte, size - pos));
    return found ? static_cast<std::size_t>(found - base) : size;
  }

  Cut handOut(std::shared_ptr<const InputBuffer> &owner, std::string_view &piece, std::size_t end) {
    owner = data_;
    piece = data_->view().substr(begin_, end - begin_);
    begin_ = end;
    return Cut::piece;
  }

  // Whether the record at `start` may have no field with a value: a blank
  // line, or one of only separators and quotes (",,", as spreadsheets write).
  // Those are left out of the rows and are an error only when a row
  // follows, which the reader decides.  Any other byte before the line
  // feed is a value.
  bool mayBeEmpty(std::size_t start) const {
    const std::string_view data = data_->view();
    std::size_t p = start;
    while (p < data.size() && (data[p] == separator_ || data[p] == '"' || data[p] == '\r'))
      ++p;
    return p == data.size() || data[p] == '\n';
  }

  // Reads more into a new buffer that begins with the bytes not handed out
  // (begin_ moves to 0): the pieces handed out keep the old one, so that
  // no piece is copied.
  bool more() {
    if (!file_ || std::feof(file_) || failed_)
      return false;
    constexpr std::size_t readSize = std::size_t{1} << 20;
    const std::string_view kept = rest();
    std::shared_ptr<InputBuffer> fresh = InputBuffer::holding(kept, readSize);
    const std::size_t got = std::fread(fresh->bytes.get() + kept.size(), 1, readSize, file_);
    fresh->size += got;
    data_ = std::move(fresh);
    begin_ = 0;
    if (got == 0 && std::ferror(file_))
      failed_ = true;
    return got > 0;
  }

  std::FILE *file_;
  std::size_t block_;
  char separator_;
  std::shared_ptr<InputBuffer> data_;
  std::size_t begin_ = 0; // where the piece not handed out begins in data_
  std::size_t longestPiece_;
  bool failed_ = false;
};

BlockSource::BlockSource(const JobsPlan &plan, std::size_t batch, const std::optional<Sweep> &sweep,
                         const std::optional<CsvRest> &csv, Pool &pool, SlotStore &store)
    : plan_(plan), sweep_(sweep), csv_(csv), pool_(pool), store_(store), block_(plan.block),
      batch_(batch), columns_(plan.free.size()), headerSize_(csv ? csv->reader.size() : 0),
      inputFormat_(csv ? csv->reader.format() : CsvFormat{}) {
  if (csv) {
    if (csv->reader.hasBlankLinesAhead())
      fallback_.emplace(csv->reader, csv->map);
    else
      chunker_ = std::make_unique<Chunker>(csv->reader.buffered(), csv->file, block_ * batch_,
                                           inputFormat_.separator);
  }
}

BlockSource::~BlockSource() = default;

// `count` new blocks at the back of `slots`, from row `rowsRead_` on.
void BlockSource::newSlots(std::size_t count, std::deque<std::unique_ptr<Slot>> &slots,
                           std::vector<Slot *> &made) const {
  for (std::size_t k = 0; k < count; ++k) {
    std::unique_ptr<Slot> slot = store_.take();
    slot->firstRow = rowsRead_ + static_cast<long long>(k * block_);
    made.push_back(slot.get());
    slots.push_back(std::move(slot));
  }
}

bool BlockSource::readBatch(std::deque<std::unique_ptr<Slot>> &slots) {
  if (sweep_)
    return readSweepBatch(slots);
  if (chunker_) {
    std::shared_ptr<const InputBuffer> owner;
    std::string_view piece;
    std::size_t records = 0;
    switch (chunker_->next(owner, piece, records)) {
    case Chunker::Cut::end:
      inputDone_ = true;
      return false;
    case Chunker::Cut::piece:
      parsePiece(owner, piece, records, slots);
      return true;
    case Chunker::Cut::undecided:
      fallbackStart_ = std::string(chunker_->rest());
      chunker_.reset();
      fallbackReader_.emplace(fallbackStart_, csv_->file, csv_->name, rowsRead_ + 1, inputFormat_);
      fallback_.emplace(*fallbackReader_, csv_->map, headerSize_);
      break;
    }
  }
  return readByReader(slots);
}

// One block read by the reader itself, on this thread.
bool BlockSource::readByReader(std::deque<std::unique_ptr<Slot>> &slots) {
  std::vector<Slot *> made;
  newSlots(1, slots, made);
  Slot &slot = *made.front();
  sizeArrays(slot.input, columns_, block_);
  slot.n = fallback_->fill(slot.input, block_, slot.pending);
  rowsRead_ += static_cast<long long>(slot.n);
  inputDone_ = slot.n < block_ || slot.pending;
  std::promise<void> done;
  done.set_value();
  slot.work = done.get_future().share();
  return slot.n > 0 || slot.pending;
}

bool BlockSource::readSweepBatch(std::deque<std::unique_ptr<Slot>> &slots) {
  if (rowsRead_ >= sweep_->count) {
    inputDone_ = true;
    return false;
  }
  const long long rows =
      std::min(static_cast<long long>(block_ * batch_), sweep_->count - rowsRead_);
  std::vector<Slot *> made;
  newSlots((static_cast<std::size_t>(rows) + block_ - 1) / block_, slots, made);
  for (std::size_t k = 0; k < made.size(); ++k)
    made[k]->n = std::min(block_, static_cast<std::size_t>(rows) - k * block_);
  rowsRead_ += rows;
  inputDone_ = rowsRead_ >= sweep_->count;
  const std::shared_future<void> work = pool_.submit([made, &sweep = sweep_, block = block_] {
    for (Slot *slot : made) {
      sizeArrays(slot->input, 1, block);
      for (std::size_t i = 0; i < slot->n; ++i)
        slot->input[0][i] = sweep->at(slot->firstRow + static_cast<long long>(i));
    }
  });
  for (Slot *slot : made)
    slot->work = work;
  return true;
}

// A piece of `records` whole records, parsed by a worker into its blocks.
void BlockSource::parsePiece(const std::shared_ptr<const InputBuffer> &owner,
                             std::string_view piece, std::size_t records,
                             std::deque<std::unique_ptr<Slot>> &slots) {
  // The last piece may end in a record without a line feed.
  inputDone_ = records < block_ * batch_;
  std::vector<Slot *> made;
  newSlots(inputDone_ ? records / block_ + 1 : batch_, slots, made);
  rowsRead_ += static_cast<long long>(records);
  const std::shared_future<void> work =
      pool_.submit([made, owner, piece, &csv = csv_, headerSize = headerSize_, block = block_,
                    columns = columns_, format = inputFormat_] {
        CsvReader reader(piece, nullptr, csv->name, made.front()->firstRow + 1, format);
        CsvSource source(reader, csv->map, headerSize);
        bool full = true;
        for (Slot *slot : made) {
          sizeArrays(slot->input, columns, block);
          if (full)
            slot->n = source.fill(slot->input, block, slot->pending);
          full = full && !slot->pending && slot->n == block;
        }
        if (full && reader.next())
          throw std::logic_error("eval: a block was cut inside a record");
      });
  for (Slot *slot : made)
    slot->work = work;
}

void BlockSource::fillArrays(Slot &slot, std::optional<double> fedBack) const {
  slot.arrays.resize(plan_.fixed.size());
  for (std::size_t k = 0; k < plan_.fixed.size(); ++k) {
    if (plan_.fixed[k])
      slot.arrays[k].assign(block_, *plan_.fixed[k]);
  }
  if (plan_.feedback && fedBack)
    slot.arrays[*plan_.feedback].assign(block_, *fedBack);
  for (std::size_t c = 0; c < columns_; ++c)
    slot.arrays[plan_.free[c]].swap(slot.input[c]); // the memory goes back for the next block
}

} // namespace plughost
