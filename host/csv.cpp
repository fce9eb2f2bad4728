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

bool CsvReader::refill() {
  end_ = std::fread(buffer_.data(), 1, buffer_.size(), file_);
  position_ = 0;
  if (end_ == 0 && std::ferror(file_))
    throw InputError("cannot read " + name_ + ": " + std::strerror(errno));
  return end_ > 0;
}

std::string_view CsvReader::field(std::size_t index) const {
  const std::size_t begin = index == 0 ? 0 : fieldEnds_[index - 1];
  return std::string_view(text_).substr(begin, fieldEnds_[index] - begin);
}

std::string CsvReader::where() const {
  return recordsRead_ <= 1 ? std::string("header") : "row " + std::to_string(recordsRead_ - 1);
}

void CsvReader::fail(const std::string &what) const {
  throw InputError(where() + ", column " + std::to_string(fieldEnds_.size() + 1) + ": " + what);
}

bool CsvReader::next() {
  text_.clear();
  fieldEnds_.clear();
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
  int c = get();
  if (c == EOF)
    return false;
  ++recordsRead_;
  for (;;) {
    if (c == '"') {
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
      }
      if (c != ',' && c != '\n' && c != '\r' && c != EOF)
        fail("text after the closing quote of a field");
    } else {
      while (c != ',' && c != '\n' && c != EOF) {
        if (c == '\r' && peek() == '\n')
          break;
        if (c == '"')
          fail("quote inside an unquoted field");
        text_.push_back(static_cast<char>(c));
        c = get();
      }
    }
    fieldEnds_.push_back(text_.size());
    if (c == ',') {
      c = get();
      continue;
    }
    if (c == '\r' && get() != '\n')
      fail("carriage return without a line feed after a quoted field");
    return true;
  }
}

CsvWriter::CsvWriter(std::FILE *file, std::string name) : file_(file), name_(std::move(name)) {
  buffer_.reserve(writeChunk + 1024);
}

CsvWriter::~CsvWriter() {
  if (buffer_.empty())
    return;
  try {
    flush();
  } catch (const InputError &) {
    // Reported by the explicit flush of a normal run; here the run is failing already.
  }
}

void CsvWriter::text(std::string_view value) {
  separate();
  if (value.find_first_of(",\"\r\n") == std::string_view::npos) {
    buffer_.append(value);
    return;
  }
  buffer_.push_back('"');
  for (const char c : value) {
    if (c == '"')
      buffer_.push_back('"');
    buffer_.push_back(c);
  }
  buffer_.push_back('"');
}

void CsvWriter::number(double value) {
  separate();
  char text[maxDoubleText];
  buffer_.append(text, formatDouble(text, text + sizeof text, value));
}

void CsvWriter::endRecord() {
  buffer_.push_back('\n');
  atRecordStart_ = true;
  if (buffer_.size() >= writeChunk)
    flush();
}

void CsvWriter::flush() {
  if (!buffer_.empty() && std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) {
    buffer_.clear();
    throw InputError("cannot write " + name_ + ": " + std::strerror(errno));
  }
  buffer_.clear();
  if (std::fflush(file_) != 0)
    throw InputError("cannot write " + name_ + ": " + std::strerror(errno));
}

} // namespace plughost
