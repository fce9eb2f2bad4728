// The input side of plughost in-process: the CSV reader on the cases where a
// record's end or the reader's buffer boundary matters, the spreadsheet
// convention (';' between fields, decimal commas), the sweep points, and
// the --columns list.
#include "command_line.hpp"
#include "csv.hpp"
#include "eval_input.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using Records = std::vector<std::vector<std::string>>;

// Compares doubles as 64-bit patterns: == takes -0.0 and 0.0 for equal, and these tests must tell
// them apart.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// Every record of `text`, or the error message (as the only field of the
// only record) when reading stops with one.
constexpr plughost::CsvFormat spreadsheet{';', ','};

// Declared ahead of its definition because both readAll and readAllFromFile end in it, so text in
// memory and text from a file are collected and compared in the same way.
Records readRecords(plughost::CsvReader &reader);

Records readAll(const std::string &text, plughost::CsvFormat format = {}) {
  plughost::CsvReader reader(text, "input", format);
  return readRecords(reader);
}

// The same through a file, which the reader takes a buffer at a time.
Records readAllFromFile(const std::string &text, plughost::CsvFormat format = {}) {
  // The handle closes the file on every return, and a null from tmpfile is never passed to fclose.
  // It is declared before the reader and so outlives it.
  const std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(std::tmpfile(), &std::fclose);
  if (!file || std::fwrite(text.data(), 1, text.size(), file.get()) != text.size())
    return {{"error: no temporary file"}};
  // The stream was just written, so its position is at the end; C also requires a repositioning
  // between writing and reading the same stream.
  std::rewind(file.get());
  plughost::CsvReader reader(file.get(), "input", format);
  return readRecords(reader);
}

// Calls next() until it returns false. An InputError drops the records gathered so far, so
// "a\n1\r2\n" gives only the error and not the header "a" before it; expected values in the tests
// rely on that.
Records readRecords(plughost::CsvReader &reader) {
  Records records;
  try {
    while (reader.next()) {
      std::vector<std::string> fields;
      // Each field becomes a string of its own, so the collected records do not depend on what the
      // reader does with its buffer at the following next().
      for (std::size_t i = 0; i < reader.size(); ++i)
        fields.emplace_back(reader.field(i));
      records.push_back(fields);
    }
  } catch (const plughost::InputError &error) {
    return {{std::string("error: ") + error.what()}};
  }
  return records;
}

TEST(CsvReader, SplitsRecordsAndEndsThemAsDocumented) {
  // Rows in the messages are counted after the header and include blank lines: in "a\n\n\n\r2\n"
  // the header is followed by two blank lines, so the stray CR is in row 3.
  const struct {
    const char *name;
    // A std::string rather than a char pointer, because a text may hold a NUL: that case passes
    // the length 4 explicitly, which keeps the byte after "a\n1".
    std::string text;
    Records expected;
  } cases[] = {
      {"LF, CRLF and a last line without a line end",
       "a,b\r\n1,2\n3,4",
       {{"a", "b"}, {"1", "2"}, {"3", "4"}}},
      {"a final CR ends the last record", "a\n1\r", {{"a"}, {"1"}}},
      {"a final CR after a quoted field", "a\n\"1\"\r", {{"a"}, {"1"}}},
      {"blank lines at the end are no records", "a\n1\n\n\r\n\n", {{"a"}, {"1"}}},
      {"a blank line before more rows is an empty record",
       "a\n\n\n1\n",
       {{"a"}, {""}, {""}, {"1"}}},
      {"only blank lines", "\n\r\n\n", {}},
      {"a quoted empty field is no blank line", "a\n\"\"\n", {{"a"}, {""}}},
      {"tabs are text", "\ta\t,b\n", {{"\ta\t", "b"}}},
      {"quotes hold commas, quotes, line breaks and control bytes",
       "\"a,\"\"b\"\"\r\n\x01\"\n",
       {{"a,\"b\"\r\n\x01"}}},
      {"a byte order mark is skipped",
       "\xEF\xBB\xBF"
       "a\n",
       {{"a"}}},
      {"a NUL outside quotes",
       std::string("a\n1\0", 4),
       {{"error: row 1, column 1: control character \\x00 outside quotes"}}},
      {"DEL outside quotes",
       "a,b\x7f\n",
       {{"error: header, column 2: control character \\x7f outside quotes"}}},
      {"a CR inside a line",
       "a\n1\r2\n",
       {{"error: row 1, column 1: carriage return without a line feed"}}},
      {"a CR after a quoted field inside a line",
       "a\n\"1\"\r2\n",
       {{"error: row 1, column 1: carriage return without a line feed"}}},
      {"a CR line after blank lines",
       "a\n\n\n\r2\n",
       {{"error: row 3, column 1: carriage return without a line feed"}}},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(readAll(test.text), test.expected);
  }
}

