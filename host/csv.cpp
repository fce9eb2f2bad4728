/*
 * Reads and writes comma-separated records through C file handles, with one buffer per reader or
 * writer. Each next() replaces the current record; it first tries to split a whole line that lies
 * in the buffer and otherwise reads field by field, which handles quotes and records that cross
 * the buffer's end. The writer collects output and passes it on when room runs out, so a normal
 * run must end with flush(), because the destructor swallows the error of a failed write. Bad
 * input and failed transfers throw InputError.
 */
#include "csv.hpp"

#include "number_text.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

namespace plughost {
namespace {

constexpr std::size_t readChunk = std::size_t{1} << 16;
constexpr std::size_t writeChunk = std::size_t{1} << 16;

} // namespace

CsvReader::CsvReader(std::FILE *file, std::string name)
    : file_(file), name_(std::move(name)), buffer_(readChunk) {}

// Overwrites the whole buffer, so it may be called only when `position_` has reached `end_`.
bool CsvReader::refill() {
  end_ = std::fread(buffer_.data(), 1, buffer_.size(), file_);
  position_ = 0;
  if (end_ == 0 && std::ferror(file_))
    throw InputError("cannot read " + name_ + ": " + std::strerror(errno));
  return end_ > 0;
}

std::string_view CsvReader::field(std::size_t index) const {
  // Fields are kept as offsets because `text_` can move while it grows. The returned view is valid
  // only until the next call of next().
  const auto [begin, end] = fields_[index];
  return std::string_view(text_).substr(begin, end - begin);
}

std::string CsvReader::where() const {
  // The header is record 1, so record 2 is reported as "row 1".
  return recordsRead_ <= 1 ? std::string("header") : "row " + std::to_string(recordsRead_ - 1);
}

void CsvReader::fail(const std::string &what) const {
  // A field is added to `fields_` once it is complete, so an error inside the third field finds
  // two there and says column 3.
  throw InputError(where() + ", column " + std::to_string(fields_.size() + 1) + ": " + what);
}

bool CsvReader::next() {
  text_.clear();
  fields_.clear();
  if (atStart_) {
    atStart_ = false;
    constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
    if (peek() == static_cast<unsigned char>(byteOrderMark[0])) {
      for (const char expected : byteOrderMark) {
        if (get() != static_cast<unsigned char>(expected))
          throw InputError(name_ + " starts with a broken byte order mark");
      }
    }
  }
  if (peek() == EOF)
    return false;
  ++recordsRead_;
  if (wholeLineWithoutQuotes())
    return true;
  for (;;) {
    int c = 0;
    const std::size_t start = text_.size();
    if (peek() == '"') {
      get();
      for (;;) {
        c = get();
        if (c == EOF)
          fail("quoted field not closed before the end of the input");
        if (c == '"') {
          // A quote inside a quoted field needs a look at the next character: a second quote
          // stands for one literal quote, anything else ends the field.
          c = get();
          if (c != '"')
            break;
        }
        text_.push_back(static_cast<char>(c));
      }
      if (c != ',' && c != '\n' && c != '\r' && c != EOF)
        fail("text after the closing quote of a field");
    } else {
      c = unquotedField();
    }
    fields_.emplace_back(start, text_.size());
    if (c == ',')
      continue;
    if (c == '\r' && get() != '\n')
      fail("carriage return without a line feed after a quoted field");
    return true;
  }
}

bool CsvReader::wholeLineWithoutQuotes() {
  // The common case, a record that lies in the buffer and has no quoted
  // field, is split in one pass; everything else takes the general path.
  const char *const begin = buffer_.data() + position_;
  const std::size_t available = end_ - position_;
  const auto *lineEnd = static_cast<const char *>(std::memchr(begin, '\n', available));
  if (!lineEnd || std::memchr(begin, '"', static_cast<std::size_t>(lineEnd - begin)))
    return false;
  position_ += static_cast<std::size_t>(lineEnd - begin) + 1;
  // The carriage return of a CRLF line end is dropped; on an empty line there is no character
  // before `lineEnd` to look at.
  if (lineEnd != begin && lineEnd[-1] == '\r')
    --lineEnd;
  text_.assign(begin, lineEnd);
  std::size_t start = 0;
  for (std::size_t comma = text_.find(','); comma != std::string::npos;
       comma = text_.find(',', start)) {
    fields_.emplace_back(start, comma);
    start = comma + 1;
  }
  fields_.emplace_back(start, text_.size());
  return true;
}

int CsvReader::unquotedField() {
  for (;;) {
    if (position_ == end_ && !refill())
      return EOF;
    // The common case: the whole field lies in the buffer; take it in one piece.
    const char *const begin = buffer_.data() + position_;
    const char *const stop = buffer_.data() + end_;
    const char *p = begin;
    while (p != stop && *p != ',' && *p != '\n' && *p != '\r' && *p != '"')
      ++p;
    text_.append(begin, p);
    position_ = static_cast<std::size_t>(p - buffer_.data());
    if (p == stop)
      continue;
    ++position_;
    if (*p == '"')
      fail("quote inside an unquoted field");
    // peek() may refill the buffer, after which `p` points at other data, but in that case *p is
    // no longer needed unless a line feed follows.
    if (*p == '\r' && peek() != '\n') {
      text_.push_back('\r'); // a lone carriage return is field text, not a line end
      continue;
    }
    return static_cast<unsigned char>(*p);
  }
}

CsvWriter::CsvWriter(std::FILE *file, std::string name)
    : file_(file), name_(std::move(name)), buffer_(writeChunk) {}

CsvWriter::~CsvWriter() {
  if (used_ == 0)
    return;
  try {
    flush();
  } catch (const InputError &) {
    // Reported by the explicit flush of a normal run; here the run is failing already.
  }
}

// Writing out empties the buffer, so growing it is needed only for a single piece larger than the
// whole buffer.
void CsvWriter::room(std::size_t size) {
  if (buffer_.size() - used_ < size)
    writeOut();
  if (buffer_.size() < size)
    buffer_.resize(size);
}

void CsvWriter::put(char c) {
  room(1);
  buffer_[used_++] = c;
}

void CsvWriter::text(std::string_view value) {
  separate();
  const bool quoted = value.find_first_of(",\"\r\n") != std::string_view::npos;
  if (!quoted) {
    room(value.size());
    used_ += value.copy(buffer_.data() + used_, value.size());
    return;
  }
  put('"');
  for (const char c : value) {
    if (c == '"')
      put('"');
    put(c);
  }
  put('"');
}

void CsvWriter::number(double value) {
  separate();
  // The longest possible text is reserved up front, because formatDouble writes straight into the
  // buffer.
  room(maxDoubleText);
  char *const start = buffer_.data() + used_;
  used_ += static_cast<std::size_t>(formatDouble(start, start + maxDoubleText, value) - start);
}

void CsvWriter::endRecord() {
  put('\n');
  atRecordStart_ = true;
}

void CsvWriter::writeOut() {
  // `used_` is cleared before the write, so after a failure the destructor does not try the same
  // bytes again.
  const std::size_t size = std::exchange(used_, 0);
  if (size > 0 && std::fwrite(buffer_.data(), 1, size, file_) != size)
    throw InputError("cannot write " + name_ + ": " + std::strerror(errno));
}

void CsvWriter::flush() {
  writeOut();
  if (std::fflush(file_) != 0)
    throw InputError("cannot write " + name_ + ": " + std::strerror(errno));
}

} // namespace plughost
