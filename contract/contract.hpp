// The interface contract of a function plug-in, as far as it can be seen
// from outside the library: one table of rules, each a promise of the four
// exports checked over a "subject" (the export pointers and what is known
// of the function).  `plughost check` runs each rule in a child process of
// its own on a freshly loaded library; the tests run the same rules
// in-process on our plug-ins, so the contract is written once.
#pragma once

#include "description.hpp"
#include "plugin_api.h"
#include "plugin_descriptor.hpp"
#include "probes.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace contract {

// Where the rules report what they are doing, so that the runner can name
// the call that crashed or hung and keep a time limit per call.
class Watcher {
public:
  virtual ~Watcher() = default;
  // A call into the library (`what`: "init", "eval", ...) begins or ends.
  virtual void enter(const char *what) = 0;
  virtual void leave() = 0;
  // What the rule is doing now, in words ("eval of 3 points ...").
  virtual void note(const std::string &doing) = 0;
};

// What the process that ran a rule saw, in order: each call's result and
// what it did to the arrays, the floating-point state and the process;
// each message read; each look at the process.  The process that loads the
// library records it; the parent replays the rule on it, calling nothing,
// so that the verdict is made where the library does not run.
struct Tape {
  enum class Mode { record, replay };
  Mode mode = Mode::record;
  std::vector<std::string> entries; // one observation each
  std::size_t next = 0;             // replaying: the next one to give
};

// What a rule is checked against.
struct Subject {
  plugin_init_fn *init = nullptr;
  plugin_eval_fn *eval = nullptr;
  plugin_get_last_error_fn *getLastError = nullptr;
  plugin_return_test_yaml_fn *returnTestYaml = nullptr;
  std::filesystem::path library; // the file, for its export table

  std::string identifier;
  int argCount = 0;
  // The count given by the user (--args), not found from the library: its
  // wrong-count message must then not state another number.
  std::optional<int> givenCount;
  // One ordinary range per argument, where known; else ordinaryDefault.
  std::vector<plugin::Range> ordinary;
  // What the rules hold the library to, where it is known for certain (the
  // tests give our own functions' facts): the messages it may give, its
  // output check, what return_test_yaml must return.
  std::optional<plughost::Description> known;
  // What the library's file says of it: judged by the description rule
  // alone, since a wrong description must not fail the other rules.
  std::optional<plughost::Description> description;
  // Why the library's description cannot be read, when it carries one that
  // is not valid.
  std::optional<std::string> descriptionProblem;

  // The process before the library was loaded, when the runner took it: the
  // rules about process state then see what loading changed.
  std::optional<ProcessState> beforeLoad;
  std::optional<FpState> fpBeforeLoad;
  // The state loading left, when the runner put the one before back (so
  // that a library that unmasks traps while it is loaded cannot stop the
  // rules' own arithmetic).
  std::optional<FpState> fpAfterLoad;
  // What a thread started before loading began with.
  std::optional<FpState> newThreadFpBeforeLoad;

  Watcher *watcher = nullptr;
  // Where the rule's calls are recorded, or replayed from (none: only made).
  Tape *tape = nullptr;

  // For replaying where the library is not loaded: export pointers that
  // stand for the exports not `missing` (never called).
  void standInFor(const std::vector<std::string> &missing);
  plugin::Range range(int argument) const;
};

inline constexpr plugin::Range ordinaryDefault{0.5, 4.5};

struct Outcome {
  bool pass = true;
  std::string detail; // why it failed, or a note on a pass
};

