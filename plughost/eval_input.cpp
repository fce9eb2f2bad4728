/*
 * Turns the text given to eval, its options and its CSV input, into checked argument indices and
 * doubles. planArguments splits the function's arguments into those given a value by --set or
 * --feedback and the free ones. mapColumns pairs the free ones, in their order, with fields of the
 * CSV header, and CsvSource then stores each row's mapped fields in one array per free argument. A
 * sweep computes its values with Sweep::at instead. Errors are thrown as UsageError or InputError,
 * but CsvSource::fill hands an input error back beside the count of rows before it, so that those
 * can still be written.
 */
#include "eval_input.hpp"

#include "message_text.hpp"
#include "number_text.hpp"
#include "text_list.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace plughost {
namespace {

// Names from the input for a message: escaped, and cut, since a header may
// be as long as a line.
std::string shownNames(const std::vector<std::string> &names) {
  // Counted in bytes after escaping, which can lengthen the text; with the dots the result has at
  // most 203 bytes.
  constexpr std::size_t longest = 200;
  const std::string text = escapeControlBytes(join(names));
  return text.size() > longest ? text.substr(0, longest) + "..." : text;
}

// The result is a view into the caller's characters, so it must not outlive them. Text of blanks
// alone gives an empty view.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

// Keeps the order of `arguments`. Each index must lie within the shape's names; it is not checked
// here.
std::vector<std::string> namesOf(const FunctionShape &shape, const std::vector<int> &arguments) {
  std::vector<std::string> names;
  names.reserve(arguments.size());
  for (const int k : arguments)
    names.push_back(shape.argumentNames[static_cast<std::size_t>(k)]);
  return names;
}

double parseOptionNumber(std::string_view text, const std::string &option) {
  const ParsedNumber parsed = parseDouble(text);
  if (parsed.error != NumberError::none)
    throw UsageError(option + ": " + describeNumberError(parsed.error, text));
  return parsed.value;
}

// The argument `name` stands for: one of the shape's names, or an index.
int argumentIndex(const FunctionShape &shape, std::string_view name, const std::string &option) {
  // Names go before indices: if argument 0 were named "1", then "1" would mean argument 0, not
  // argument 1.
  for (int k = 0; k < shape.argumentCount(); ++k) {
    if (shape.argumentNames[static_cast<std::size_t>(k)] == name)
      return k;
  }
  int index = -1;
  const auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), index);
  // from_chars stops at the first character it cannot use, so without the test of `ptr` "1x" would
  // pass as 1. It does accept a minus sign, hence the test for a negative index.
  if (ec == std::errc() && ptr == name.data() + name.size() && index >= 0 &&
      index < shape.argumentCount())
    return index;
  throw UsageError(option + ": " + shape.identifier + " has no argument " + quoteForMessage(name) +
                   " (its arguments: " + join(shape.argumentNames) + ", or their indices from 0)");
}

std::pair<int, double> parseAssignment(const FunctionShape &shape, const std::string &text,
                                       const std::string &option) {
  // The first '=' splits, so "x=1=2" is the name "x" with the value text "1=2".
  const std::size_t equals = text.find('=');
  if (equals == std::string::npos)
    throw UsageError(option + " " + quoteForMessage(text) + ": expected NAME=VALUE");
  const std::string_view view = text;
  // A braced list is evaluated left to right, so when both halves are wrong the name is the one
  // reported.
  return {argumentIndex(shape, view.substr(0, equals), option),
          parseOptionNumber(view.substr(equals + 1), option + " " + escapeControlBytes(text))};
}

double parseSweepBound(std::string_view text, const std::string &option) {
  const double bound = parseOptionNumber(text, option);
  // Sweep::at interpolates between the bounds, and an infinite or NaN bound would spoil the points
  // between them.
  if (!std::isfinite(bound))
    throw UsageError(option + ": " + quoteForMessage(text) + " is not a finite number");
  return bound;
}

// When `text` is a number in the other decimal convention: what to do.
std::string otherDecimalHint(std::string_view text, const CsvFormat &format) {
  const char other = format.decimal == '.' ? ',' : '.';
  if (text.find(other) == std::string_view::npos)
    return {};
  std::string point(text);
  // Turning commas into points tests both conventions with one parser. "1,5" becomes "1.5" and
  // earns the hint; "1,2,3" becomes "1.2.3", which is no number, and earns none.
  std::replace(point.begin(), point.end(), ',', '.');
  if (parseDouble(point).error != NumberError::none)
    return {};
  return other == ','
             ? "; numbers take a decimal point (" + std::string(trimmed(point)) +
                   "), not a decimal comma: give --decimal ',' (with a --separator other than "
                   "',', such as ';') or save the CSV with '.' in numbers"
             : "; --decimal ',' takes numbers with a decimal comma, not a decimal point";
}

} // namespace

