// Streaming CSV (RFC 4180) for the command-line host: a reader that holds
// one record at a time and a writer with a fixed-size buffer, so memory
// stays flat whatever the length of the input.
#pragma once

#include "errors.hpp"
#include "number_text.hpp"

#include <array>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plughost {

// The characters between fields and inside numbers: ',' and '.' (the C and
// English convention), or another separator with a decimal comma, as
// spreadsheet programs in many European locales write (';' and ',').
struct CsvFormat {
  char separator = ',';
  char decimal = '.';
};

// A number field in `format`: its decimal separator must be format.decimal
// (a '.' where a ',' is expected is refused, since there it may as well
// group thousands).
ParsedNumber parseCsvNumber(std::string_view text, const CsvFormat &format);
// Writes `value` (shortest round trip, see number_text.hpp) with
// format.decimal at [begin, end), which holds maxDoubleText bytes or more;
// returns the end of the text.
char *formatCsvNumber(char *begin, char *end, double value, const CsvFormat &format);

class CsvReader {
public:
  // The longest record read, in bytes of input (quoted line breaks
  // included): a longer one is an input error, so that memory stays bounded
  // whatever the input, an endless line too.
  static constexpr std::size_t maxRecordBytes = std::size_t{1} << 20;

  // Reads from `file` (not owned); `name` is used in messages.
  CsvReader(std::FILE *file, std::string name, CsvFormat format = {});
  // Reads `text`, which must outlive the reader.
  CsvReader(std::string_view text, std::string name, CsvFormat format = {});
  // Goes on with an input another reader began: `text` (which must outlive
  // the reader) first, then `file` (may be null); `recordsBefore` records,
  // the header included, precede it, and no byte order mark is looked for.
  CsvReader(std::string_view text, std::FILE *file, std::string name, long long recordsBefore,
            CsvFormat format = {});

  const CsvFormat &format() const { return format_; }

  // Reads the next record; false at the end of the input.  Records end in
  // LF or CRLF (a CR as the input's last byte ends one too); fields are
  // split by the format's separator; a quoted field may hold separators,
  // quotes ("") and line breaks.  Outside quotes a control
  // byte other than TAB, or a CR not before an LF, is an input error.  Blank
  // lines at the end of the input are no records.  A UTF-8 byte order mark
  // before the first record is skipped; UTF-16 input is an input error.
  bool next();
  // The common data row, read in one pass: when the next record lies at
  // hand and is `count` numbers in the C locale's notation (decimal point
  // '.') with nothing around them, each but the last ended by the
  // separator and the last by the line end, parses them into `values`,
  // takes the record and returns true.  next() would give the same record
  // and the same numbers (parseDouble), only slower.  Anything else (a
  // space, a quote, an empty field, a number out of range, the record cut
  // by the end of what is at hand) takes nothing and returns false, and
  // next() reads the record.  The record's fields are not kept: size() is 0.
  bool nextNumbers(double *values, std::size_t count);

  std::size_t size() const { return fields_.size(); }
  // Every field of the record is empty (a blank line, or ",," as
  // spreadsheet programs write below the data).
  bool allFieldsEmpty() const {
    for (const auto &[begin, end] : fields_) {
      if (begin != end)
        return false;
    }
    return true;
  }
  std::string_view field(std::size_t index) const;
  // Records read so far, the header included: the current data row is
  // recordsRead() - 1.
  long long recordsRead() const { return recordsRead_; }
  // "header" or "row R", for messages about the current record.
  std::string where() const;
  // The bytes read from the file but not yet taken as records (none when
  // blank lines were read ahead, see hasBlankLinesAhead).
  std::string_view buffered() const { return {bytes_ + position_, end_ - position_}; }
  bool hasBlankLinesAhead() const { return blankLinesAhead_ > 0; }

private:
  int get() {
    if (position_ == end_ && !refill())
      return EOF;
    return static_cast<unsigned char>(bytes_[position_++]);
  }
  int peek() {
    if (position_ == end_ && !refill())
      return EOF;
    return static_cast<unsigned char>(bytes_[position_]);
  }
  std::size_t consumed() const { return offset_ + position_; }
  void checkLength() const {
    if (consumed() - recordBegin_ > maxRecordBytes)
      tooLong();
  }
  bool refill();
  void skipByteOrderMark();
  bool wholeLineWithoutQuotes();
  // Appends the rest of an unquoted field to text_; returns what ended it:
  // the separator, '\n' (an LF, or a CRLF or a final CR, all consumed) or EOF.
  int unquotedField();
  // After a blank line: consumes the blank lines behind it; false when they
  // run to the end of the input.
  bool moreThanBlankLines();
  [[noreturn]] void fail(const std::string &what) const;
  [[noreturn]] void tooLong() const;

  std::FILE *file_ = nullptr;
  CsvFormat format_;
  std::string_view unread_; // the rest of an in-memory input
  std::string name_;
  std::vector<char> buffer_; // what is read from file_
  // The bytes at hand: buffer_'s, or an in-memory input's own, which is
  // read where it lies rather than copied.
  const char *bytes_ = nullptr;
  // Per byte: a separator, a byte that ends the one-pass split of a line
  // (a quote or a control byte), or neither.
  enum class ByteKind : unsigned char { plain, separator, stop };
  std::array<ByteKind, 256> kinds_{};
  static std::array<ByteKind, 256> byteKinds(char separator);
  std::size_t position_ = 0;
  std::size_t end_ = 0;
  std::size_t offset_ = 0; // input bytes before the buffer's first
  std::size_t recordBegin_ = 0;
  bool atStart_ = true;
  long long recordsRead_ = 0;
  long long blankLinesAhead_ = 0; // blank lines read ahead, not yet returned as records
  std::string text_;              // the current record's field contents, unquoted
  // Where the current record's fields lie: text_, or the input itself for
  // a record without quotes.
  const char *record_ = nullptr;
  std::vector<std::pair<std::size_t, std::size_t>> fields_; // [begin, end) of each at record_
};

class CsvWriter {
public:
  // Writes to `file` (not owned); `name` is used in messages.
  CsvWriter(std::FILE *file, std::string name, CsvFormat format = {});
  CsvWriter(const CsvWriter &) = delete;
  CsvWriter &operator=(const CsvWriter &) = delete;
  ~CsvWriter();

  // A text field, quoted when it holds the separator, a quote or a line break.
  void text(std::string_view value);
  // A number, shortest round trip (see number_text.hpp), with the format's
  // decimal separator.
  void number(double value);
  void endRecord();
  // Whole records, already formatted (each ends in a line feed).
  void records(std::string_view text);
  // Writes out the buffer; throws InputError when the file refuses it.
  void flush();
  const CsvFormat &format() const { return format_; }

private:
  void separate() {
    if (!atRecordStart_)
      put(format_.separator);
    atRecordStart_ = false;
  }
  void room(std::size_t size); // makes room for `size` more bytes
  void put(char c);
  void writeOut();

  std::FILE *file_;
  std::string name_;
  CsvFormat format_;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
  std::size_t recordsEnd_ = 0; // the end of the last whole record in the buffer
  bool atRecordStart_ = true;
};

} // namespace plughost
