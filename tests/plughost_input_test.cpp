// The input side of plughost in-process: the CSV reader on the cases where a
// record's end or the reader's buffer boundary matters, the sweep points,
// and the --columns list.
#include "csv.hpp"
#include "eval_input.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using Records = std::vector<std::vector<std::string>>;

// Every record of `text`, or the error message (as the only field of the
// only record) when reading stops with one.
Records readAll(const std::string &text) {
  plughost::CsvReader reader(text, "input");
  Records records;
  try {
    while (reader.next()) {
      std::vector<std::string> fields;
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
  const struct {
    const char *name;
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
  // The reader takes 64 KiB at a time: put a CRLF, a quote and a control
  // byte on each side of the boundary.
  constexpr std::size_t chunk = std::size_t{1} << 16;
  for (std::size_t before = chunk - 3; before <= chunk + 1; ++before) {
    SCOPED_TRACE(before);
    const std::string head = "h\n" + std::string(before - 2, 'x');
    EXPECT_EQ(readAll(head + "\r\n1\n"), (Records{{"h"}, {head.substr(2)}, {"1"}}));
    EXPECT_EQ(readAll(head + ",\"q\r\nq\"\r\n"), (Records{{"h"}, {head.substr(2), "q\r\nq"}}));
    EXPECT_EQ(readAll(head + "\x02\n").front().front().substr(0, 38),
              "error: row 1, column 1: control charac");
    EXPECT_EQ(readAll(head + "\r2\n").front().front(),
              "error: row 1, column 1: carriage return without a line feed");
  }
}

TEST(CsvReader, RefusesARecordLongerThanTheLimit) {
  constexpr std::size_t limit = plughost::CsvReader::maxRecordBytes;
  const std::string tooLong =
      "error: row 1: a line longer than 1048576 bytes (1 MiB), the longest that is read";
  // The limit counts the bytes of the line before its line end.
  EXPECT_EQ(readAll("a\n" + std::string(limit, 'x') + "\n").size(), 2U);
  EXPECT_EQ(readAll("a\n" + std::string(limit, 'x') + "\r\n").size(), 2U);
  EXPECT_EQ(readAll("a\n" + std::string(limit + 1, 'x') + "\n"), (Records{{tooLong}}));
  EXPECT_EQ(readAll("a\n" + std::string(limit + 1, 'x')), (Records{{tooLong}}));
  EXPECT_EQ(readAll("a\n" + std::string(limit + 1, ',') + "\n"), (Records{{tooLong}}));
  EXPECT_EQ(readAll("a\n\"" + std::string(limit, 'x') + "\"\n"), (Records{{tooLong}}));
  EXPECT_EQ(readAll("a\n\"" + std::string(limit - 2, 'x') + "\"\n").size(), 2U);
}

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

TEST(Sweep, TakesBothEndsExactlyAndStaysBetweenThem) {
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
    EXPECT_EQ(bits(sweep.at(0)), bits(test.start));
    EXPECT_EQ(bits(sweep.at(test.count - 1)), bits(test.stop));
    const double low = std::min(test.start, test.stop), high = std::max(test.start, test.stop);
    for (long long i = 0; i < test.count; ++i) {
      const double x = sweep.at(i);
      ASSERT_TRUE(std::isfinite(x) && x >= low && x <= high) << i << ": " << x;
      if (i > 0) {
        ASSERT_TRUE(test.start <= test.stop ? x >= sweep.at(i - 1) : x <= sweep.at(i - 1)) << i;
      }
    }
  }
  // The interior point of an evenly divided range is where it belongs.
  EXPECT_EQ(plughost::Sweep({-1e308, 1e308, 3}).at(1), 0.0);
  EXPECT_EQ(plughost::Sweep({0.0, 2.0, 5}).at(3), 1.5);
}

TEST(Sweep, RefusesWhatIsNoRange) {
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
  for (const char *text : {"", "\"a", "a\nb", "a\x01"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(plughost::parseColumnList(text), plughost::UsageError);
  }
}

} // namespace
