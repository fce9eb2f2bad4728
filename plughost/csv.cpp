#include "csv.hpp"

#include "message_text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace plughost {
namespace {

constexpr std::size_t readChunk = std::size_t{1} << 16;
constexpr std::size_t writeChunk = std::size_t{1} << 16;

// A control byte (isControlByte) cannot stand in CSV text outside quotes.
// TAB can (spaces and tabs around numbers are allowed); CR only before an
// LF, checked apart.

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
    : file_(file), format_(format), name_(std::move(name)), buffer_(readChunk) {}

CsvReader::CsvReader(std::string_view text, std::string name, CsvFormat format)
    : format_(format), unread_(text), name_(std::move(name)), buffer_(readChunk) {}

CsvReader::CsvReader(std::string_view text, std::FILE *file, std::string name,
                     long long recordsBefore, CsvFormat format)
    : file_(file), format_(format), unread_(text), name_(std::move(name)), buffer_(readChunk),
      atStart_(false), recordsRead_(recordsBefore) {}

bool CsvReader::refill() {
  offset_ += end_;
  position_ = 0;
  if (file_ && unread_.empty()) {
    end_ = std::fread(buffer_.data(), 1, buffer_.size(), file_);
    if (end_ == 0 && std::ferror(file_))
      throw InputError("cannot read " + name_ + ": " + std::strerror(errno));
  } else {
    end_ = unread_.copy(buffer_.data(), buffer_.size());
    unread_.remove_prefix(end_);
  }
  return end_ > 0;
}

std::string_view CsvReader::field(std::size_t index) const {
  const auto [begin, end] = fields_[index];
  return std::string_view(text_).substr(begin, end - begin);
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
    const auto second = static_cast<unsigned char>(buffer_[position_ + 1]);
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
  }
  const bool blank = !quoted && fields_.size() == 1 && text_.empty();
  if (blank && !moreThanBlankLines()) {
    --recordsRead_;
    return false;
  }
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
  // The common case, a record that lies in the buffer and has no quoted
  // field nor anything to complain about, is split in one pass; everything
  // else takes the general path.
  const char *const begin = buffer_.data() + position_;
  const std::size_t available = end_ - position_;
  const auto *lineEnd = static_cast<const char *>(std::memchr(begin, '\n', available));
  if (!lineEnd || std::memchr(begin, '"', static_cast<std::size_t>(lineEnd - begin)))
    return false;
  const char *contentEnd = lineEnd;
  if (contentEnd != begin && contentEnd[-1] == '\r')
    --contentEnd;
  std::size_t start = 0;
  const auto size = static_cast<std::size_t>(contentEnd - begin);
  const char separator = format_.separator;
  for (std::size_t i = 0; i < size; ++i) {
    const auto byte = static_cast<unsigned char>(begin[i]);
    if (begin[i] == separator) {
      fields_.emplace_back(start, i);
      start = i + 1;
    } else if (isControlByte(byte)) {
      fields_.clear();
      return false;
    }
  }
  fields_.emplace_back(start, size);
  text_.assign(begin, contentEnd);
  position_ += static_cast<std::size_t>(lineEnd - begin) + 1;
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
    while (p != stop && *p != format_.separator && *p != '"' &&
           !isControlByte(static_cast<unsigned char>(*p)))
      ++p;
    text_.append(begin, p);
    position_ = static_cast<std::size_t>(p - buffer_.data());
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
  if (buffer_.size() - used_ < text.size())
    writeOut();
  if (used_ == 0 && text.size() >= buffer_.size()) {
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
