// plughost check: the interface contract, as far as it can be seen from
// outside the library.  Every rule runs in a child process of its own (see
// isolation.hpp), so a rule starts from a freshly loaded library (empty
// last-error slot) and a library that crashes, hangs or ends the process,
// even while it is being loaded, fails that rule instead of ending the check.
#include "call_block.hpp"
#include "commands.hpp"
#include "description_reader.hpp"
#include "function_shape.hpp"
#include "isolation.hpp"
#include "library_exports.hpp"
#include "number_text.hpp"
#include "path_text.hpp"
#include "plugin.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace plughost {
namespace {

// A default-constructed Outcome is a pass without a note, so a rule that reaches `return {};` has
// passed. A pass that could not test everything says so in `detail`.
struct Outcome {
  bool pass = true;
  std::string detail; // why it failed, or a note on a pass
};

Outcome failed(std::string detail) { return {false, std::move(detail)}; }

// A NUL-terminated run of printable ASCII, as every message must be.
bool isPrintableText(const char *text) {
  // The scan stops after 4096 bytes, so a text with no NUL in that range is refused instead of
  // being followed further. The longest text accepted has 4095 characters, and an empty one
  // passes. `text` must not be null; the callers test that first.
  constexpr std::size_t longest = 4096;
  for (std::size_t i = 0; i < longest; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0)
      return true;
    // Tab and line feed lie below 0x20 and fail as well, so an accepted text is a single line.
    if (c < 0x20 || c > 0x7e)
      return false;
  }
  return false;
}

std::string show(const char *message) { return quotePluginMessage(message); }

// Arrays for one call: `argCount + 1` input columns (so that a call with
// one argument too many still passes valid pointers) of ordinary values.
struct Block : CallBlock {
  Block(int argCount, int points, int seed = 0)
      : CallBlock(static_cast<std::size_t>(argCount) + 1, static_cast<std::size_t>(points)) {
    for (std::size_t k = 0; k < columnCount(); ++k) {
      for (int i = 0; i < points; ++i) {
        // With seed 0, row 1 of column 0 gives 104729, remainder 729 and the value 1.229. The
        // values stay between 0.5 and 4.499, and another seed shifts the pattern, which gives each
        // thread of the concurrency rule inputs of its own.
        const auto mixed =
            static_cast<unsigned>(seed * 7919 + i * 104729 + static_cast<int>(k) * 31);
        column(k)[static_cast<std::size_t>(i)] = 0.5 + static_cast<double>(mixed % 4000U) / 1000.0;
      }
    }
  }
};

// Each rule is one method without parameters, reached through the table in rules(). The rules take
// `id_` and `argCount_` as what the library accepts and derive their wrong calls from them.
// Several rules depend on what the last-error slot holds when they start, so one process should
// run one rule only.
class Checker {
public:
  Checker(const Plugin &plugin, std::string identifier, int argCount)
      : plugin_(plugin), id_(std::move(identifier)), argCount_(argCount) {}

  // Runs the rule with the id `id`.
  Outcome run(const std::string &id);

  // The outputs are reset first, so a block used for several calls shows only what the latest call
  // wrote. `argCount` may differ from `argCount_`, since the rules also make calls that have to
  // fail.
  int call(const std::string &name, int argCount, Block &block) const {
    block.resetOutputs();
    return block.call(plugin_.evalFunction(), name.c_str(), argCount);
  }
  const char *slot() const { return plugin_.lastError(); }

  // A failing call that must leave outputs alone and set a valid message.
  Outcome expectRejected(const std::string &name, int argCount, const std::string &what) const {
    // The block is sized from `argCount_` and not from the `argCount` under test, which can be -1
    // and would then leave no columns.
    Block block(argCount_, 4);
    if (call(name, argCount, block) != PLUGIN_FAILED)
      return failed(what + " returns success");
    if (!block.allUntouched())
      return failed(what + " writes outputs");
    const char *message = slot();
    if (!message)
      return failed(what + " leaves getLastError null");
    if (!isPrintableText(message))
      return failed(what + " sets a message that is not printable text");
    return {};
  }

