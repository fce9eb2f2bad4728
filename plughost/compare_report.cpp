/*
 * Reads result CSVs, compares two sides row by row and writes the outcome as a text report or as
 * CSV. readResultTable turns a file into columns of arguments and a list of results, and
 * requireSameInputs confirms that two such tables can be paired by position. judge then sorts the
 * rows into the counts and row list of a Verdict. The two writers look up values in ComparedRows
 * by the indices in that Verdict, so both have to come from the same comparison.
 */
#include "compare_report.hpp"

#include "message_text.hpp"
#include "number_text.hpp"
#include "path_text.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

namespace plughost {
namespace {

// Rows shown in each list of the report; --rows has them all.
constexpr std::size_t shownRows = 10;

// unique_ptr skips its deleter for a null pointer, so a failed open does not reach fclose.
struct FileCloser {
  void operator()(std::FILE *file) const { std::fclose(file); }
};

// The doubles in order as integers: -0 just below +0.
std::int64_t orderedKey(double x) {
  // A double's magnitude bits grow with its absolute value, so negating them for negative numbers
  // puts all non-NaN values in order. The extra -1 keeps the zeros apart: +0 gives 0, -0 gives -1,
  // and the smallest negative subnormal gives -2. The result cannot overflow, as the magnitude is
  // at most 2^63 - 1.
  const auto bits = std::bit_cast<std::uint64_t>(x);
  constexpr std::uint64_t magnitude = ~(std::uint64_t{1} << 63);
  return (bits >> 63) != 0 ? -static_cast<std::int64_t>(bits & magnitude) - 1
                           : static_cast<std::int64_t>(bits);
}

// Unlike ==, this tells -0 from +0 and finds a NaN equal to itself.
bool sameBits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Quotes a field only when it holds a comma, a quote or a line break, and doubles inner quotes:
// a"b becomes "a""b".
std::string csvField(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos)
    return std::string(text);
  std::string quoted = "\"";
  for (const char c : text) {
    quoted += c;
    if (c == '"')
      quoted += '"';
  }
  return quoted + "\"";
}

std::string resultText(const PointResult &result) {
  return result.ok ? formatDouble(result.value) : result.message;
}

std::string ulpText(std::uint64_t ulps) {
  return std::to_string(ulps) + (ulps == 1 ? " ulp" : " ulps");
}

// One CSV line of fields.
std::string csvLine(const std::vector<std::string> &fields) {
  std::string line;
  // The comma depends on the line so far being non-empty, so the first field must not be empty;
  // both callers begin with "row" or a row number.
  for (const std::string &field : fields) {
    if (!line.empty())
      line += ',';
    line += csvField(field);
  }
  return line;
}

// The fields have to keep the order of headerLine. Row indices count from 0 and are shown from 1,
// without the header row.
std::string rowLine(const ComparedRows &rows, const Verdict::Row &row, bool withUlps) {
  std::vector<std::string> fields = {std::to_string(row.row + 1)};
  for (const std::vector<double> &argument : rows.inputs.arguments)
    fields.push_back(formatDouble(argument[row.row]));
  fields.push_back(resultText(rows.a[row.row]));
  fields.push_back(resultText(rows.b[row.row]));
  if (withUlps)
    fields.push_back(row.ulps ? std::to_string(*row.ulps) : std::string("nan"));
  return csvLine(fields);
}

std::string headerLine(const ComparedRows &rows, bool withUlps) {
  std::vector<std::string> fields = {"row"};
  fields.insert(fields.end(), rows.names.begin(), rows.names.end());
  fields.insert(fields.end(), {"A", "B"});
  if (withUlps)
    fields.emplace_back("ulps");
  return csvLine(fields);
}

// Up to shownRows of the rows that `wanted` picks, under a title.
template <typename Wanted>
void printRows(const ComparedRows &rows, const Verdict &verdict, const char *title, bool withUlps,
               Wanted wanted, std::FILE *out) {
  // Counted in a pass of its own, because the title gives the total before any row is printed.
  std::size_t total = 0;
  for (const Verdict::Row &row : verdict.rows)
    total += wanted(row) ? 1 : 0;
  if (total == 0)
    return;
  // The literal 10 has to change together with shownRows. 25 matching rows give "first 10 of 25",
  // 7 give just "7".
  std::fprintf(out, "\n%s (%s%zu):\n%s\n", title, total > shownRows ? "first 10 of " : "", total,
               headerLine(rows, withUlps).c_str());
  std::size_t shown = 0;
  for (const Verdict::Row &row : verdict.rows) {
    if (shown < shownRows && wanted(row)) {
      std::fprintf(out, "%s\n", rowLine(rows, row, withUlps).c_str());
      ++shown;
    }
  }
}

} // namespace