double Sweep::at(long long i) const {
  // The ends are taken as given.  Between them start + (stop - start) t
  // grows with t; when stop - start overflows (bounds of opposite signs near
  // the largest double) the weighted sum start (1 - t) + stop t takes over,
  // which cannot overflow and, with bounds of opposite signs, grows with t
  // too.  The clamp keeps rounding from stepping outside the range.
  if (i <= 0)
    return start;
  // Past this test i is at least 1 and at most count - 2, so count is at least 3 and the division
  // below never has a zero divisor.
  if (i >= count - 1)
    return stop;
  // For 0:10:5 and i = 1, t is 1/4 and the point is 0 + 10 * 0.25 = 2.5.
  const double t = static_cast<double>(i) / static_cast<double>(count - 1);
  const double width = stop - start;
  const double x = std::isfinite(width) ? start + width * t : start * (1.0 - t) + stop * t;
  // A sweep may run downwards, and std::clamp needs its lower limit first, hence the min and max.
  return std::clamp(x, std::min(start, stop), std::max(start, stop));
}

Sweep parseSweep(const std::string &text) {
  const std::size_t first = text.find(':');
  // Without a first colon `second` must be npos as well: first + 1 would wrap round to 0 and
  // search from the start again.
  const std::size_t second = first == std::string::npos ? first : text.find(':', first + 1);
  if (second == std::string::npos || text.find(':', second + 1) != std::string::npos)
    throw UsageError("--sweep " + quoteForMessage(text) + ": expected START:STOP:COUNT");
  Sweep sweep;
  const std::string_view view = text;
  sweep.start = parseSweepBound(view.substr(0, first), "--sweep START");
  // In "0:10:5" the colons are at 1 and 4, so STOP is the 4 - 1 - 1 = 2 characters from position
  // 2.
  sweep.stop = parseSweepBound(view.substr(first + 1, second - first - 1), "--sweep STOP");
  const std::string_view count = view.substr(second + 1);
  const auto [ptr, ec] = std::from_chars(count.data(), count.data() + count.size(), sweep.count);
  // The whole text must be used up, so "5.0" is refused at its point. Empty text and a count too
  // large for the type come back as an error in `ec`.
  if (ec != std::errc() || ptr != count.data() + count.size() || sweep.count < 1)
    throw UsageError("--sweep COUNT: " + quoteForMessage(count) + " is not a whole number >= 1");
  // One point is both the first and the last: START and STOP must be one
  // value, down to the sign of a zero.
  if (sweep.count == 1 &&
      (sweep.start != sweep.stop || std::signbit(sweep.start) != std::signbit(sweep.stop)))
    throw UsageError("--sweep with COUNT 1 needs START equal to STOP");
  return sweep;
}

// Afterwards each argument either has a value in `fixed` or has its index in `free`, not both.
// With arguments x, y and z, --set y=2 and --feedback z=0 leave `free` as {0}.
ArgumentPlan planArguments(const FunctionShape &shape, const EvalOptions &options) {
  ArgumentPlan plan;
  plan.fixed.resize(static_cast<std::size_t>(shape.argumentCount()));
  for (const std::string &assignment : options.sets) {
    const auto [index, value] = parseAssignment(shape, assignment, "--set");
    // Compares resolved indices, not spellings, so --set x=1 with --set 0=2 is a repeat when x is
    // argument 0.
    if (plan.fixed[static_cast<std::size_t>(index)])
      throw UsageError("--set gives " + shape.argumentNames[static_cast<std::size_t>(index)] +
                       " more than once");
    plan.fixed[static_cast<std::size_t>(index)] = value;
  }
  if (options.feedback) {
    const auto [index, initial] = parseAssignment(shape, *options.feedback, "--feedback");
    if (plan.fixed[static_cast<std::size_t>(index)])
      throw UsageError("--feedback " + shape.argumentNames[static_cast<std::size_t>(index)] +
                       " is also given by --set");
    plan.feedback = index;
    plan.fixed[static_cast<std::size_t>(index)] = initial; // the first row's value
  }
  // Runs after both options have filled `fixed`. The ascending order matters: mapColumns pairs
  // columns with arguments by their place in this list.
  for (int k = 0; k < shape.argumentCount(); ++k) {
    if (!plan.fixed[static_cast<std::size_t>(k)])
      plan.free.push_back(k);
  }
  return plan;
}