  // Two sources are combined: the plugin's own list tells what is missing, and the symbol table
  // tells what is there beyond the four names. When the table cannot be read, extra exports cannot
  // be seen, and the rule passes with a note if nothing is missing.
  Outcome exports() {
    const std::vector<std::string> missing = plugin_.missingExports();
    std::string detail;
    for (const std::string &name : missing)
      detail += (detail.empty() ? "missing " : ", ") + name;
    const auto symbols = exportedSymbols(plugin_.path());
    if (!symbols)
      return {missing.empty(),
              missing.empty() ? "symbol table not readable; the four are there" : detail};
    static const std::set<std::string> four = {"eval", "getLastError", "init", "return_test_yaml"};
    std::string extra;
    for (const std::string &name : *symbols) {
      if (!four.contains(name))
        extra += (extra.empty() ? "" : ", ") + name;
    }
    // Both findings can stand in one detail, as in "missing init; also exports helper". An empty
    // detail is what makes the rule pass.
    if (!extra.empty())
      detail += (detail.empty() ? "" : "; ") + ("also exports " + extra);
    return {detail.empty(), detail};
  }

  Outcome initReturnsOne() {
    int anything = 42;
    // Both calls are made before either result is judged, so a failure reports the two values side
    // by side.
    const int withNull = plugin_.init(nullptr);
    const int withPointer = plugin_.init(&anything);
    if (withNull != 1 || withPointer != 1)
      return failed("returns " + std::to_string(withNull) + " and " + std::to_string(withPointer));
    return {};
  }

  // This holds only while no eval call has been made in the process, so nothing that can fail may
  // be put in front of it.
  Outcome slotNullAtLoad() {
    if (const char *message = slot())
      return failed("it gives " + show(message));
    return {};
  }

  // Stability is judged by address: the same text at a new address fails the rule.
  Outcome stableTestYaml() {
    const char *first = plugin_.testYaml();
    if (!first)
      return failed("returns null");
    if (!isPrintableText(first))
      return failed("returns text that is not printable");
    // The rule requires only return_test_yaml, so the eval calls are made just when eval and
    // getLastError are there. One wrong and one ordinary call stand between the first read and the
    // later ones, to show whether evaluating moves the text; their results do not matter here.
    if (plugin_.evalFunction() && plugin_.getLastErrorFunction()) {
      Block block(argCount_, 4);
      call(id_ + "?", argCount_, block);
      call(id_, argCount_, block);
    }
    for (int i = 0; i < 3; ++i) {
      if (plugin_.testYaml() != first)
        return failed("returns another pointer on a later call");
    }
    return {};
  }