ResultTable readResultTable(const std::string &file) {
  const std::unique_ptr<std::FILE, FileCloser> opened(openFile(file, "rb"));
  if (!opened)
    throw InputError("cannot open " + file + ": " + std::strerror(errno));
  CsvReader reader(opened.get(), file);
  return readResultTable(reader, file);
}

// The last column is the result and all before it are arguments. Each data row adds one entry to
// every argument column and one to results, so their lengths stay equal to table.rows.
ResultTable readResultTable(CsvReader &reader, const std::string &source) {
  ResultTable table;
  table.source = source;
  if (!reader.next())
    throw InputError(source + " is empty; expected a header row");
  if (reader.size() < 2)
    throw InputError(source + " has one column; a result CSV has the argument columns and the "
                              "result column last, as eval writes it");
  const std::size_t argumentCount = reader.size() - 1;
  for (std::size_t k = 0; k < argumentCount; ++k)
    table.names.emplace_back(reader.field(k));
  table.resultName = reader.field(argumentCount);
  table.arguments.resize(argumentCount);
  while (reader.next()) {
    if (reader.size() != argumentCount + 1)
      throw InputError(source + ", " + reader.where() + ": " + std::to_string(reader.size()) +
                       " fields where the header has " + std::to_string(argumentCount + 1));
    for (std::size_t k = 0; k < argumentCount; ++k) {
      const ParsedNumber parsed = parseDouble(reader.field(k));
      if (parsed.error != NumberError::none)
        throw InputError(source + ", " + reader.where() + ", column " + std::to_string(k + 1) +
                         ": " + describeNumberError(parsed.error, reader.field(k)));
      table.arguments[k].push_back(parsed.value);
    }
    const std::string_view field = reader.field(argumentCount);
    const ParsedNumber parsed = parseDouble(field);
    PointResult result;
    // An argument has to be a number, but a result may be text: whatever does not parse is kept as
    // the row's failure message. An empty field is neither and ends the read. The message is
    // escaped here because resultText later prints it as it stands.
    if (parsed.error == NumberError::empty)
      throw InputError(source + ", " + reader.where() + ": no result");
    result.ok = parsed.error == NumberError::none;
    result.value = parsed.value;
    if (!result.ok)
      result.message = escapeControlBytes(field);
    table.results.push_back(std::move(result));
    ++table.rows;
  }
  return table;
}

FunctionShape tableShape(const ResultTable &table) {
  FunctionShape shape;
  shape.identifier = table.resultName;
  shape.argumentNames = table.names;
  return shape;
}

// Compares the counts first, so that the loops index within both tables. Column names are not
// compared, just the values by position.
void requireSameInputs(const ResultTable &a, const ResultTable &b) {
  if (a.names.size() != b.names.size())
    throw InputError(a.source + " has " + std::to_string(a.names.size()) + " argument columns, " +
                     b.source + " " + std::to_string(b.names.size()));
  if (a.rows != b.rows)
    throw InputError(a.source + " has " + std::to_string(a.rows) + " rows, " + b.source + " " +
                     std::to_string(b.rows) + "; the rows are compared in pairs");
  for (std::size_t i = 0; i < a.rows; ++i) {
    for (std::size_t k = 0; k < a.names.size(); ++k) {
      // Two NaNs match whatever their bits, while 0 against -0 counts as another input.
      if (!sameBits(a.arguments[k][i], b.arguments[k][i]) &&
          !(std::isnan(a.arguments[k][i]) && std::isnan(b.arguments[k][i])))
        throw InputError("row " + std::to_string(i + 1) + " has other inputs in " + b.source +
                         " (" + a.names[k] + " " + formatDouble(a.arguments[k][i]) + " against " +
                         formatDouble(b.arguments[k][i]) + "); the rows are compared in pairs");
    }
  }
}

std::optional<std::uint64_t> ulpDistance(double a, double b) {
  if (std::isnan(a) || std::isnan(b))
    return std::isnan(a) && std::isnan(b) ? std::optional<std::uint64_t>(0) : std::nullopt;
  // Subtracted as unsigned, since the distance from -infinity to +infinity does not fit a signed
  // 64-bit integer. Keys 2 and -3 give 2 - (2^64 - 3), which wraps to 5. From 1.0 to 2.0 the
  // distance is 2^52, from -0 to +0 it is 1.
  const auto ka = static_cast<std::uint64_t>(orderedKey(a));
  const auto kb = static_cast<std::uint64_t>(orderedKey(b));
  // Two's complement: the difference of the keys, whichever is larger.
  return orderedKey(a) >= orderedKey(b) ? ka - kb : kb - ka;
}

double relativeDifference(double a, double b) {
  // Equality is settled first, which keeps 0/0 and infinity minus infinity out of the division
  // below. 4 against 5 gives 1/5 = 0.2.
  if ((std::isnan(a) && std::isnan(b)) || a == b)
    return 0.0;
  if (!std::isfinite(a) || !std::isfinite(b))
    return std::numeric_limits<double>::infinity();
  return std::fabs(a - b) / std::max(std::fabs(a), std::fabs(b));
}

