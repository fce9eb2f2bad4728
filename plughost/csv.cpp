#include "csv.hpp"

#include "message_text.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>

namespace plughost {
namespace {

constexpr std::size_t readChunk = std::size_t{1} << 16;
constexpr std::size_t writeChunk = std::size_t{1} << 16;

// A control byte (isControlByte) cannot stand in CSV text outside quotes.
// TAB can (spaces and tabs around numbers are allowed); CR only before an
// LF, checked apart.

constexpr std::uint64_t repeatedByte(unsigned char byte) {
  return std::uint64_t{byte} * 0x0101010101010101U;
}

// 0x80 in each byte of `word` that is zero, 0 in the others (exactly: no
// borrow runs from one byte into the next).
constexpr std::uint64_t zeroBytes(std::uint64_t word) {
  const std::uint64_t low = repeatedByte(0x7f);
  return ~(((word & low) + low) | word | low);
}

// 0x80 in each byte of `word` that a record without quotes cannot hold
// unsplit: a quote or a control byte (below 0x20 but TAB, or DEL).
constexpr std::uint64_t stopBytes(std::uint64_t word) {
  const std::uint64_t control =
      zeroBytes(word & repeatedByte(0xe0)) & ~zeroBytes(word ^ repeatedByte('\t'));
  return control | zeroBytes(word ^ repeatedByte(0x7f)) | zeroBytes(word ^ repeatedByte('"'));
}
static_assert(stopBytes(0x2d302e3109ffe07eU) == 0 && stopBytes(0x7f00000000000000U) != 0 &&
              stopBytes(0x0000000000000022U) != 0 && stopBytes(0x3030303030301f30U) != 0);

std::string recordName(long long record) {
  return record <= 1 ? std::string("header") : "row " + std::to_string(record - 1);
}

} // namespace

ParsedNumber parseCsvNumber(std::string_view text, const CsvFormat &format) {
  if (format.decimal == '.')
    return parseDouble(text);
  if (text.find('.') != std::string_view::npos)
    return {0.0, NumberError::notANumber};
  std::string point(text);
  std::replace(point.begin(), point.end(), format.decimal, '.');
  return parseDouble(point);
}

char *formatCsvNumber(char *begin, char *end, double value, const CsvFormat &format) {
  char *const stop = formatDouble(begin, end, value);
  if (format.decimal != '.')
    std::replace(begin, stop, '.', format.decimal);
  return stop;
}

CsvReader::CsvReader(std::FILE *file, std::string name, CsvFormat format)
    : file_(file), format_(format), name_(std::move(name)), buffer_(readChunk),
      kinds_(byteKinds(format.separator)) {}

CsvReader::CsvReader(std::string_view text, std::string name, CsvFormat format)
    : format_(format), unread_(text), name_(std::move(name)), kinds_(byteKinds(format.separator)) {}

CsvReader::CsvReader(std::string_view text, std::FILE *file, std::string name,
                     long long recordsBefore, CsvFormat format)
    : file_(file), format_(format), unread_(text), name_(std::move(name)),
      kinds_(byteKinds(format.separator)), atStart_(false), recordsRead_(recordsBefore) {}

std::array<CsvReader::ByteKind, 256> CsvReader::byteKinds(char separator) {
  std::array<ByteKind, 256> kinds{};
  for (std::size_t byte = 0; byte < kinds.size(); ++byte) {
    if (isControlByte(static_cast<unsigned char>(byte)) || byte == '"')
      kinds[byte] = ByteKind::stop;
  }
  kinds[static_cast<unsigned char>(separator)] = ByteKind::separator;
  return kinds;
}

bool CsvReader::refill() {
  offset_ += end_;
  position_ = 0;
  if (file_ && unread_.empty()) {
    if (buffer_.empty())
      buffer_.resize(readChunk);
    bytes_ = buffer_.data();
    end_ = std::fread(buffer_.data(), 1, buffer_.size(), file_);
    if (end_ == 0 && std::ferror(file_))
      throw InputError("cannot read " + name_ + ": " + std::strerror(errno));
  } else {
    bytes_ = unread_.data();
    end_ = unread_.size();
    unread_ = {};
  }
  return end_ > 0;
}

std::string_view CsvReader::field(std::size_t index) const {
  const auto [begin, end] = fields_[index];
  return {record_ + begin, end - begin};
}

std::string CsvReader::where() const { return recordName(recordsRead_); }

void CsvReader::fail(const std::string &what) const {
  throw InputError(where() + ", column " + std::to_string(fields_.size() + 1) + ": " + what);
}

void CsvReader::tooLong() const {
  throw InputError(where() + ": a line longer than " + std::to_string(maxRecordBytes) +
                   " bytes (1 MiB), the longest that is read");
}

void CsvReader::skipByteOrderMark() {
  constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
  const int first = peek();
  // UTF-16, which spreadsheet programs write as "Unicode text": with its
  // byte order mark, or ASCII text with a NUL byte beside every character.
  if (first != EOF && end_ - position_ >= 2) {
    const auto second = static_cast<unsigned char>(bytes_[position_ + 1]);
    const bool mark = (first == 0xff && second == 0xfe) || (first == 0xfe && second == 0xff);
    if (mark || (first == 0) != (second == 0))
      throw InputError(name_ + " is UTF-16 text" +
                       (mark ? std::string(" (it starts with the byte order mark ") +
                                   (first == 0xff ? "FF FE)" : "FE FF)")
                             : std::string(" (a NUL byte beside every character)")) +
                       "; save it as UTF-8 or plain-text CSV");
  }
  if (first != static_cast<unsigned char>(byteOrderMark[0]))
    return;
  for (const char expected : byteOrderMark) {
    if (get() != static_cast<unsigned char>(expected))
      throw InputError(name_ + " starts with a broken byte order mark");
  }
}

bool CsvReader::next() {
  text_.clear();
  fields_.clear();
  if (blankLinesAhead_ > 0) {
    --blankLinesAhead_;
    ++recordsRead_;
    fields_.emplace_back(0, 0);
    record_ = text_.data();
    return true;
  }
  if (atStart_) {
    atStart_ = false;
    skipByteOrderMark();
  }
  if (peek() == EOF)
    return false;
  ++recordsRead_;
  recordBegin_ = consumed();
  bool quoted = false;
  if (!wholeLineWithoutQuotes()) {
    for (;;) {
      int c = 0;
      const std::size_t start = text_.size();
      if (peek() == '"') {
        get();
        quoted = true;
        for (;;) {
          c = get();
          if (c == EOF)
            fail("quoted field not closed before the end of the input");
          if (c == '"') {
            c = get();
            if (c != '"')
              break;
          }
          text_.push_back(static_cast<char>(c));
          checkLength();
        }
        if (c == '\r') {
          const int after = get();
          if (after != '\n' && after != EOF)
            fail("carriage return without a line feed");
          c = '\n';
        }
        if (c != format_.separator && c != '\n' && c != EOF)
          fail("text after the closing quote of a field");
      } else {
        c = unquotedField();
      }
      fields_.emplace_back(start, text_.size());
      if (c != format_.separator)
        break;
    }
    record_ = text_.data();
  }
  const bool blank = !quoted && fields_.size() == 1 && fields_[0].second == 0;
  if (blank && !moreThanBlankLines()) {
    --recordsRead_;
    return false;
  }
  return true;
}

bool CsvReader::nextNumbers(double *values, std::size_t count) {
  if (count == 0 || format_.decimal != '.' || atStart_ || blankLinesAhead_ > 0)
    return false;
  const char *const begin = bytes_ + position_;
  const char *const end = bytes_ + end_;
  const char *p = begin;
  // from_chars takes no space, '+' or quote, and stops at the separator,
  // which no number holds: a field it reads to the separator is the field
  // that next() would split off, read as parseDouble would read it.
  for (std::size_t k = 0;; ++k) {
    const auto [stop, error] = std::from_chars(p, end, values[k]);
    if (error != std::errc() || stop == end)
      return false;
    if (k + 1 == count) {
      p = stop;
      break;
    }
    if (*stop != format_.separator)
      return false;
    p = stop + 1;
  }
  if (*p == '\r' && p + 1 != end)
    ++p;
  // As long a line as next() takes without a closer look.
  if (*p != '\n' || static_cast<std::size_t>(p - begin) > maxRecordBytes)
    return false;
  text_.clear();
  fields_.clear();
  ++recordsRead_;
  recordBegin_ = consumed();
  position_ += static_cast<std::size_t>(p - begin) + 1;
  return true;
}

bool CsvReader::moreThanBlankLines() {
  long long blanks = 0;
  for (;;) {
    const int c = peek();
    if (c == EOF)
      return false;
    if (c != '\n' && c != '\r')
      break;
    get();
    if (c == '\r') {
      const int after = peek();
      if (after != '\n' && after != EOF)
        throw InputError(recordName(recordsRead_ + blanks + 1) +
                         ", column 1: carriage return without a line feed");
      if (after == '\n')
        get();
    }
    ++blanks;
  }
  blankLinesAhead_ = blanks;
  return true;
}

bool CsvReader::wholeLineWithoutQuotes() {
  // The common case, a record that lies at hand and has no quoted field nor
  // anything to complain about, is split in one pass where it lies;
  // everything else takes the general path.
  const char *const begin = bytes_ + position_;
  // A line longer than the longest record is the general path's to refuse.
  const std::size_t available = std::min(end_ - position_, maxRecordBytes + 1);
  const auto *lineEnd = static_cast<const char *>(std::memchr(begin, '\n', available));
  if (!lineEnd)
    return false;
  const char *contentEnd = lineEnd;
  if (contentEnd != begin && contentEnd[-1] == '\r')
    --contentEnd;
  std::size_t start = 0;
  const auto size = static_cast<std::size_t>(contentEnd - begin);
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Eight bytes at a time: a mask of the separators and of the bytes that
    // stop the split, the first byte in the lowest bits.
    const std::uint64_t separators = repeatedByte(static_cast<unsigned char>(format_.separator));
    for (; i + 8 <= size; i += 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, begin + i, 8);
      if (stopBytes(word) != 0) {
        fields_.clear();
        return false;
      }
      for (std::uint64_t found = zeroBytes(word ^ separators); found != 0; found &= found - 1) {
        const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(found)) / 8;
        fields_.emplace_back(start, at);
        start = at + 1;
      }
    }
  }
  for (; i < size; ++i) {
    switch (kinds_[static_cast<unsigned char>(begin[i])]) {
    case ByteKind::plain:
      break;
    case ByteKind::separator:
      fields_.emplace_back(start, i);
      start = i + 1;
      break;
    case ByteKind::stop:
      fields_.clear();
      return false;
    }
  }
  fields_.emplace_back(start, size);
  record_ = begin;
  position_ += static_cast<std::size_t>(lineEnd - begin) + 1;
  return true;
}