  // For "sin" the names are "sinx", "", "sin ", "si" and "Sin". A library that compares only a
  // prefix, trims blanks or ignores case accepts at least one of them.
  std::vector<std::string> wrongNames() const {
    std::vector<std::string> names = {id_ + "x", "", id_ + " "};
    if (!id_.empty())
      names.push_back(id_.substr(0, id_.size() - 1));
    std::string otherCase = id_;
    // Flipping bit 0x20 changes case only for ASCII letters, as from 'a' (0x61) to 'A' (0x41). An
    // identifier without such a letter gets no variant of this kind.
    const auto letter = std::find_if(otherCase.begin(), otherCase.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
    if (letter != otherCase.end()) {
      *letter = static_cast<char>(*letter ^ 0x20);
      names.push_back(otherCase);
    }
    return names;
  }

  // For 3 arguments the counts are 0, 2, 4 and -1. For 1 argument, 0 comes up twice and is kept
  // once; for none, -1 and 1 remain. Without the comparison with `argCount_` the accepted count
  // would be tried as a wrong one.
  std::vector<int> wrongCounts() const {
    std::vector<int> counts;
    for (const int count : {0, argCount_ - 1, argCount_ + 1, -1}) {
      if (count != argCount_ && std::find(counts.begin(), counts.end(), count) == counts.end())
        counts.push_back(count);
    }
    return counts;
  }

  Outcome wrongIdentifier() {
    for (const std::string &name : wrongNames()) {
      // The name is quoted in the detail because an empty name, or one that ends in a blank, could
      // not be recognised otherwise.
      if (Outcome outcome = expectRejected(name, argCount_, "identifier " + quoteForMessage(name));
          !outcome.pass)
        return outcome;
    }
    return {};
  }

  // The stated count is looked at only after the call has been refused in the proper way. A
  // message in which no count is found is not held against the library.
  Outcome wrongCount() {
    for (const int count : wrongCounts()) {
      if (Outcome outcome = expectRejected(id_, count, "argCount " + std::to_string(count));
          !outcome.pass)
        return outcome;
      // A message that states a count must state the one the library takes.
      if (const std::optional<int> stated = countFromMessage(slot());
          stated && *stated != argCount_)
        return failed("argCount " + std::to_string(count) + " gives " + show(slot()) +
                      ", but the library takes " + std::to_string(argCount_));
    }
    return {};
  }

  // The description in the file, if any, against what the library answers.
  Outcome describedAsItIs() {
    const DescriptionRead read = readDescription(plugin_.path());
    if (read.state == DescriptionRead::State::none)
      return {}; // nothing to compare: a library without one works as before
    if (read.state == DescriptionRead::State::invalid)
      return failed("the description is not valid: " + escapeControlBytes(read.problem));
    // The answers come from calls made now, in this process, while the description was read from
    // the library file, so the comparison sets behaviour against claim.
    const Answers answers = probeAnswers(plugin_, id_);
    const std::vector<std::string> differences = descriptionDisagreements(
        *read.description, id_, argCount_, answers.wrongIdentifier, answers.countProbe);
    // All differences are collected instead of stopping at the first, so one run shows everything
    // that has to be corrected in the description.
    std::string detail;
    for (const std::string &difference : differences)
      detail += (detail.empty() ? "" : "; ") + difference;
    return {detail.empty(), escapeControlBytes(detail)};
  }

  // Three failing calls are compared: wrong name, wrong count, then both at once. The third has to
  // give the message of the first, which shows that the name is tested before the count.
  Outcome identifierFirst() {
    Block block(argCount_, 4);
    call(id_ + "x", argCount_, block);
    const char *identifierMessage = slot();
    call(id_, argCount_ + 1, block);
    const char *countMessage = slot();
    call(id_ + "x", argCount_ + 1, block);
    const char *both = slot();
    // Equal addresses or equal text count as the same message. A null matches only another null
    // and is never handed to strcmp.
    if (both != identifierMessage &&
        !(both && identifierMessage && !std::strcmp(both, identifierMessage)))
      return failed("a wrong identifier with a wrong count gives " + show(both) + ", not " +
                    show(identifierMessage));
    if (identifierMessage == countMessage ||
        (identifierMessage && countMessage && !std::strcmp(identifierMessage, countMessage)))
      return {true, "both failures give the same message, so the order cannot be seen"};
    return {};
  }

  Outcome emptyBlocks() {
    std::vector<double> outputs(4, untouched);
    // Both input pointers are null, so a library that reads inputs for an empty block crashes this
    // child and thereby fails the rule.
    auto empty = [&](int pointCount) {
      return plugin_.evalFunction()(id_.c_str(), argCount_, nullptr, nullptr, pointCount,
                                    outputs.data());
    };
    // INT_MIN is the extreme case: an int cannot hold its negation, and subtracting 1 from it
    // overflows, so arithmetic on the count before the sign test can go wrong here.
    for (const int pointCount : {0, -1, INT_MIN}) {
      const std::string what = "pointCount " + std::to_string(pointCount);
      if (empty(pointCount) != PLUGIN_OK)
        return failed(what + " fails with " + show(slot()));
      if (!std::all_of(outputs.begin(), outputs.end(), isUntouched))
        return failed(what + " writes outputs");
      // No failing call has been made so far in this process, so the slot must still be null.
      if (slot())
        return failed(what + " sets the message " + show(slot()));
    }
    // The second half starts with a message already in the slot: an empty call must neither clear
    // nor replace it, which the address before and after shows.
    Block block(argCount_, 4);
    call(id_ + "x", argCount_, block);
    const char *before = slot();
    empty(0);
    if (slot() != before)
      return failed("pointCount 0 after a failure changes the message to " + show(slot()));
    return {};
  }

  // A deliberate failure fills the slot first, since with a null slot there would be no message to
  // keep. Addresses are compared, so a copy of the same text elsewhere does not count as kept.
  Outcome successKeepsMessage() {
    Block block(argCount_, 64);
    call(id_ + "x", argCount_, block);
    const char *message = slot();
    if (!message)
      return failed("a wrong identifier leaves getLastError null");
    std::string note;
    if (call(id_, argCount_, block) != PLUGIN_OK) {
      note = "the sample block fails, so only a zero-point call was checked";
      plugin_.evalFunction()(id_.c_str(), argCount_, nullptr, nullptr, 0, block.outputs().data());
    }
    if (slot() != message)
      return failed("after the successful call getLastError gives " + show(slot()) + ", not " +
                    show(message));
    return {true, note};
  }

  // The calls go count, name, count. The last one must bring back the address the first one gave,
  // which shows that the name message in between was replaced and that the same failure yields the
  // same pointer.
  Outcome failureReplacesMessage() {
    Block block(argCount_, 4);
    call(id_, argCount_ + 1, block);
    const char *countMessage = slot();
    call(id_ + "x", argCount_, block);
    const char *identifierMessage = slot();
    if (!countMessage || !identifierMessage)
      return failed("a failure leaves getLastError null");
    if (countMessage == identifierMessage)
      return {true, "both failures give the same message, so a replacement cannot be seen"};
    call(id_, argCount_ + 1, block);
    if (slot() != countMessage)
      return failed("a wrong count after a wrong identifier leaves " + show(slot()) +
                    " instead of " + show(countMessage));
    return {};
  }

  // Eight threads each repeat one block 16 times and compare every round with a serial run on the
  // same inputs. Blocks of 4096 points make it likely that the calls overlap.
  Outcome concurrency() {
    constexpr int threads = 8;
    constexpr int points = 4096;
    constexpr int rounds = 16;
    std::vector<Block> serial;
    std::vector<int> serialResults;
    serial.reserve(threads);
    serialResults.reserve(threads);
    // The serial results are taken before any worker exists, so no other call can disturb them.
    // Seeds 1 to 8 make the blocks differ, so values leaking from one thread's call into another's
    // can show up.
    for (int t = 0; t < threads; ++t) {
      serial.emplace_back(argCount_, points, t + 1);
      serialResults.push_back(call(id_, argCount_, serial.back()));
    }
    // The same seeds give the same inputs as in the serial blocks, but each worker writes to
    // outputs of its own.
    std::vector<Block> parallel;
    parallel.reserve(threads);
    for (int t = 0; t < threads; ++t)
      parallel.emplace_back(argCount_, points, t + 1);
    // Each worker writes only its own entry, and the entries are read after the joins, so no lock
    // is needed. An empty string means no mismatch.
    std::vector<std::string> mismatch(threads);
    // The threads start their calls together.  A spin, not std::latch: the
    // waiting behind std::latch can miss its wake-up in MinGW's C++ runtime
    // (seen as a rare hang under Wine).
    std::atomic<int> notYetStarted{threads};
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        Block &block = parallel[static_cast<std::size_t>(t)];
        const Block &expected = serial[static_cast<std::size_t>(t)];
        // Each worker counts down from 8 and waits for 0, so no call begins before the last worker
        // is running.
        notYetStarted.fetch_sub(1);
        while (notYetStarted.load() > 0)
          std::this_thread::yield();
        for (int round = 0; round < rounds && mismatch[static_cast<std::size_t>(t)].empty();
             ++round) {
          const int result = call(id_, argCount_, block);
          if (result != serialResults[static_cast<std::size_t>(t)]) {
            mismatch[static_cast<std::size_t>(t)] =
                "thread " + std::to_string(t) + " returns " + std::to_string(result) +
                " where the serial call returned " +
                std::to_string(serialResults[static_cast<std::size_t>(t)]);
            break;
          }
          for (int i = 0; i < points; ++i) {
            const double got = block.outputs()[static_cast<std::size_t>(i)];
            const double want = expected.outputs()[static_cast<std::size_t>(i)];
            // Bits are compared, not values: a NaN matches the identical NaN, which == would deny,
            // and 0.0 differs from -0.0, which == would hide.
            if (std::bit_cast<std::uint64_t>(got) != std::bit_cast<std::uint64_t>(want)) {
              mismatch[static_cast<std::size_t>(t)] =
                  "thread " + std::to_string(t) + ", point " + std::to_string(i) + ": " +
                  formatDouble(got) + " where the serial call gave " + formatDouble(want);
              break;
            }
          }
        }
      });
    }
    for (std::thread &worker : workers)
      worker.join();
    for (const std::string &problem : mismatch) {
      if (!problem.empty())
        return failed(problem);
    }
    return {};
  }