// Read as one CSV record, so a quoted column name may itself contain a comma.
std::vector<std::string> parseColumnList(std::string_view text) {
  CsvReader reader(text, "--columns");
  std::vector<std::string> names;
  try {
    if (reader.next()) {
      for (std::size_t i = 0; i < reader.size(); ++i)
        names.emplace_back(reader.field(i));
    }
    // A second record means the list was broken over lines. The throw lands in the catch below,
    // which gives it the same prefix and type as the reader's own errors.
    if (reader.next())
      throw InputError("a line break outside quotes");
  } catch (const InputError &error) {
    throw UsageError(std::string("--columns: ") + error.what());
  }
  if (names.empty())
    throw UsageError("--columns: no column names");
  return names;
}

// In the result, entry c of `fields` is the header position that feeds argument free[c], and
// `names` holds its title for messages. `header` must have the header as its current record, with
// at least one field.
ColumnMap mapColumns(const CsvReader &header, const std::vector<std::string> &columns,
                     const FunctionShape &shape, const std::vector<int> &free,
                     const std::string &inputName) {
  std::vector<std::string> names;
  names.reserve(header.size());
  for (std::size_t i = 0; i < header.size(); ++i)
    names.emplace_back(header.field(i));
  const std::vector<std::string> freeNames = namesOf(shape, free);
  // Spreadsheet programs in locales with a decimal comma separate fields
  // with ';'.  Said whatever the argument count: a one-column header with a
  // ';' in it would otherwise be taken for one name, and the first row's
  // decimal comma blamed instead.
  const bool namesAnArgument = std::find(shape.argumentNames.begin(), shape.argumentNames.end(),
                                         trimmed(names[0])) != shape.argumentNames.end();
  if (names.size() == 1 && header.format().separator != ';' &&
      names[0].find(';') != std::string::npos && !namesAnArgument)
    throw InputError(inputName + ": the header " + quoteForMessage(names[0]) +
                     " is split by ';', not ','; read it with --separator ';' (and --decimal ',' "
                     "when its numbers have decimal commas), or save the CSV with ',' between "
                     "fields and '.' in numbers");
  // Returns every match, so that callers can tell a missing column from a repeated one. Blanks
  // around either name do not count.
  const auto fieldsNamed = [&](std::string_view name) {
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (trimmed(names[i]) == trimmed(name))
        found.push_back(i);
    }
    return found;
  };

  ColumnMap map;
  if (!columns.empty()) {
    // Columns are matched to the free arguments by position, so the counts must agree.
    if (columns.size() != free.size())
      throw UsageError("--columns names " + std::to_string(columns.size()) + " column" +
                       (columns.size() == 1 ? "" : "s") + " but " + shape.identifier + " reads " +
                       std::to_string(free.size()) + " from the input (" + join(freeNames) + ")");
    for (const std::string &name : columns) {
      const std::vector<std::size_t> found = fieldsNamed(name);
      if (found.empty())
        throw InputError(inputName + " has no column " + quoteForMessage(name) +
                         " (its header: " + shownNames(names) + ")");
      if (found.size() > 1)
        throw InputError(inputName + " has more than one column " + quoteForMessage(name));
      // A column listed twice is accepted and feeds two arguments.
      map.fields.push_back(found.front());
    }
  } else if (std::any_of(shape.argumentNames.begin(), shape.argumentNames.end(),
                         [&](const std::string &name) { return !fieldsNamed(name).empty(); })) {
    // The header names arguments: every one read from the input, once each.
    std::vector<std::string> missing;
    // Follows the arguments' order, not the header's: for free x and y, the header "y,x" gives the
    // fields {1, 0}. Further columns are ignored. Missing names are gathered first, so that one
    // message lists them all.
    for (const std::string &name : freeNames) {
      const std::vector<std::size_t> found = fieldsNamed(name);
      if (found.size() > 1) {
        std::string message = inputName;
        message += " has more than one column " + name;
        message += " (its header: " + shownNames(names) + ")";
        throw InputError(message);
      }
      if (found.empty())
        missing.push_back(name);
      else
        map.fields.push_back(found.front());
    }
    if (!missing.empty())
      throw InputError(inputName + " has no column " + join(missing) +
                       " (its header: " + shownNames(names) + "); the header must name every " +
                       "argument read from the input (" + join(freeNames) +
                       ") or none, or choose the columns with --columns");
  } else {
    // Numbers where the names should be: a file without a header, whose
    // first row would otherwise be taken for one and lost.
    if (std::all_of(names.begin(), names.end(), [](const std::string &name) {
          return parseDouble(trimmed(name)).error == NumberError::none;
        }))
      throw InputError(inputName + " starts with numbers (" + shownNames(names) +
                       ") where a header row is required: name the columns in a first row (" +
                       join(freeNames) + ")");
    // No name matches, so position is the only link between columns and arguments, and a spare
    // column cannot be skipped.
    if (names.size() != free.size())
      throw InputError(inputName + " has " + std::to_string(names.size()) + " column" +
                       (names.size() == 1 ? "" : "s") + " but " + shape.identifier + " reads " +
                       std::to_string(free.size()) + " from it (" + join(freeNames) +
                       "); name them in the header or choose them with --columns");
    for (std::size_t i = 0; i < names.size(); ++i)
      map.fields.push_back(i);
  }
  for (const std::size_t field : map.fields)
    map.names.push_back(names[field]);
  return map;
}