int CsvReader::unquotedField() {
  for (;;) {
    if (position_ == end_ && !refill())
      return EOF;
    // The common case: the whole field lies in the buffer; take it in one piece.
    const char *const begin = bytes_ + position_;
    const char *const stop = bytes_ + end_;
    const char *p = begin;
    while (p != stop && *p != format_.separator && *p != '"' &&
           !isControlByte(static_cast<unsigned char>(*p)))
      ++p;
    text_.append(begin, p);
    position_ = static_cast<std::size_t>(p - bytes_);
    checkLength();
    if (p == stop)
      continue;
    const auto byte = static_cast<unsigned char>(*p);
    ++position_;
    if (*p == format_.separator)
      return byte;
    switch (byte) {
    case '\n':
      return byte;
    case '"':
      fail("quote inside an unquoted field");
    case '\r': {
      const int after = peek();
      if (after != '\n' && after != EOF)
        fail("carriage return without a line feed");
      if (after == '\n')
        get();
      return '\n';
    }
    default:
      fail("control character " + hexEscape(static_cast<unsigned char>(byte)) + " outside quotes");
    }
  }
}

CsvWriter::CsvWriter(std::FILE *file, std::string name, CsvFormat format)
    : file_(file), name_(std::move(name)), format_(format), buffer_(writeChunk) {
  // The buffer here holds whole records; the stream passes them on as they
  // are, so that an end at any moment never leaves a cut row.
  std::setvbuf(file_, nullptr, _IONBF, 0);
}