// One call into the library and what the process that made it saw, raw:
// no verdict.  The process that loaded the library records these; the
// rules that judge them run where the library does not.
struct CallRecord {
  enum class Kind : int {
    ordinaryPoint,   // a point of the ordinary ranges, alone
    unusualPoint,    // a negative, huge, NaN or infinite argument, alone
    wrongIdentifier, // a wrong identifier with the right count
    wrongCount,      // the right identifier with one argument too many
    lastErrorAtLoad, // getLastError before any other call
    testYaml,        // return_test_yaml (its text in `message`)
  };
  Kind kind = Kind::ordinaryPoint;
  std::vector<double> point; // the point (empty for the identifier and count calls)
  int result = 0;
  bool messageNull = true; // getLastError after the call (or the text returned)
  // Its text, where it is a whole string inside the library's image.
  std::optional<std::string> message;
  std::uint64_t address = 0; // where the message is
  bool inImage = false;      // ... inside the library's image
};

// The calls before any eval: getLastError, then return_test_yaml four
// times; then a wrong identifier and a wrong count; then the points every
// rule samples, alone: what the library gives at each.  Each part only
// where the exports it calls are there, in this order, each given as soon
// as it is made, so that a library that fails in the points still leaves
// the records before them.
std::vector<CallRecord> recordLoadCalls(const Subject &subject);
std::vector<CallRecord> recordRefusedCalls(const Subject &subject);
std::vector<CallRecord> recordPointCalls(const Subject &subject);
// The three parts in their order.  They cross a process boundary as the
// tape of their calls: the process that loaded the library makes each part
// with its subject's tape recording, the parent replays the part on that
// tape (replayCalls) and gets the records, made where the library is not.
using RecordedCalls = std::vector<CallRecord> (*)(const Subject &);
inline constexpr RecordedCalls sampleParts[] = {recordLoadCalls, recordRefusedCalls,
                                                recordPointCalls};
// The records of `part` from `tape`, with the subject's facts only; nullopt
// when the tape does not follow the part's calls.
std::optional<std::vector<CallRecord>> replayCalls(RecordedCalls part, const Subject &facts,
                                                   Tape &tape);

// Notes on the sampled ordinary points that fail alone: at most `shown`
// of them ("the point (7.5) fails: "Output is nan""), then one summary
// line; nothing when every sampled point succeeds.  Such points are the
// function's own business, not a breach of the interface.
std::vector<std::string> failingPointNotes(const std::vector<CallRecord> &records,
                                           std::size_t shown = 3);

struct Rule {
  const char *id;   // stable: scripts and tests find a rule by it
  const char *text; // the promise, in one line
  // Checks the promise in the process that loaded the library; null for a
  // rule judged from the sample calls' records instead.
  Outcome (*check)(const Subject &);
  std::vector<const char *> needs; // the exports it calls
  // The runner must also watch the streams of the process running it: a
  // byte on standard output or standard error fails it.
  bool watchesOutput = false;
  // Judges the records of recordLoadCalls() and recordPointCalls(), which
  // need not come from this process: the subject's facts, not its export
  // pointers, are used.  Nothing when the records it needs are missing
  // (the process that made the calls ended before it gave them).
  std::optional<Outcome> (*judge)(const Subject &, const std::vector<CallRecord> &) = nullptr;
  // The runner must also watch what the sandbox of that process denied: a
  // call of this kind fails it.
  enum class Denied { nothing, processes, files, network };
  Denied watchesDenied = Denied::nothing;
};

const std::vector<Rule> &rules();
const Rule *findRule(std::string_view id);

// The floating-point state a thread started now begins with.
FpState newThreadFpState();

// Runs one rule; an exception thrown by the rule's own code fails it.  A
// rule with `check` is judged from its tape, as plughost check judges it
// (and fails where that verdict differs from the one made beside the calls).
Outcome run(const Rule &rule, const Subject &subject);
// Runs a rule's calls, recording them on `tape`.  What it returns is not
// the verdict: that is made by replay() from the tape.
Outcome record(const Rule &rule, const Subject &subject, Tape &tape);
// The verdict of a rule with `check` from `tape`, with the subject's facts
// only: a tape that ends or does not match the rule's calls fails it.
Outcome replay(const Rule &rule, const Subject &facts, Tape &tape);

} // namespace contract