// Puts each row into exactly one of five counts: identical, differing, oneSideFails,
// messagesDiffer or bothFailAlike. Rows of the three that are not alike are also listed, in input
// order. Both sides need a result for each input row, and `ulps` must not be negative.
Verdict judge(const ComparedRows &rows, long long ulps) {
  Verdict verdict;
  verdict.ulps = ulps;
  for (std::size_t i = 0; i < rows.inputs.rows; ++i) {
    const PointResult &a = rows.a[i];
    const PointResult &b = rows.b[i];
    if (!a.ok || !b.ok) {
      if (!a.ok && !b.ok && a.message == b.message) {
        ++verdict.bothFailAlike;
        continue;
      }
      ++(a.ok != b.ok ? verdict.oneSideFails : verdict.messagesDiffer);
      verdict.rows.push_back({i, std::nullopt, true});
      continue;
    }
    const std::optional<std::uint64_t> distance = ulpDistance(a.value, b.value);
    // Distance 0 also takes in two NaNs with different bits; -0 against +0 is at distance 1 and
    // counts as differing.
    if (sameBits(a.value, b.value) || distance == std::uint64_t{0}) {
      ++verdict.identical;
      continue;
    }
    ++verdict.differing;
    if (!distance)
      verdict.nanAgainstNumber = true;
    else
      verdict.largestUlps = std::max(verdict.largestUlps, *distance);
    verdict.largestRelative =
        std::max(verdict.largestRelative, relativeDifference(a.value, b.value));
    // The limit itself still agrees: with ulps 4, a distance of 4 passes and 5 is beyond. A NaN
    // against a number has no distance and is beyond any limit. Rows within the limit are listed
    // all the same.
    if (!distance || *distance > static_cast<std::uint64_t>(ulps))
      ++verdict.beyond;
    verdict.rows.push_back({i, distance, false});
  }
  return verdict;
}

void printReport(const ComparedRows &rows, const Verdict &verdict, const std::string &a,
                 const std::string &b, std::FILE *out) {
  std::fprintf(out, "A: %s\nB: %s\n", escapeControlBytes(a).c_str(), escapeControlBytes(b).c_str());
  const auto count = [out](const std::string &label, std::size_t n, const std::string &more) {
    std::fprintf(out, "%-17s %zu%s\n", (label + ":").c_str(), n, more.c_str());
  };
  count("rows compared", rows.inputs.rows, "");
  count("identical bits", verdict.identical, "");
  std::string largest;
  if (verdict.differing > 0) {
    char relative[32];
    std::snprintf(relative, sizeof relative, "%.3g", verdict.largestRelative);
    largest = " (largest " +
              (verdict.nanAgainstNumber ? std::string("a NaN against a number")
                                        : ulpText(verdict.largestUlps)) +
              ", largest relative difference " + relative + ")";
  }
  count("values differ", verdict.differing, largest);
  count("beyond " + ulpText(static_cast<std::uint64_t>(verdict.ulps)), verdict.beyond, "");
  count("one side fails", verdict.oneSideFails, "");
  count("messages differ", verdict.messagesDiffer, "");
  count("both fail alike", verdict.bothFailAlike, "");
  printRows(
      rows, verdict, "rows whose failures disagree", false,
      [](const Verdict::Row &row) { return row.failures; }, out);
  printRows(
      rows, verdict, "differing rows", true, [](const Verdict::Row &row) { return !row.failures; },
      out);
  std::fprintf(out, "\n%s\n", verdict.agrees() ? "the two agree" : "the two disagree");
}

// Writes all listed rows in input order, failures and value differences mixed, where printReport
// splits and shortens them. The caller has to flush the writer afterwards.
void writeDifferingRows(const ComparedRows &rows, const Verdict &verdict, CsvWriter &out) {
  out.text("row");
  for (const std::string &name : rows.names)
    out.text(name);
  for (const char *title : {"A", "B", "ulps"})
    out.text(title);
  out.endRecord();
  for (const Verdict::Row &row : verdict.rows) {
    out.text(std::to_string(row.row + 1));
    for (const std::vector<double> &argument : rows.inputs.arguments)
      out.number(argument[row.row]);
    for (const PointResult *result : {&rows.a[row.row], &rows.b[row.row]}) {
      if (result->ok)
        out.number(result->value);
      else
        out.text(result->message);
    }
    // Written as text, because a distance can exceed 2^53, beyond which a double cannot hold every
    // integer. The field is empty for a failure and nan for a NaN against a number.
    if (row.ulps)
      out.text(std::to_string(*row.ulps));
    else
      out.text(row.failures ? "" : "nan");
    out.endRecord();
  }
}

} // namespace plughost
