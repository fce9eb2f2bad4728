// The rows of plughost compare and what is made of them: the result CSVs it
// reads, the judgement of every row, the report and the CSV of differing
// rows.  Apart from the children, so that the tests can drive it in-process.
#pragma once

#include "csv.hpp"
#include "function_shape.hpp"
#include "point_result.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace plughost {

// The points both sides are evaluated at: one array per argument.
struct Inputs {
  std::vector<std::vector<double>> arguments;
  std::size_t rows = 0;
};

// A CSV as eval writes it: the argument columns, then the result column.
// A result field that is not a number is the message of a failing row.
struct ResultTable {
  std::string source; // the file's name, for messages
  std::vector<std::string> names;
  std::string resultName;
  std::vector<std::vector<double>> arguments;
  std::vector<PointResult> results;
  std::size_t rows = 0;
};
// Throws InputError.
ResultTable readResultTable(const std::string &file);
ResultTable readResultTable(CsvReader &reader, const std::string &source);
// The shape a table gives when no library says it: its header's names.
FunctionShape tableShape(const ResultTable &table);
// Two tables hold the same argument columns, row for row, bit for bit;
// throws InputError naming the first row where they do not.
void requireSameInputs(const ResultTable &a, const ResultTable &b);

// The distance in units in the last place: how many doubles lie between
// `a` and `b`, counting -0 and +0 as neighbours.  0 for two NaNs; nullopt
// for a NaN against a number.
std::optional<std::uint64_t> ulpDistance(double a, double b);
// |a - b| relative to the larger magnitude; 0 for the same value (two
// NaNs, or two zeros), infinity where either side is not finite.
double relativeDifference(double a, double b);

struct ComparedRows {
  std::vector<std::string> names; // the arguments'
  Inputs inputs;
  std::vector<PointResult> a, b;
};

struct Verdict {
  long long ulps = 0; // the distance that still agrees
  std::size_t identical = 0;
  std::size_t differing = 0; // values whose bits differ
  std::size_t beyond = 0;    // ... by more than `ulps`
  std::size_t oneSideFails = 0;
  std::size_t messagesDiffer = 0;
  std::size_t bothFailAlike = 0;
  std::uint64_t largestUlps = 0;
  bool nanAgainstNumber = false;
  double largestRelative = 0.0;
  struct Row {
    std::size_t row = 0;               // from 0
    std::optional<std::uint64_t> ulps; // for differing values
    bool failures = false;             // the failures disagree
  };
  std::vector<Row> rows; // every row that differs, in order

  bool agrees() const { return beyond == 0 && oneSideFails == 0 && messagesDiffer == 0; }
};
Verdict judge(const ComparedRows &rows, long long ulps);

// The report on standard output: the counts, the rows whose failures
// disagree, and the first differing rows.
void printReport(const ComparedRows &rows, const Verdict &verdict, const std::string &a,
                 const std::string &b, std::FILE *out);
// Every differing row: row, the arguments, A, B (a value, or a failure's
// message) and the ulps.
void writeDifferingRows(const ComparedRows &rows, const Verdict &verdict, CsvWriter &out);

} // namespace plughost