TEST(CsvReader, ReadsAcrossItsBufferBoundary) {
  // The reader takes a file 64 KiB at a time: put a CRLF, a quote and a
  // control byte on each side of the boundary.
  constexpr std::size_t chunk = std::size_t{1} << 16;
  // The loop runs over function pointers, and default arguments do not apply through those, hence
  // the explicit {} for the format in each call below.
  for (const auto read : {readAll, readAllFromFile}) {
    // With chunk = 65536, `before` runs from 65533 to 65537 and is the offset of the first byte
    // appended to head. At 65535 the CR of a CRLF is the last byte of one buffer and its LF the
    // first of the next.
    for (std::size_t before = chunk - 3; before <= chunk + 1; ++before) {
      SCOPED_TRACE(before);
      // Exactly `before` bytes long: two for "h\n" and before - 2 for the x's. Hence
      // head.substr(2) below is the first field of row 1.
      const std::string head = "h\n" + std::string(before - 2, 'x');
      EXPECT_EQ(read(head + "\r\n1\n", {}), (Records{{"h"}, {head.substr(2)}, {"1"}}));
      // Here the comma is at `before` and the opening quote one byte later, so at 65534 the quote
      // ends the buffer and the field's text starts in the next one.
      EXPECT_EQ(read(head + ",\"q\r\nq\"\r\n", {}), (Records{{"h"}, {head.substr(2), "q\r\nq"}}));
      // An error comes back as one record of one field, so front().front() is the message. Only
      // its first 38 characters are compared, which covers the position and the start of the
      // reason.
      EXPECT_EQ(read(head + "\x02\n", {}).front().front().substr(0, 38),
                "error: row 1, column 1: control charac");
      EXPECT_EQ(read(head + "\r2\n", {}).front().front(),
                "error: row 1, column 1: carriage return without a line feed");
    }
  }
}

