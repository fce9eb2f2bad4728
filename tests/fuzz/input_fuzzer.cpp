// Fuzz target for the input side of plughost: the command line, the eval
// options read against a function's arguments, the sweep, the column
// matching and the CSV rows, all without a plug-in.  Every input must be
// read or refused with one error line; a sweep must hit START and STOP
// exactly and stay between them.  A violation aborts.
//
// Input layout:
//   byte 0  the function: one of the family, in the order of the list of
//           functions (their argument names), or one with three arguments
//           arg0..arg2
//   then    command-line words after "plughost", each ended by a NUL; an
//           empty word (two NULs in a row) ends the list
//   then    the CSV input
#include "command_line.hpp"
#include "eval_input.hpp"
#include "function_list.hpp"
#include "function_shape.hpp"
#include "fuzz_target.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void violation(const char *what, std::string_view detail) {
  std::fprintf(stderr, "input fuzzer: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// An error must be one non-empty line of text (TAB allowed).
void checkMessage(std::string_view message) {
  if (message.empty())
    violation("empty error message", message);
  for (const char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f)
      violation("control byte in an error message", message);
  }
}

plughost::FunctionShape shapeFor(std::uint8_t choice) {
  const std::size_t which = choice % (functions::all.size() + 1);
  if (which < functions::all.size()) {
    const functions::Facts &facts = functions::all[which];
    std::vector<std::string> names;
    for (const plugin::Argument &argument : facts.arguments)
      names.emplace_back(argument.name);
    return plughost::shapeFor(facts.identifier, facts.argCount(), "fuzz", names, "fuzz");
  }
  return plughost::shapeFor("PLUG_other_v1", 3, "fuzz");
}

void checkSweep(const plughost::Sweep &sweep) {
  const double low = std::min(sweep.start, sweep.stop), high = std::max(sweep.start, sweep.stop);
  if (std::bit_cast<std::uint64_t>(sweep.at(0)) != std::bit_cast<std::uint64_t>(sweep.start))
    violation("the first sweep point is not START", "");
  if (std::bit_cast<std::uint64_t>(sweep.at(sweep.count - 1)) !=
      std::bit_cast<std::uint64_t>(sweep.stop))
    violation("the last sweep point is not STOP", "");
  // The first and last few hundred points, where rounding is likeliest to
  // step out of the range.
  const long long probes = std::min<long long>(sweep.count, 300);
  for (long long k = 0; k < probes; ++k) {
    for (const long long i : {k, sweep.count - 1 - k}) {
      const double x = sweep.at(i);
      if (!std::isfinite(x) || x < low || x > high)
        violation("a sweep point outside START..STOP", std::to_string(x));
    }
  }
}

void readRows(std::string_view csv, const plughost::FunctionShape &shape,
              const plughost::EvalOptions &options, const plughost::ArgumentPlan &plan) {
  plughost::CsvReader reader(csv, "the input");
  if (!reader.next())
    return;
  plughost::CsvSource source(
      reader, plughost::mapColumns(reader, options.columns, shape, plan.free, "the input"));
  constexpr std::size_t block = 7;
  std::vector<std::vector<double>> columns(plan.free.size(), std::vector<double>(block));
  std::optional<std::string> pending;
  while (source.fill(columns, block, pending) == block && !pending) {
  }
  if (pending)
    checkMessage(*pending);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0)
    return 0;
  const std::string_view bytes(reinterpret_cast<const char *>(data), size);
  const plughost::FunctionShape shape = shapeFor(data[0]);
  std::vector<std::string> words = {"plughost"};
  std::size_t position = 1;
  while (position < bytes.size()) {
    const std::size_t end = std::min(bytes.find('\0', position), bytes.size());
    const std::string_view word = bytes.substr(position, end - position);
    position = end + 1;
    if (word.empty())
      break;
    words.emplace_back(word);
  }
  const std::string_view csv = position < bytes.size() ? bytes.substr(position) : "";
  std::vector<const char *> argv;
  argv.reserve(words.size());
  for (const std::string &word : words)
    argv.push_back(word.c_str());

  try {
    const plughost::CommandLine line =
        plughost::parseCommandLine(static_cast<int>(argv.size()), argv.data());
    if (line.command != plughost::CommandLine::Command::eval)
      return 0;
    const plughost::EvalOptions &options = line.eval;
    const plughost::ArgumentPlan plan = plughost::planArguments(shape, options);
    if (options.sweep)
      checkSweep(plughost::parseSweep(*options.sweep));
    else if (!plan.free.empty())
      readRows(csv, shape, options, plan);
  } catch (const plughost::UsageError &error) {
    checkMessage(error.what());
  } catch (const plughost::InputError &error) {
    checkMessage(error.what());
  }
  return 0;
}