private:
  // Not owned: the plugin must outlive the Checker.
  const Plugin &plugin_;
  std::string id_;
  int argCount_;
};

struct Rule {
  // An id must not contain a space, because the child cuts the task "rule ID COUNT" at the first
  // space after the id.
  const char *id; // stable: scripts and tests find a rule by it
  const char *text;
  Outcome (Checker::*check)();
  // When one of these is missing, runCheck fails the rule without starting a child. The exports
  // rule lists none, because missing exports are what it reports.
  std::vector<std::string> needs; // the exports it calls
};

// The exports each rule calls, beside the ones named in its own text.
const std::vector<std::string> evalExports = {"eval", "getLastError"};

const std::vector<Rule> &rules() {
  // Rules run and are printed in this order. A new entry must list in its last field each export
  // that its method calls without testing for it first.
  static const std::vector<Rule> table = {
      {"exports",
       "exports exactly init, eval, getLastError and return_test_yaml",
       &Checker::exports,
       {}},
      {"init", "init returns 1", &Checker::initReturnsOne, {"init"}},
      {"null-at-load",
       "getLastError is null after loading",
       &Checker::slotNullAtLoad,
       {"getLastError"}},
      {"stable-yaml",
       "return_test_yaml returns the same string on every call",
       &Checker::stableTestYaml,
       {"return_test_yaml"}},
      {"wrong-id", "a wrong identifier fails without touching outputs", &Checker::wrongIdentifier,
       evalExports},
      {"wrong-count", "a wrong argument count fails without touching outputs", &Checker::wrongCount,
       evalExports},
      {"id-first", "a wrong identifier is reported before a wrong count", &Checker::identifierFirst,
       evalExports},
      {"empty-block", "pointCount 0 and negative succeed without touching inputs or outputs",
       &Checker::emptyBlocks, evalExports},
      {"keeps-message", "a successful call keeps the last message", &Checker::successKeepsMessage,
       evalExports},
      {"replaces-message", "a failing call replaces the message", &Checker::failureReplacesMessage,
       evalExports},
      {"threads", "concurrent calls give the same outputs as serial calls", &Checker::concurrency,
       evalExports},
      {"description", "the library's description agrees with what the library does",
       &Checker::describedAsItIs, evalExports},
  };
  return table;
}