CsvWriter::~CsvWriter() {
  if (used_ == 0)
    return;
  try {
    flush();
  } catch (const InputError &) {
    // Reported by the explicit flush of a normal run; here the run is failing already.
  }
}

void CsvWriter::room(std::size_t size) {
  if (buffer_.size() - used_ < size)
    writeOut();
  if (buffer_.size() - used_ < size)
    buffer_.resize(used_ + size);
}

void CsvWriter::put(char c) {
  room(1);
  buffer_[used_++] = c;
}

void CsvWriter::text(std::string_view value) {
  separate();
  // Quoted too when it holds a control byte, which only quotes let a reader
  // take back.
  const bool quoted = value.find_first_of("\"\r\n") != std::string_view::npos ||
                      value.find(format_.separator) != std::string_view::npos ||
                      std::any_of(value.begin(), value.end(), [](char c) {
                        return isControlByte(static_cast<unsigned char>(c));
                      });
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
  room(maxDoubleText);
  char *const start = buffer_.data() + used_;
  used_ += static_cast<std::size_t>(formatCsvNumber(start, start + maxDoubleText, value, format_) -
                                    start);
}

void CsvWriter::endRecord() {
  put('\n');
  atRecordStart_ = true;
  recordsEnd_ = used_;
}

void CsvWriter::records(std::string_view text) {
  // Text of a quarter of the buffer or more goes out as it is, after the
  // records before it: copied, it would cost more than one more write.
  const bool large = text.size() >= buffer_.size() / 4;
  if (buffer_.size() - used_ < text.size() || (large && used_ == recordsEnd_))
    writeOut();
  if (used_ == 0 && large) {
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size())
      throw InputError("cannot write " + name_ + ": " + std::strerror(errno));
    return;
  }
  room(text.size());
  used_ += text.copy(buffer_.data() + used_, text.size());
  recordsEnd_ = used_;
}

void CsvWriter::writeOut() {
  // Whole records only; a record begun stays in the buffer.
  const std::size_t size = std::exchange(recordsEnd_, 0);
  if (size > 0 && std::fwrite(buffer_.data(), 1, size, file_) != size)
    throw InputError("cannot write " + name_ + ": " + std::strerror(errno));
  std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(size),
            buffer_.begin() + static_cast<std::ptrdiff_t>(used_), buffer_.begin());
  used_ -= size;
}

void CsvWriter::flush() {
  writeOut();
  if (std::fflush(file_) != 0)
    throw InputError("cannot write " + name_ + ": " + std::strerror(errno));
}

} // namespace plughost
