// plughost check: the interface contract, as far as it can be seen from
// outside the library.  Every rule runs in a child process of its own, so a
// rule starts from a freshly loaded library (empty last-error slot) and a
// library that crashes or hangs fails that rule instead of ending the check.
#include "call_block.hpp"
#include "commands.hpp"
#include "function_shape.hpp"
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
#include <functional>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace plughost {
namespace {

struct Outcome {
  bool pass = true;
  std::string detail; // why it failed, or a note on a pass
};

Outcome failed(std::string detail) { return {false, std::move(detail)}; }

constexpr unsigned ruleTimeoutSeconds = 60;

#if defined(_WIN32)
Outcome isolated(const std::function<Outcome()> &rule) {
  try {
    return rule();
  } catch (const std::exception &error) {
    return failed(error.what());
  }
}
#else
void writeAll(int fd, const std::string &text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0)
      return;
    done += static_cast<std::size_t>(n);
  }
}

Outcome isolated(const std::function<Outcome()> &rule) {
  int channel[2];
  if (pipe(channel) != 0)
    return failed(std::string("cannot create a pipe: ") + std::strerror(errno));
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    close(channel[0]);
    close(channel[1]);
    return failed(std::string("cannot fork: ") + std::strerror(errno));
  }
  if (child == 0) {
    close(channel[0]);
    alarm(ruleTimeoutSeconds);
    Outcome outcome;
    try {
      outcome = rule();
    } catch (const std::exception &error) {
      outcome = failed(error.what());
    }
    writeAll(channel[1], (outcome.pass ? "P" : "F") + outcome.detail);
    _exit(0);
  }
  close(channel[1]);
  std::string report;
  char chunk[512];
  for (ssize_t n; (n = read(channel[0], chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      break;
    report.append(chunk, static_cast<std::size_t>(n));
  }
  close(channel[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    if (WTERMSIG(status) == SIGALRM)
      return failed("did not finish within " + std::to_string(ruleTimeoutSeconds) + " s");
    return failed(std::string("crashed: ") + strsignal(WTERMSIG(status)));
  }
  if (report.empty())
    return failed("the library ended the process (exit status " +
                  std::to_string(WEXITSTATUS(status)) + ")");
  return {report[0] == 'P', report.substr(1)};
}
#endif

// A NUL-terminated run of printable ASCII, as every message must be.
bool isPrintableText(const char *text) {
  constexpr std::size_t longest = 4096;
  for (std::size_t i = 0; i < longest; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0)
      return true;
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
        const auto mixed =
            static_cast<unsigned>(seed * 7919 + i * 104729 + static_cast<int>(k) * 31);
        column(k)[static_cast<std::size_t>(i)] = 0.5 + static_cast<double>(mixed % 4000U) / 1000.0;
      }
    }
  }
};

class Checker {
public:
  Checker(const Plugin &plugin, std::string identifier, int argCount)
      : plugin_(plugin), id_(std::move(identifier)), argCount_(argCount) {}

  // One line per rule; returns the number of failed rules.
  int run() {
    int failures = 0;
    auto report = [&](const char *rule, const Outcome &outcome) {
      std::printf("%s  %s", outcome.pass ? "PASS" : "FAIL", rule);
      if (!outcome.detail.empty())
        std::printf(outcome.pass ? " (%s)" : ": %s", outcome.detail.c_str());
      std::printf("\n");
      std::fflush(stdout);
      failures += outcome.pass ? 0 : 1;
    };
    report("exports exactly init, eval, getLastError and return_test_yaml", exports());
    // The exports each rule calls, beside the ones named in its own text.
    const std::vector<std::string> evalExports = {"eval", "getLastError"};
    const struct {
      const char *name;
      Outcome (Checker::*rule)();
      std::vector<std::string> needs;
    } rules[] = {
        {"init returns 1", &Checker::initReturnsOne, {"init"}},
        {"getLastError is null after loading", &Checker::slotNullAtLoad, {"getLastError"}},
        {"return_test_yaml returns the same string on every call",
         &Checker::stableTestYaml,
         {"return_test_yaml"}},
        {"a wrong identifier fails without touching outputs", &Checker::wrongIdentifier,
         evalExports},
        {"a wrong argument count fails without touching outputs", &Checker::wrongCount,
         evalExports},
        {"a wrong identifier is reported before a wrong count", &Checker::identifierFirst,
         evalExports},
        {"pointCount 0 and negative succeed without touching inputs or outputs",
         &Checker::emptyBlocks, evalExports},
        {"a successful call keeps the last message", &Checker::successKeepsMessage, evalExports},
        {"a failing call replaces the message", &Checker::failureReplacesMessage, evalExports},
        {"concurrent calls give the same outputs as serial calls", &Checker::concurrency,
         evalExports},
    };
    const std::vector<std::string> missing = plugin_.missingExports();
    for (const auto &rule : rules) {
      std::string lacking;
      for (const std::string &name : rule.needs) {
        if (std::find(missing.begin(), missing.end(), name) != missing.end())
          lacking += (lacking.empty() ? "" : ", ") + name;
      }
      if (!lacking.empty())
        report(rule.name, failed("cannot be checked without " + lacking));
      else
        report(rule.name, isolated([&] { return (this->*rule.rule)(); }));
    }
    return failures;
  }

private:
  int call(const std::string &name, int argCount, Block &block) const {
    block.resetOutputs();
    return block.call(plugin_.evalFunction(), name.c_str(), argCount);
  }
  const char *slot() const { return plugin_.lastError(); }