Outcome Checker::run(const std::string &id) {
  for (const Rule &rule : rules()) {
    if (id == rule.id)
      return (this->*rule.check)();
  }
  return failed("no rule " + quoteForMessage(id));
}

// What the shape child finds: the exports the library lacks and its
// argument count.  One line: MISSING<tab>COUNT<tab>ERROR.
struct Shape {
  std::vector<std::string> missing;
  int count = 0;
  // A non-empty error ends the whole check with a UsageError before any rule runs.
  std::string error; // why the count cannot be found
};

// With eval and init missing and a count of 0, the line is "eval,init", a tab, "0", a tab and an
// empty error. The error goes last because it is free text.
std::string encode(const Shape &shape) {
  std::string missing;
  for (const std::string &name : shape.missing)
    missing += (missing.empty() ? "" : ",") + name;
  return missing + "\t" + std::to_string(shape.count) + "\t" + shape.error;
}

// Only the first two tabs separate fields, so a tab inside the error text survives.
Shape decode(const std::string &line) {
  Shape shape;
  const std::size_t first = line.find('\t');
  const std::size_t second = line.find('\t', first + 1);
  std::string missing = line.substr(0, first);
  // For "eval,init" the first comma is at 4, which gives "eval" and moves `begin` to 5. No comma
  // follows, so the end falls back to the size, 9, and gives "init". An empty text gives no names.
  for (std::size_t begin = 0; begin < missing.size();) {
    const std::size_t end = std::min(missing.find(',', begin), missing.size());
    shape.missing.push_back(missing.substr(begin, end - begin));
    begin = end + 1;
  }
  shape.count = std::atoi(line.substr(first + 1, second - first - 1).c_str());
  shape.error = second == std::string::npos ? "" : line.substr(second + 1);
  return shape;
}