// The reader must still be on the header record, whose field count becomes the width required of
// each row.
CsvSource::CsvSource(CsvReader &reader, ColumnMap map)
    : reader_(reader), map_(std::move(map)), headerSize_(reader.size()) {}

// For a reader whose current record is not the header: the caller passes the width.
CsvSource::CsvSource(CsvReader &reader, ColumnMap map, std::size_t headerSize)
    : reader_(reader), map_(std::move(map)), headerSize_(headerSize) {}

// Parses the current record into row n of `columns`, or returns what is wrong with it. After an
// error row n may be partly overwritten, so the caller must not count it.
std::optional<std::string> CsvSource::rowError(std::vector<std::vector<double>> &columns,
                                               std::size_t n) {
  const CsvFormat &format = reader_.format();
  // Checked before any field is fetched, since the mapped positions are known to exist only in a
  // record as wide as the header. Under the header "x", the row "1,5" has two fields, and joined
  // as "1.5" they make a number, which brings the hint.
  if (reader_.size() != headerSize_) {
    std::string message = reader_.where() + ": " + std::to_string(reader_.size()) +
                          " fields where the header has " + std::to_string(headerSize_);
    // One number cut in two by its decimal comma.
    if (format.separator == ',' && headerSize_ == 1 && reader_.size() == 2 &&
        parseDouble(std::string(reader_.field(0)) + "." + std::string(reader_.field(1))).error ==
            NumberError::none)
      message += "; if the numbers have decimal commas, read the file with --separator ';' "
                 "--decimal ','";
    return message;
  }
  for (std::size_t c = 0; c < map_.fields.size(); ++c) {
    const std::string_view text = reader_.field(map_.fields[c]);
    const ParsedNumber parsed = parseCsvNumber(text, format);
    if (parsed.error != NumberError::none) {
      return reader_.where() + ", column " + std::to_string(map_.fields[c] + 1) + " (" +
             shownNames({map_.names[c]}) + "): " + describeNumberError(parsed.error, text) +
             otherDecimalHint(text, format);
    }
    columns[c][n] = parsed.value;
  }
  return std::nullopt;
}

// Returns the rows stored, at most `capacity`. Fewer with `pending` unset means the input has
// ended; with `pending` set, the error comes right after those rows. `columns` needs an array of
// at least `capacity` values for each mapped field.
std::size_t CsvSource::fill(std::vector<std::vector<double>> &columns, std::size_t capacity,
                            std::optional<std::string> &pending) {
  std::size_t n = 0;
  // As wide as the header, not the map: the one-pass read parses unmapped fields too.
  rowValues_.resize(headerSize_);
  try {
    while (n < capacity) {
      // A row of numbers and nothing else, in one pass; any other record,
      // and a row after rows without values (an error then), below.
      if (!emptyRowsError_ && reader_.nextNumbers(rowValues_.data(), headerSize_)) {
        for (std::size_t c = 0; c < map_.fields.size(); ++c)
          columns[c][n] = rowValues_[map_.fields[c]];
        ++n;
        continue;
      }
      if (!reader_.next())
        break;
      const bool empty = reader_.allFieldsEmpty();
      std::optional<std::string> error = rowError(columns, n);
      if (empty) {
        // Only the first such row is kept, as a member, so that it is remembered when the next row
        // with values falls in a later call. Empty rows at the end of the input therefore raise no
        // error.
        if (!emptyRowsError_)
          emptyRowsError_ = error.value_or(reader_.where() + ": a row without values");
        // n stays put, so the next row overwrites anything stored for this one.
        continue;
      }
      // Comes before this row's own error, because the empty row stands earlier in the input.
      if (emptyRowsError_) {
        pending = emptyRowsError_;
        return n;
      }
      if (error) {
        pending = std::move(error);
        return n;
      }
      ++n;
    }
  } catch (const InputError &error) {
    // The reader itself failed; the n rows already stored still count.
    pending = error.what();
  }
  return n;
}

} // namespace plughost