TEST(CsvReader, FindsEverySeparatorAndRefusedByteWhereverItLies) {
  // A line is split several bytes at a time, then byte by byte at its end:
  // put each byte of interest at every offset of lines of several lengths.
  const struct {
    const char *name;
    char byte;
    std::string error; // empty: the byte is text
  } cases[] = {
      {"a separator", ',', ""},
      {"a TAB", '\t', ""},
      {"a space", ' ', ""},
      {"a byte above 0x7f", '\xe0', ""},
      {"a quote", '"', "quote inside an unquoted field"},
      {"a NUL", '\0', "control character \\x00 outside quotes"},
      {"0x1f", '\x1f', "control character \\x1f outside quotes"},
      {"a line feed's neighbour 0x0b", '\x0b', "control character \\x0b outside quotes"},
      {"DEL", '\x7f', "control character \\x7f outside quotes"},
      {"a CR", '\r', "carriage return without a line feed"},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.name);
    // Lengths around multiples of eight: 1 and 7 never fill a step, 8 and 16 fill one and two
    // exactly, 9 leaves one byte over and 23 leaves seven.
    for (const std::size_t length : {1U, 7U, 8U, 9U, 16U, 23U}) {
      for (std::size_t at = 0; at < length; ++at) {
        if (test.byte == '"' && at == 0)
          continue; // a quoted field then
        SCOPED_TRACE(testing::Message() << "byte " << at << " of " << length);
        std::string line(length, '5');
        line[at] = test.byte;
        Records expected;
        if (test.error.empty() && test.byte == ',') {
          // At the last offset line.substr(at + 1) starts at the string's end, which is allowed
          // and gives an empty field. A line of just "," therefore expects two empty fields.
          expected = {{"h"}, {line.substr(0, at), line.substr(at + 1)}, {"1"}};
        } else if (test.error.empty()) {
          expected = {{"h"}, {line}, {"1"}};
        } else {
          // The line has one field, so the byte lies in column 1.
          expected = {{"error: row 1, column 1: " + test.error}};
        }
        for (const std::string ending : {"\n", "\r\n"}) {
          // The row "1" after the line shows that reading goes on at the right byte. It also
          // matters for a one-byte CR line: blank lines at the end of a text are dropped, while
          // one before another row is an empty record.
          std::string text = "h\n";
          text.append(line).append(ending).append("1\n");
          // A CR as the line's last byte, before its LF, is a CRLF.
          const Records lineEnd = {{"h"}, {line.substr(0, at)}, {"1"}};
          // Only the "\n" ending turns a last CR into part of the line end. With "\r\n" the line
          // ends in two CRs, the first has no LF after it, and the error is still expected.
          const bool crlf = test.byte == '\r' && at + 1 == length && ending == "\n";
          EXPECT_EQ(readAll(text), crlf ? lineEnd : expected);
          EXPECT_EQ(readAllFromFile(text), crlf ? lineEnd : expected);
        }
      }
    }
  }
  // Separators side by side, across the eight-byte steps, and a byte one
  // above a separator's beside it ('-' after ',').
  EXPECT_EQ(readAll("h\n-1.5,-2.25,-3\n"), (Records{{"h"}, {"-1.5", "-2.25", "-3"}}));
  // Ten separators in a row make eleven fields, nine of them empty. They lie at offsets 1 to 10 of
  // the line, so the run goes past its first eight bytes.
  EXPECT_EQ(readAll("h\n1,,,,,,,,,,2\n"),
            (Records{{"h"}, {"1", "", "", "", "", "", "", "", "", "", "2"}}));
  EXPECT_EQ(readAll("h\n1;2,3;4\n", spreadsheet), (Records{{"h"}, {"1", "2,3", "4"}}));
}

TEST(CsvReader, RefusesARecordLongerThanTheLimit) {
  // A size of 2 below means that the header and the long record were both read; a refusal would
  // leave the single error record.
  constexpr std::size_t limit = plughost::CsvReader::maxRecordBytes;
  const std::string tooLong =
      "error: row 1: a line longer than 1048576 bytes (1 MiB), the longest that is read";
  // The limit counts the bytes of the line before its line end.
  EXPECT_EQ(readAll("a\n" + std::string(limit, 'x') + "\n").size(), 2U);
  // The CR belongs to the line end here, so a line of exactly the limit passes with CRLF as it
  // does with LF.
  EXPECT_EQ(readAll("a\n" + std::string(limit, 'x') + "\r\n").size(), 2U);
  EXPECT_EQ(readAll("a\n" + std::string(limit + 1, 'x') + "\n"), (Records{{tooLong}}));
  // The limit holds as well when the text stops without a line end.
  EXPECT_EQ(readAll("a\n" + std::string(limit + 1, 'x')), (Records{{tooLong}}));
  // Each field here is empty, so this is refused for the length of the whole line and not of a
  // field.
  EXPECT_EQ(readAll("a\n" + std::string(limit + 1, ',') + "\n"), (Records{{tooLong}}));
  // Quotes count towards the limit: this line is limit + 2 bytes long, although its field has only
  // limit characters. With limit - 2 characters, as below, the quotes bring the line to exactly
  // the limit.
  EXPECT_EQ(readAll("a\n\"" + std::string(limit, 'x') + "\"\n"), (Records{{tooLong}}));
  EXPECT_EQ(readAll("a\n\"" + std::string(limit - 2, 'x') + "\"\n").size(), 2U);
}

TEST(CsvReader, SplitsBySeparatorOfItsFormat) {
  const struct {
    const char *name;
    plughost::CsvFormat format;
    std::string text;
    Records expected;
  } cases[] = {
      {"commas are text between semicolons",
       spreadsheet,
       "T;note\n1,5;a,b\n",
       {{"T", "note"}, {"1,5", "a,b"}}},
      {"a quoted semicolon", spreadsheet, "\"a;b\";c\r\n", {{"a;b", "c"}}},
      {"an empty field at the end", spreadsheet, "a;\n", {{"a", ""}}},
      {"tabs", {'\t', ','}, "a\tb\n1,5\t2\n", {{"a", "b"}, {"1,5", "2"}}},
      {"text after a closing quote is still refused",
       spreadsheet,
       "\"a\",b\n",
       {{"error: header, column 1: text after the closing quote of a field"}}},
      {"semicolons are text in the default format", {}, "a;b,c\n", {{"a;b", "c"}}},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(readAll(test.text, test.format), test.expected);
  }
}