// The children's side: one task, the answer to the parent.
int runCheckTask(const LibraryOptions &options) {
  const std::string &task = isolation::task();
  // Missing exports are tolerated on loading, since the shape task has to report them and rules
  // that do not need them still run.
  const Plugin plugin = isolation::load(pathFromUtf8(options.library), Plugin::Exports::optional);
  const std::string id = options.id.value_or(plugin.identifier());
  if (task == "shape") {
    Shape shape;
    shape.missing = plugin.missingExports();
    // Without both functions the library cannot be probed. The count is then the given one or 0,
    // and the rules that need these exports are not started.
    if (!plugin.evalFunction() || !plugin.getLastErrorFunction()) {
      shape.count = options.args.value_or(0);
    } else if (options.args) {
      // Taken as given: a count the library refuses fails the rules, as it
      // should.  An identifier it refuses would fail them all for nothing.
      const isolation::Watch watch(plugin.path(), "eval");
      shape.count = *options.args;
      if (const Answers answers = probeAnswers(plugin, id); answers.identifierRefused())
        shape.error = refusedIdentifierMessage(plugin, id, answers.countProbe,
                                               readDescription(plugin.path()));
    } else {
      const isolation::Watch watch(plugin.path(), "eval");
      // An exception cannot reach the parent process, so its text travels in the shape and the
      // parent throws it again as a UsageError.
      try {
        shape.count = resolveShape(plugin, options).argumentCount();
      } catch (const UsageError &error) {
        shape.error = error.what();
      }
    }
    isolation::answer(encode(shape));
    return 0;
  }
  // "rule ID COUNT"
  const std::size_t space = task.find(' ', 5);
  // In "rule init 2" the space after the id is at 9, so positions 5 to 8 give "init" and the rest
  // gives 2.
  const std::string ruleId = task.substr(5, space - 5);
  const int count = std::atoi(task.substr(space + 1).c_str());
  Outcome outcome;
  {
    const isolation::Watch watch(plugin.path(), "rule");
    // An exception thrown while the rule runs becomes that rule's failure, so the parent still
    // gets an answer with the reason.
    try {
      outcome = Checker(plugin, id, count).run(ruleId);
    } catch (const std::exception &error) {
      outcome = failed(error.what());
    }
  }
  // The first character is the verdict, so even a pass without a note sends one byte, and the
  // parent can treat an empty answer as none.
  isolation::answer((outcome.pass ? "P" : "F") + outcome.detail);
  return 0;
}

// How a rule's child ended, as the rule's outcome.
Outcome ruleOutcome(const isolation::Outcome &child) {
  // A fault is looked at before the answer, so a child that answers and then faults still fails
  // its rule.
  if (child.faulted())
    return failed(child.describe());
  if (!child.answer || child.answer->empty())
    return failed("the rule ended with exit status " + std::to_string(child.status) +
                  " and no answer");
  return {(*child.answer)[0] == 'P', child.answer->substr(1)};
}

} // namespace