  // A failing call that must leave outputs alone and set a valid message.
  Outcome expectRejected(const std::string &name, int argCount, const std::string &what) const {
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

  Outcome exports() const {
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
    if (!extra.empty())
      detail += (detail.empty() ? "" : "; ") + ("also exports " + extra);
    return {detail.empty(), detail};
  }

  Outcome initReturnsOne() {
    int anything = 42;
    const int withNull = plugin_.init(nullptr);
    const int withPointer = plugin_.init(&anything);
    if (withNull != 1 || withPointer != 1)
      return failed("returns " + std::to_string(withNull) + " and " + std::to_string(withPointer));
    return {};
  }

  Outcome slotNullAtLoad() {
    if (const char *message = slot())
      return failed("it gives " + show(message));
    return {};
  }

  Outcome stableTestYaml() {
    const char *first = plugin_.testYaml();
    if (!first)
      return failed("returns null");
    if (!isPrintableText(first))
      return failed("returns text that is not printable");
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

  std::vector<std::string> wrongNames() const {
    std::vector<std::string> names = {id_ + "x", "", id_ + " "};
    if (!id_.empty())
      names.push_back(id_.substr(0, id_.size() - 1));
    std::string otherCase = id_;
    const auto letter = std::find_if(otherCase.begin(), otherCase.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
    if (letter != otherCase.end()) {
      *letter = static_cast<char>(*letter ^ 0x20);
      names.push_back(otherCase);
    }
    return names;
  }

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
      if (Outcome outcome = expectRejected(name, argCount_, "identifier " + quoteForMessage(name));
          !outcome.pass)
        return outcome;
    }
    return {};
  }

  Outcome wrongCount() {
    for (const int count : wrongCounts()) {
      if (Outcome outcome = expectRejected(id_, count, "argCount " + std::to_string(count));
          !outcome.pass)
        return outcome;
    }
    return {};
  }

  Outcome identifierFirst() {
    Block block(argCount_, 4);
    call(id_ + "x", argCount_, block);
    const char *identifierMessage = slot();
    call(id_, argCount_ + 1, block);
    const char *countMessage = slot();
    call(id_ + "x", argCount_ + 1, block);
    const char *both = slot();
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
    auto empty = [&](int pointCount) {
      return plugin_.evalFunction()(id_.c_str(), argCount_, nullptr, nullptr, pointCount,
                                    outputs.data());
    };
    for (const int pointCount : {0, -1, INT_MIN}) {
      const std::string what = "pointCount " + std::to_string(pointCount);
      if (empty(pointCount) != PLUGIN_OK)
        return failed(what + " fails with " + show(slot()));
      if (!std::all_of(outputs.begin(), outputs.end(), isUntouched))
        return failed(what + " writes outputs");
      if (slot())
        return failed(what + " sets the message " + show(slot()));
    }
    Block block(argCount_, 4);
    call(id_ + "x", argCount_, block);
    const char *before = slot();
    empty(0);
    if (slot() != before)
      return failed("pointCount 0 after a failure changes the message to " + show(slot()));
    return {};
  }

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

  Outcome concurrency() {
    constexpr int threads = 8;
    constexpr int points = 4096;
    constexpr int rounds = 16;
    std::vector<Block> serial;
    std::vector<int> serialResults;
    serial.reserve(threads);
    serialResults.reserve(threads);
    for (int t = 0; t < threads; ++t) {
      serial.emplace_back(argCount_, points, t + 1);
      serialResults.push_back(call(id_, argCount_, serial.back()));
    }
    std::vector<Block> parallel;
    parallel.reserve(threads);
    for (int t = 0; t < threads; ++t)
      parallel.emplace_back(argCount_, points, t + 1);
    std::vector<std::string> mismatch(threads);
    std::latch start(threads);
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        Block &block = parallel[static_cast<std::size_t>(t)];
        const Block &expected = serial[static_cast<std::size_t>(t)];
        start.arrive_and_wait();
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

  const Plugin &plugin_;
  std::string id_;
  int argCount_;
};

} // namespace

int runCheck(const LibraryOptions &options) {
  const Plugin plugin(pathFromUtf8(options.library), Plugin::Exports::optional);
  FunctionShape shape;
  if (!plugin.evalFunction() || !plugin.getLastErrorFunction()) {
    shape = shapeFor(options.id.value_or(plugin.identifier()), options.args.value_or(0), "");
  } else if (options.args) {
    // Taken as given: a count the library refuses fails the rules, as it should.
    shape = shapeFor(options.id.value_or(plugin.identifier()), *options.args, "");
  } else {
    // Finding the count calls eval; a child keeps the slot of this process empty.
    const Outcome probe = isolated([&] {
      const FunctionShape found = resolveShape(plugin, options.id, std::nullopt);
      return Outcome{true, std::to_string(found.argumentCount())};
    });
    if (!probe.pass)
      throw UsageError(probe.detail);
    shape = shapeFor(options.id.value_or(plugin.identifier()), std::stoi(probe.detail), "");
  }
  std::string names;
  for (const std::string &name : shape.argumentNames)
    names += (names.empty() ? "" : ", ") + name;
  const std::string arguments =
      !plugin.evalFunction() ? std::string("argument count unknown")
      : names.empty()
          ? std::string("no arguments")
          : std::to_string(shape.argumentCount()) +
                (shape.argumentCount() == 1 ? " argument (" : " arguments (") + names + ")";
  std::printf("checking %s as %s, %s\n", utf8Text(plugin.path()).c_str(), shape.identifier.c_str(),
              arguments.c_str());
  const int failures = Checker(plugin, shape.identifier, shape.argumentCount()).run();
  if (failures == 0)
    std::printf("all rules pass\n");
  else
    std::printf("%d rule%s failed\n", failures, failures == 1 ? "" : "s");
  return failures == 0 ? 0 : 1;
}

} // namespace plughost