TEST(CsvNumbers, ReadAndWriteTheFormatsDecimalSeparator) {
  using plughost::NumberError;
  // An empty format {} stands for the default, ',' between fields and '.' as the decimal, so "1,5"
  // and "1.5" swap roles between it and `spreadsheet`.
  const struct {
    const char *text;
    plughost::CsvFormat format;
    double value;
    NumberError error;
  } reads[] = {
      {"1,5", spreadsheet, 1.5, NumberError::none},
      {" -2,5e-3 ", spreadsheet, -2.5e-3, NumberError::none},
      {"7", spreadsheet, 7.0, NumberError::none},
      {"inf", spreadsheet, INFINITY, NumberError::none},
      // A point may group thousands where the decimal is a comma: refused.
      {"1.5", spreadsheet, 0.0, NumberError::notANumber},
      {"1.234,5", spreadsheet, 0.0, NumberError::notANumber},
      {"1,2,3", spreadsheet, 0.0, NumberError::notANumber},
      {"1,5", {}, 0.0, NumberError::notANumber},
      {"1.5", {}, 1.5, NumberError::none},
  };
  for (const auto &test : reads) {
    SCOPED_TRACE(test.text);
    const plughost::ParsedNumber parsed = plughost::parseCsvNumber(test.text, test.format);
    EXPECT_EQ(parsed.error, test.error);
    // The value is checked only where parsing succeeds; the 0.0 in the refused rows is not
    // compared with anything.
    if (test.error == NumberError::none) {
      EXPECT_EQ(parsed.value, test.value);
    }
  }
  // Every double reads back to its bits through the comma form.
  for (const double x : {0.1, -0.0, 1e-310, DBL_MAX, 325350.7906871378, 1.0 / 3.0}) {
    char text[plughost::maxDoubleText];
    const char *end = plughost::formatCsvNumber(text, text + sizeof text, x, spreadsheet);
    // The written text is taken from the returned end pointer, not from a terminating NUL. The
    // cast gives both iterators the type const char *, which the string's range constructor needs.
    const std::string written(static_cast<const char *>(text), end);
    SCOPED_TRACE(written);
    // A point left in the text would be refused on reading, since `spreadsheet` takes only the
    // comma as its decimal.
    EXPECT_EQ(written.find('.'), std::string::npos);
    EXPECT_EQ(bits(plughost::parseCsvNumber(written, spreadsheet).value), bits(x));
  }
}

TEST(CsvWriter, WritesTheFormatsSeparatorAndDecimal) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(std::tmpfile(), std::fclose);
  // An ASSERT leaves the test at once, so the writer never gets a null stream.
  ASSERT_TRUE(file);
  {
    // The block ends the writer's life before the file is rewound and read, so nothing more can
    // come from it in between.
    plughost::CsvWriter writer(file.get(), "output", spreadsheet);
    writer.text("a;b");
    writer.text("c,d");
    writer.number(1.5);
    writer.endRecord();
    writer.flush();
  }
  std::rewind(file.get());
  char text[64] = {};
  const std::size_t size = std::fread(text, 1, sizeof text, file.get());
  // Only "a;b" is quoted, because it holds the separator. The comma in "c,d" is plain text in this
  // format, and 1.5 is written as 1,5 without quotes.
  EXPECT_EQ(std::string(text, size), "\"a;b\";c,d;1,5\n");
}

// The header check of eval for a function of `arguments`, on `text`.
std::string headerError(const std::string &text, const std::vector<std::string> &arguments,
                        plughost::CsvFormat format = {}) {
  plughost::CsvReader reader(text, "input", format);
  // The header has to be read before mapColumns is called, as the reader then stands on the record
  // whose names are checked.
  EXPECT_TRUE(reader.next());
  const plughost::FunctionShape shape{"f", arguments, "", ""};
  // Lists the index of each argument, {0, 1} for two, so that all of them have to be found among
  // the columns.
  std::vector<int> free;
  for (std::size_t k = 0; k < arguments.size(); ++k)
    free.push_back(static_cast<int>(k));
  try {
    // The mapping itself is dropped: the helper only tells whether the header is accepted, which
    // gives "", or which message refuses it.
    plughost::mapColumns(reader, {}, shape, free, "input");
  } catch (const plughost::InputError &error) {
    return error.what();
  }
  return "";
}