int runCheck(const LibraryOptions &options) {
  // Parent and child enter through the same function. The child leaves here, so it neither prints
  // the report nor starts children of its own.
  if (isolation::inChild())
    return runCheckTask(options);

  // The parent reads the library's bytes but does not load it, so the default identifier comes
  // from the file name: "sin.dll" gives "sin".
  const std::string id = options.id.value_or(utf8Text(pathFromUtf8(options.library).stem()));
  const DescriptionRead description =
      readDescription(readLibraryBytes(pathFromUtf8(options.library)));
  const std::vector<std::string> givenNames =
      options.names ? parseNameList(*options.names) : std::vector<std::string>();
  const isolation::Outcome probe = isolation::run("shape");
  if (probe.end == isolation::Outcome::End::notStarted)
    throw UsageError(probe.message());
  if (probe.end == isolation::Outcome::End::finished && !probe.answer)
    return probe.status; // it could not load the library, and said why
  Shape shape;
  std::string arguments;
  if (probe.faulted()) {
    // After a faulted probe the rules still run, with 0 arguments if no count was given. The list
    // of missing exports stays empty, so no rule is held back.
    shape.count = options.args.value_or(0);
    arguments = "argument count unknown: the library " + probe.describe();
  } else {
    shape = decode(*probe.answer);
    if (!shape.error.empty())
      throw UsageError(shape.error);
    const bool canCall =
        std::find(shape.missing.begin(), shape.missing.end(), "eval") == shape.missing.end();
    if (options.names && std::ssize(givenNames) != shape.count)
      throw UsageError("--names gives " + std::to_string(givenNames.size()) + " names, but " + id +
                       " takes " + std::to_string(shape.count) + " arguments");
    // Names given on the command line win over those in the description.
    const std::vector<std::string> described =
        options.names ? givenNames : describedNames(description, shape.count);
    std::string names;
    for (const std::string &name : shapeFor(id, shape.count, "", described).argumentNames)
      names += (names.empty() ? "" : ", ") + escapeControlBytes(name);
    arguments = !canCall ? std::string("argument count unknown")
                : names.empty()
                    ? std::string("no arguments")
                    : std::to_string(shape.count) +
                          (shape.count == 1 ? " argument (" : " arguments (") + names + ")";
  }
  std::printf("checking %s as %s, %s\n", options.library.c_str(), id.c_str(), arguments.c_str());
  // Flushed before the next child starts, so the heading is visible even while a rule takes long.
  std::fflush(stdout);

  std::size_t idWidth = 0;
  for (const Rule &rule : rules())
    idWidth = std::max(idWidth, std::strlen(rule.id));
  int failures = 0;
  for (const Rule &rule : rules()) {
    // A library without getLastError fails each rule that needs it with this list as the reason,
    // at no cost of a child.
    std::string lacking;
    for (const std::string &name : rule.needs) {
      if (std::find(shape.missing.begin(), shape.missing.end(), name) != shape.missing.end())
        lacking += (lacking.empty() ? "" : ", ") + name;
    }
    const Outcome outcome = !lacking.empty()
                                ? failed("cannot be checked without " + lacking)
                                : ruleOutcome(isolation::run("rule " + std::string(rule.id) + " " +
                                                             std::to_string(shape.count)));
    std::printf("%s  %-*s  %s", outcome.pass ? "PASS" : "FAIL", static_cast<int>(idWidth), rule.id,
                rule.text);
    // The detail is passed as an argument and not as the format, so a percent sign in a library's
    // message is printed as it stands.
    if (!outcome.detail.empty())
      std::printf(outcome.pass ? " (%s)" : ": %s", outcome.detail.c_str());
    std::printf("\n");
    std::fflush(stdout);
    failures += outcome.pass ? 0 : 1;
  }
  if (failures == 0)
    std::printf("all rules pass\n");
  else
    std::printf("%d rule%s failed\n", failures, failures == 1 ? "" : "s");
  return failures == 0 ? 0 : 1;
}

} // namespace plughost
