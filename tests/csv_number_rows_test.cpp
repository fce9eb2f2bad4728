// The one-pass read of a row of numbers (CsvReader::nextNumbers) against the
// general path it stands in for: next() and parseCsvNumber on every field.
// Whatever the record, the two give the same numbers, the same records
// after it and the same errors; the one-pass read takes exactly the rows
// that are numbers and nothing else.
#include "csv.hpp"
#include "errors.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using plughost::CsvFormat;
using plughost::CsvReader;

// What reading the records after the header gave: per record its numbers'
// bits (a field that is no number as its text), or the error that stopped
// the reading; and which records the one-pass read took.
struct Reading {
  std::vector<std::string> records;
  std::vector<bool> taken;
};

std::string describeField(std::string_view text, const CsvFormat &format) {
  const plughost::ParsedNumber number = plughost::parseCsvNumber(text, format);
  if (number.error != plughost::NumberError::none) {
    std::string shown = "[";
    shown.append(text);
    shown.push_back(']');
    return shown;
  }
  return std::to_string(std::bit_cast<std::uint64_t>(number.value));
}

// `onePass`: each record is first offered to nextNumbers with `count`
// fields, as eval's source does.
Reading readRecords(CsvReader &reader, std::size_t count, bool onePass) {
  Reading reading;
  std::vector<double> values(count);
  try {
    if (!reader.next())
      return reading; // no header
    for (;;) {
      if (onePass && reader.nextNumbers(values.data(), count)) {
        std::string record;
        for (const double value : values)
          record += std::to_string(std::bit_cast<std::uint64_t>(value)) + " ";
        reading.records.push_back(record + "@" + std::to_string(reader.recordsRead()));
        reading.taken.push_back(true);
        continue;
      }
      if (!reader.next())
        break;
      std::string record;
      if (reader.size() == count) {
        for (std::size_t k = 0; k < count; ++k)
          record += describeField(reader.field(k), reader.format()) + " ";
      } else {
        record = std::to_string(reader.size()) + " fields ";
      }
      reading.records.push_back(record + "@" + std::to_string(reader.recordsRead()));
      reading.taken.push_back(false);
    }
  } catch (const plughost::InputError &error) {
    reading.records.push_back(error.what());
    reading.taken.push_back(false);
  }
  return reading;
}

Reading readText(const std::string &text, std::size_t count, CsvFormat format, bool onePass,
                 bool throughFile) {
  if (!throughFile) {
    CsvReader reader(text, "input", format);
    return readRecords(reader, count, onePass);
  }
  const std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(std::tmpfile(), &std::fclose);
  if (!file || std::fwrite(text.data(), 1, text.size(), file.get()) != text.size())
    ADD_FAILURE() << "cannot write a temporary file";
  std::rewind(file.get());
  CsvReader reader(file.get(), "input", format);
  return readRecords(reader, count, onePass);
}

struct RowCase {
  std::string rows;        // after the header
  std::vector<bool> taken; // by the one-pass read, per record read
  std::size_t count = 2;   // fields of the header
  CsvFormat format = {};
};

TEST(CsvReader, ReadsARowOfNumbersInOnePassAsNextWould) {
  constexpr CsvFormat tab{'\t', '.'};
  constexpr CsvFormat semicolon{';', '.'};
  constexpr CsvFormat spreadsheet{';', ','};
  const std::size_t longest = CsvReader::maxRecordBytes;
  // The longest line read, and one byte more: the first field padded with
  // zeros.
  const std::string atLimit = std::string(longest - 3, '0') + "1,2\n";
  const std::string overLimit = std::string(longest - 2, '0') + "1,2\n3,4\n";
  const std::vector<RowCase> cases = {
      {"1.5,-2\n-0,1e-300\n", {true, true}},
      {"1.5,-2\r\n3,4\r\n", {true, true}},
      {"1.5,-2", {false}}, // no line end at hand
      {"1.5,-2\r", {false}},
      {"1.5,-2\rx\n", {false}}, // a CR not before an LF
      {"1.5,-2\r\r\n", {false}},
      {" 1.5,2\n1.5 ,2\n1.5,\t2\n", {false, false, false}},
      {"+1.5,2\n\"1.5\",2\n", {false, false}},
      {"1.5,,\n1.5\n1.5,2,3\n,2\n1.5,\n", {false, false, false, false, false}},
      {"1e400,2\n1e-400,2\n", {false, false}}, // out of range
      {"4.9e-324,2.2250738585072014e-308\n", {true}},
      {"nan,inf\n-nan,-Infinity\nNaN,INF\nnan(123),1\n", {true, true, true, true}},
      {"1e,2\n", {false}},
      {"1.5x,2\n", {false}},
      {"0x10,2\n", {false}},
      {"1.5,2\x01\n", {false}},
      {"1.5,2\n\n3,4\n", {true, false, true}}, // a blank line between rows
      {"1,2\n,\n", {true, false}},
      {"1.5\t2\n", {true}, 2, tab},
      {"1.5;2\n", {true}, 2, semicolon},
      {"1.5;2\n", {false}, 2, {}}, // one field
      {"1,5;2\n1.5;2\n", {false, false}, 2, spreadsheet},
      {"7\n-8e-5\n", {true, true}, 1},
      {"1,2,3,4,5,6\n", {true}, 6},
      {atLimit + "3,4\n", {true, true}},
      {overLimit, {false}},
  };
  for (const bool throughFile : {false, true}) {
    for (const RowCase &test : cases) {
      std::string text = "h0";
      for (std::size_t k = 1; k < test.count; ++k) {
        text.push_back(test.format.separator);
        text.push_back('h');
        text.append(std::to_string(k));
      }
      text.push_back('\n');
      text.append(test.rows);
      SCOPED_TRACE((throughFile ? "through a file: " : "in memory: ") + test.rows.substr(0, 40));
      const Reading general = readText(text, test.count, test.format, false, throughFile);
      const Reading onePass = readText(text, test.count, test.format, true, throughFile);
      EXPECT_EQ(onePass.records, general.records);
      // A file's record may lie across the reader's buffer: taken by next().
      if (!throughFile) {
        EXPECT_EQ(onePass.taken, test.taken);
      }
    }
  }
}

} // namespace