TEST(ColumnMap, NamesASemicolonHeaderWhateverTheArgumentCount) {
  for (const std::vector<std::string> &arguments :
       {std::vector<std::string>{"T"}, std::vector<std::string>{"reference", "value"}}) {
    // Read with ',', each of these headers but for its ';' is one single column, whether the
    // function has one argument or two, and the hint about the separator must come in both cases.
    for (const char *header : {"T;note\n", "reference;value\n", "T;\n"}) {
      SCOPED_TRACE(header);
      EXPECT_NE(headerError(header, arguments)
                    .find("is split by ';', not ','; read it with "
                          "--separator ';'"),
                std::string::npos);
      // Read with ';' a header may still be refused, as "T;note" is when the arguments are
      // reference and value. So only the absence of the separator hint is checked, not success.
      EXPECT_EQ(headerError(header, arguments, spreadsheet).find("split by"), std::string::npos);
    }
  }
  // A column named after the argument, ';' and all, is that argument's.
  EXPECT_EQ(headerError("a;b\n", {"a;b"}), "");
}

// The eval options of `words` after "plughost eval lib.so".
plughost::EvalOptions evalOptions(const std::vector<const char *> &words) {
  std::vector<const char *> argv = {"plughost", "eval", "lib.so"};
  argv.insert(argv.end(), words.begin(), words.end());
  // Parses a whole command line, program name and library included, so the options go through the
  // same checks as real arguments.
  return plughost::parseCommandLine(static_cast<int>(argv.size()), argv.data()).eval;
}

TEST(CommandLine, ReadsTheSeparatorAndDecimalOptions) {
  const struct {
    std::vector<const char *> words;
    char separator, decimal;
  } cases[] = {
      {{}, ',', '.'},
      {{"--separator", ";", "--decimal", ","}, ';', ','},
      {{"--separator", "tab"}, '\t', '.'},
      {{"--separator", "\t", "--decimal", ","}, '\t', ','},
      {{"--separator", "|"}, '|', '.'},
  };
  for (const auto &test : cases) {
    const plughost::EvalOptions options = evalOptions(test.words);
    EXPECT_EQ(options.csv.separator, test.separator);
    EXPECT_EQ(options.csv.decimal, test.decimal);
  }
  // Refused are a decimal equal to the separator (also to the default ',' when only --decimal is
  // given), '.' as the separator with a decimal comma, a separator of two characters, and the
  // quote.
  for (const std::vector<const char *> &words : {std::vector<const char *>{"--decimal", ","},
                                                 {"--separator", ".", "--decimal", ","},
                                                 {"--separator", ";;"},
                                                 {"--decimal", ";", "--separator", ";"},
                                                 {"--separator", "\""}}) {
    SCOPED_TRACE(words.back());
    EXPECT_THROW(evalOptions(words), plughost::UsageError);
  }
}

TEST(Sweep, TakesBothEndsExactlyAndStaysBetweenThem) {
  // The extreme ranges matter because stop - start can overflow: from -1e308 to 1e308 it is 2e308,
  // above DBL_MAX, yet each point must be finite.
  const struct {
    double start, stop;
    long long count;
  } cases[] = {
      {0.0, 1.0, 11},
      {-0.0, 1.0, 3},
      {1.0, -0.0, 3},
      {-1e308, 1e308, 3},
      {-DBL_MAX, DBL_MAX, 1001},
      {DBL_MAX, DBL_MAX, 5},
      {DBL_MAX, -DBL_MAX, 7},
      {0.1, 0.7, 7},
      {1.0, std::nextafter(1.0, 2.0), 1000},
      {-DBL_TRUE_MIN, DBL_TRUE_MIN, 9},
      {3.0, 3.0, 1},
      {1e-300, 1e300, 2},
  };
  for (const auto &test : cases) {
    const plughost::Sweep sweep{test.start, test.stop, test.count};
    SCOPED_TRACE(std::to_string(test.start) + ":" + std::to_string(test.stop) + ":" +
                 std::to_string(test.count));
    // Compared in bits so that an end of -0.0 keeps its sign. With a count of 1 this and the next
    // check look at the same point, which is why that case has equal ends.
    EXPECT_EQ(bits(sweep.at(0)), bits(test.start));
    EXPECT_EQ(bits(sweep.at(test.count - 1)), bits(test.stop));
    const double low = std::min(test.start, test.stop), high = std::max(test.start, test.stop);
    for (long long i = 0; i < test.count; ++i) {
      const double x = sweep.at(i);
      ASSERT_TRUE(std::isfinite(x) && x >= low && x <= high) << i << ": " << x;
      if (i > 0) {
        // Neighbouring points may be equal, so the order is not strict: between 1.0 and the next
        // double there are no others, and 1000 points must repeat those two.
        ASSERT_TRUE(test.start <= test.stop ? x >= sweep.at(i - 1) : x <= sweep.at(i - 1)) << i;
      }
    }
  }
  // The interior point of an evenly divided range is where it belongs.
  EXPECT_EQ(plughost::Sweep({-1e308, 1e308, 3}).at(1), 0.0);
  // Point 3 of 5 lies at 3/4 of the way: 0 + 2 * 0.75 = 1.5.
  EXPECT_EQ(plughost::Sweep({0.0, 2.0, 5}).at(3), 1.5);
}

// Each point between the ends is start + (stop - start) t rounded step by
// step, not fused into one multiply-add where the machine has one: a sweep
// gives the same inputs, and so the same CSV, on every platform.
TEST(Sweep, EveryPointIsTheWrittenSumInItsBits) {
  for (const plughost::Sweep sweep :
       {plughost::Sweep{-2.0, 5.0, 701}, plughost::Sweep{-5.0, 5.0, 101},
        plughost::Sweep{0.1, 0.7, 7}}) {
    // The first and last points are left out, since those are the given ends themselves and not
    // results of the sum.
    for (long long i = 1; i < sweep.count - 1; ++i) {
      const double t = static_cast<double>(i) / static_cast<double>(sweep.count - 1);
      // The volatile store keeps the compiler from joining this product with the addition below
      // into one operation with a single rounding.
      const volatile double step = (sweep.stop - sweep.start) * t; // rounded here
      EXPECT_EQ(bits(sweep.at(i)), bits(sweep.start + step)) << sweep.start << ":" << i;
    }
  }
  // Fused, this point would be -0.009999999999999842.
  EXPECT_EQ(bits(plughost::Sweep({-2.0, 5.0, 701}).at(199)), bits(-0.009999999999999787));
}

TEST(Sweep, RefusesWhatIsNoRange) {
  // Besides ends that are not finite and malformed text, this refuses counts below 1 and a single
  // point for two different ends. "0:-0:1" is among those: its zeros are equal as numbers but
  // differ in sign, and one point cannot be both.
  for (const char *text : {"nan:1:3", "0:inf:3", "-inf:0:2", "1e999:0:2", "0:1:0", "0:1:-1",
                           "0:1:1", "0:-0:1", "0:1", "0:1:2:3", "0:1:x", "a:1:2"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(plughost::parseSweep(text), plughost::UsageError);
  }
  const plughost::Sweep one = plughost::parseSweep("2:2:1");
  EXPECT_EQ(one.count, 1);
  EXPECT_EQ(one.at(0), 2.0);
}

TEST(ColumnList, IsOneCsvRecord) {
  using Names = std::vector<std::string>;
  EXPECT_EQ(plughost::parseColumnList("a,b"), (Names{"a", "b"}));
  EXPECT_EQ(plughost::parseColumnList("\"a, b\",c"), (Names{"a, b", "c"}));
  EXPECT_EQ(plughost::parseColumnList("\"say \"\"x\"\"\""), (Names{"say \"x\""}));
  // The empty list, a quote left open, a second record after a line feed and a control character
  // are each a usage error, not an input error as in a CSV file.
  for (const char *text : {"", "\"a", "a\nb", "a\x01"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(plughost::parseColumnList(text), plughost::UsageError);
  }
}

} // namespace
