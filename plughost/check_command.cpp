// plughost check: the rules of the interface contract (contract/), each run
// in a child process of its own (see isolation.hpp), so a rule starts from
// a freshly loaded library (empty last-error slot) and a library that
// crashes, hangs or ends the process, even while it is being loaded, fails
// that rule instead of ending the check.  The child reports what it found;
// the parent decides what a fault of the child means.
#include "command_options.hpp"
#include "contract.hpp"
#include "description_reader.hpp"
#include "function_shape.hpp"
#include "isolation.hpp"
#include "message_text.hpp"
#include "path_text.hpp"
#include "plugin_library.hpp"
#include "sandbox.hpp"
#include "text_list.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace plughost {
namespace {

// The rules' calls, watched one by one: the time limit holds per call, and
// a crash names the call it happened in and what the rule was doing.
class ChildWatcher : public contract::Watcher {
public:
  explicit ChildWatcher(std::filesystem::path library) : library_(std::move(library)) {}
  void enter(const char *what) override {
    open_.push_back(std::make_unique<isolation::Watch>(library_, what));
  }
  void leave() override { open_.pop_back(); }
  void note(const std::string &doing) override { isolation::answer({"doing", doing}); }

private:
  std::filesystem::path library_;
  std::vector<std::unique_ptr<isolation::Watch>> open_;
};

// What the shape child finds: the exports the library lacks and its
// argument count (-1: unknown; acceptsSeveral: eval refuses no count, which
// `error` then tells), or why it cannot say.
struct Shape {
  static constexpr int acceptsSeveral = -2;
  std::vector<std::string> missing;
  int count = -1;
  std::string error; // why the count cannot be found
};

isolation::Fields encode(const Shape &shape) {
  return {"shape", join(shape.missing, ","), std::to_string(shape.count), shape.error};
}

Shape decode(const isolation::Fields &fields) {
  Shape shape;
  for (std::size_t begin = 0; begin < fields[1].size();) {
    const std::size_t end = std::min(fields[1].find(',', begin), fields[1].size());
    shape.missing.push_back(fields[1].substr(begin, end - begin));
    begin = end + 1;
  }
  shape.count = std::atoi(fields[2].c_str());
  shape.error = fields[3];
  return shape;
}

// Rule children at work at once.
constexpr int concurrentRules = 4;

// The argument count as eval finds it (findArgumentCount).  Several counts
// that a zero-point call accepts are a finding of the wrong-count rule, not
// a question for the user: the rules run with the first.
Shape findShape(const Plugin &plugin, const std::string &id, const Answers &answers,
                const LibraryOptions &options) {
  Shape shape;
  const std::vector<std::string> names =
      options.names ? parseNameList(*options.names) : std::vector<std::string>();
  const CountFound found =
      findArgumentCount(plugin, id, answers.countProbe, options.names ? &names : nullptr,
                        readDescription(plugin.path()));
  if (found.count) {
    shape.count = *found.count;
    return shape;
  }
  if (found.accepted.size() > 1) {
    std::vector<std::string> counts;
    counts.reserve(found.accepted.size());
    for (const int count : found.accepted)
      counts.push_back(std::to_string(count));
    shape.count = Shape::acceptsSeveral;
    shape.error = "eval of 0 points succeeds with argCount " +
                  (found.accepted.size() == largestProbedCount + 1 ? "0 to " + counts.back()
                                                                   : join(counts, ", "));
    return shape;
  }
  const std::optional<std::string> &text = answers.countProbe;
  shape.error = "cannot tell how many arguments " + id + " takes" +
                (text ? " (it says " + quotePluginMessage(text->c_str()) + ")" : std::string()) +
                "; pass --args N (and --id ID if the file name is not the function identifier)";
  return shape;
}

// What is known of the library without calling it: its identifier, the
// argument count, and what its description says.  The parent judges the
// children's records against this, the children run the rules on it.
contract::Subject factsSubject(const LibraryOptions &options, const std::filesystem::path &library,
                               int argCount, const DescriptionRead &description) {
  contract::Subject subject;
  subject.library = library;
  subject.identifier = libraryIdentifier(options.id, library);
  subject.argCount = std::max(0, argCount);
  subject.givenCount = options.args;
  if (description.state == DescriptionRead::State::invalid)
    subject.descriptionProblem = description.problem;
  // The description for its own rule, and the ordinary ranges the other
  // rules draw points from.  Its messages steer no other rule: a
  // description that is wrong fails its own rule only.
  if (description.state == DescriptionRead::State::valid) {
    subject.description = description.description;
    subject.ordinary =
        description.description->ordinaryRanges(subject.argCount, contract::ordinaryDefault);
  }
  return subject;
}

// The children's side: one task, the answer to the parent.
int runCheckTask(const LibraryOptions &options) {
  const isolation::Fields &task = isolation::task();
  if (task.size() == 1 && task[0] == "shape") {
    try {
      // Never unloaded, as in the rule children: a thread the library
      // started while loaded (a fault of the no-threads rule) would run in
      // unmapped code and crash this child, which must only find the shape.
      static const Plugin *const kept =
          new Plugin(isolation::load(pathFromUtf8(options.library), Plugin::Exports::optional));
      const Plugin &plugin = *kept;
      const std::string id = libraryIdentifier(options.id, plugin.path());
      Shape shape;
      // An identifier the library refuses would fail every rule for nothing.
      Answers answers;
      if (plugin.evalFunction() && plugin.getLastErrorFunction()) {
        const isolation::Watch watch(plugin.path(), "eval");
        // Messages are read only where they are strings inside the library.
        const contract::LibraryImage image(
            reinterpret_cast<const void *>(plugin.getLastErrorFunction()));
        answers = probeAnswers(plugin, id, [&](const char *message) {
          return message ? image.textAt(message) : std::nullopt;
        });
      }
      const bool callable = plugin.evalFunction() && plugin.getLastErrorFunction();
      const isolation::Watch watch(plugin.path(), "eval");
      if (callable && refusesIdentifier(plugin, id, answers))
        shape.error = refusedIdentifierMessage(plugin, id, answers.countProbe,
                                               readDescription(plugin.path()));
      else if (options.args)
        shape.count = *options.args; // taken as given: a count it refuses fails the rules
      else if (callable)
        shape = findShape(plugin, id, answers, options);
      shape.missing = plugin.missingExports();
      isolation::answer(encode(shape));
    } catch (const std::exception &error) {
      isolation::answer({"error", error.what()});
    }
    return 0;
  }
  if (task.size() != 3 || (task[0] != "rule" && task[0] != "sample"))
    return 2;
  const contract::Rule *rule = task[0] == "rule" ? contract::findRule(task[1]) : nullptr;
  if (task[0] == "rule" && !rule) {
    isolation::answer({"fail", "no rule " + quoteForMessage(task[1])});
    return 0;
  }
  // Taken before the library is loaded, for the rules on what loading
  // changes.  The thread first: where it lingers, it is counted before
  // loading, never after.
  const contract::FpState newThreadBeforeLoad = contract::newThreadFpState();
  const contract::ProcessState beforeLoad = contract::readProcessState();
  const contract::FpState fpBeforeLoad = contract::currentFpState();
  // Never unloaded: the rules are about loading, init and eval, and a
  // thread the library started (a fault of its own rule) would crash in
  // unmapped code at an unload, failing whichever rule ran.  Kept in a
  // static, so that a leak checker sees it held, not lost.
  static const Plugin *const kept =
      new Plugin(isolation::load(pathFromUtf8(options.library), Plugin::Exports::optional));
  const Plugin &plugin = *kept;
  const contract::FpState fpAfterLoad = contract::currentFpState();
  contract::setFpState(fpBeforeLoad);
  ChildWatcher watcher(plugin.path());
  contract::Subject subject = factsSubject(options, plugin.path(), std::atoi(task[2].c_str()),
                                           readDescription(plugin.path()));
  subject.init = plugin.initFunction();
  subject.eval = plugin.evalFunction();
  subject.getLastError = plugin.getLastErrorFunction();
  subject.returnTestYaml = plugin.returnTestYamlFunction();
  subject.beforeLoad = beforeLoad;
  subject.fpBeforeLoad = fpBeforeLoad;
  subject.fpAfterLoad = fpAfterLoad;
  subject.newThreadFpBeforeLoad = newThreadBeforeLoad;
  subject.watcher = &watcher;
  if (!rule) {
    // The tapes of the sample calls only, the calls before any eval first,
    // so that the parent has them even when an eval ends the process: it
    // makes the records from them and judges those.
    for (const contract::RecordedCalls part : contract::sampleParts) {
      contract::Tape tape;
      subject.tape = &tape;
      part(subject);
      tape.entries.insert(tape.entries.begin(), "tape");
      isolation::answer(tape.entries);
    }
    return 0;
  }
  contract::Tape tape;
  contract::record(*rule, subject, tape);
  // What the calls were seen to do, not what the rule made of it: the
  // parent replays the rule on the record and judges.
  tape.entries.insert(tape.entries.begin(), "tape");
  isolation::answer(tape.entries);
  return 0;
}

// Runs a task in a child: its answer when it finished; else a failing
// outcome that says how it ended, with what it was doing then.  What the
// child printed is in `printed`.
struct TaskRun {
  std::optional<isolation::Fields> answer; // the last
  std::vector<isolation::Fields> answers;  // every one, in order
  std::optional<contract::Outcome> fault;
  std::string printed;
  sandbox::Level sandbox;   // how far the child was confined
  std::uint32_t denied = 0; // the calls its sandbox denied
};

TaskRun runTask(const isolation::Fields &task) {
  isolation::Session session(task);
  std::optional<isolation::Fields> answer;
  std::string doing;
  std::vector<isolation::Fields> answers;
  const auto take = [&](const std::optional<isolation::Fields> &fields) {
    if (fields && fields->size() == 2 && (*fields)[0] == "doing") {
      doing = (*fields)[1];
      return;
    }
    answer = fields;
    if (fields)
      answers.push_back(*fields);
  };
  while (const std::optional<std::string> bytes = session.nextAnswer())
    take(isolation::decodeFields(*bytes));
  const isolation::Outcome child = session.end();
  // Answers that came while the child ended are in the outcome (the last).
  if (child.answer && (answers.empty() || answers.back() != *child.answer))
    take(child.answer);
  TaskRun run;
  run.answers = std::move(answers);
  run.printed = child.printed();
  run.sandbox = child.sandbox;
  run.denied = child.denied;
  if (child.faulted())
    run.fault = contract::Outcome{false, child.describe() +
                                             (doing.empty() ? std::string() : " (" + doing + ")")};
  else if (!answer)
    run.fault = contract::Outcome{false, "the rule ended with exit status " +
                                             std::to_string(child.status) + " and no answer"};
  run.answer = std::move(answer);
  return run;
}

// The calls of the kind a rule watches that the sandbox of its child
// denied, as the rule's outcome; nullopt when it denied none.
std::optional<contract::Outcome> judgeDenied(contract::Rule::Denied watched, const TaskRun &run) {
  using Denied = contract::Rule::Denied;
  if (watched == Denied::nothing)
    return std::nullopt;
  const std::uint32_t kinds = watched == Denied::processes ? sandbox::startsProcess
                              : watched == Denied::files   ? sandbox::writesFiles
                                                           : sandbox::usesNetwork;
  if (!sandbox::watched(run.sandbox, kinds))
    return contract::Outcome{true, "not watched: sandbox " + sandbox::describe(run.sandbox)};
  const std::vector<std::string> names = sandbox::deniedNames(run.denied, kinds);
  if (names.empty())
    return std::nullopt;
  return contract::Outcome{false, "the sandbox denied " + join(names)};
}

// The outcome of a rule from its child's answer: the rule replayed here on
// the record of its calls.
contract::Outcome judgeAnswer(const contract::Rule &rule, const contract::Subject &facts,
                              const isolation::Fields &answer) {
  if (answer.empty() || answer[0] != "tape")
    return {false, "the rule's process gave no record of its calls"};
  contract::Tape tape{contract::Tape::Mode::replay, {answer.begin() + 1, answer.end()}, 0};
  return contract::replay(rule, facts, tape);
}

// Runs a rule in a child and makes its outcome from what the child saw,
// when it finished; else how it ended.  What the child printed is caught
// here, and fails the rule that watches it.
contract::Outcome runRule(const contract::Rule &rule, int argCount,
                          const contract::Subject &facts) {
  const TaskRun run = runTask({"rule", rule.id, std::to_string(argCount)});
  if (run.fault)
    return *run.fault;
  contract::Outcome outcome = judgeAnswer(rule, facts, *run.answer);
  if (rule.watchesOutput && outcome.pass && !run.printed.empty())
    return {false, run.printed};
  const std::optional<contract::Outcome> denied = judgeDenied(rule.watchesDenied, run);
  if (denied && (outcome.pass || !denied->pass))
    return *denied;
  return outcome;
}

// The sample calls, made in a child and recorded there; judged here.
struct SampleRecords {
  std::vector<contract::CallRecord> records; // what came before any fault
  contract::Outcome fault;                   // how the child ended, where it faulted
};

SampleRecords recordSamples(int argCount, const contract::Subject &facts) {
  const TaskRun run = runTask({"sample", "", std::to_string(argCount)});
  SampleRecords sampled;
  sampled.fault = run.fault.value_or(contract::Outcome{});
  const std::span parts(contract::sampleParts);
  for (std::size_t part = 0; part < run.answers.size(); ++part) {
    const isolation::Fields &answer = run.answers[part];
    std::optional<std::vector<contract::CallRecord>> records;
    if (part < parts.size() && !answer.empty() && answer[0] == "tape") {
      contract::Tape tape{contract::Tape::Mode::replay, {answer.begin() + 1, answer.end()}, 0};
      records = contract::replayCalls(parts[part], facts, tape);
    }
    if (!records) {
      // Not what the child's own code sends: nothing of it is taken.
      return {{}, {false, "the process that made its calls gave no records"}};
    }
    sampled.records.insert(sampled.records.end(), records->begin(), records->end());
  }
  return sampled;
}

// A rule judged here from the sample calls' records: the fault of the
// child that made them where the records it needs did not come.
contract::Outcome judged(const contract::Rule &rule, const contract::Subject &facts,
                         const SampleRecords &sampled) {
  // A library that the child could not even load fails every rule, as in
  // a child of the rule's own.
  if (sampled.records.empty() && !sampled.fault.pass)
    return sampled.fault;
  if (auto outcome = rule.judge(facts, sampled.records))
    return *outcome;
  if (!sampled.fault.pass)
    return sampled.fault;
  return {false, "the process that made its calls gave no records"};
}

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

bool lacks(const Shape &shape, std::initializer_list<std::string_view> exports) {
  return std::any_of(exports.begin(), exports.end(), [&](std::string_view name) {
    return std::find(shape.missing.begin(), shape.missing.end(), name) != shape.missing.end();
  });
}

// Why a rule cannot run at all, where it cannot: exports it needs are
// missing, or the argument count is not known.
std::optional<contract::Outcome> unrunnable(const contract::Rule &rule, const Shape &shape,
                                            const std::string &acceptsEveryCount) {
  std::vector<std::string> lacking;
  for (const std::string name : rule.needs) {
    if (lacks(shape, {name}))
      lacking.push_back(name);
  }
  const bool callsEval = std::any_of(rule.needs.begin(), rule.needs.end(),
                                     [](std::string_view name) { return name == "eval"; });
  if (!acceptsEveryCount.empty() && std::string_view(rule.id) == "wrong-count")
    return contract::Outcome{false, acceptsEveryCount + ", so a wrong count is not refused"};
  if (!acceptsEveryCount.empty() && callsEval)
    return contract::Outcome{false, "cannot be checked without the argument count (pass --args N)"};
  if (!lacking.empty())
    return contract::Outcome{false, "cannot be checked without " + join(lacking)};
  return std::nullopt;
}

// What the shape child found, and the header's words on the arguments.
struct Probed {
  Shape shape;
  std::string arguments;
  std::string acceptsEveryCount; // what the shape child found, when eval refuses no count
  sandbox::Level sandbox;        // the shape child's, as the rules' children are confined
};

Probed probeShape(const LibraryOptions &options, const std::string &id,
                  const DescriptionRead &description) {
  const std::vector<std::string> givenNames =
      options.names ? parseNameList(*options.names) : std::vector<std::string>();
  const isolation::Outcome probe = isolation::run({"shape"});
  if (probe.end == isolation::Outcome::End::notStarted)
    throw UsageError(probe.message());
  if (probe.end == isolation::Outcome::End::finished &&
      (!probe.answer || probe.answer->size() != 4)) {
    // It could not load the library, and said why.
    if (probe.answer && probe.answer->size() == 2 && (*probe.answer)[0] == "error")
      throw LoadError((*probe.answer)[1]);
    throw UsageError("the shape of " + options.library + " cannot be found");
  }
  Probed probed;
  probed.sandbox = probe.sandbox;
  Shape &shape = probed.shape;
  std::string &arguments = probed.arguments;
  std::string &acceptsEveryCount = probed.acceptsEveryCount;
  if (probe.faulted()) {
    shape.count = options.args.value_or(0);
    arguments = "argument count unknown: the library " + probe.describe();
  } else {
    shape = decode(*probe.answer);
    // The rules are replayed here on blocks of that many arguments.
    if (shape.count > largestArgumentCount || shape.count < Shape::acceptsSeveral)
      throw UsageError(options.args
                           ? "--args must be between 0 and " + std::to_string(largestArgumentCount)
                           : "the shape of " + options.library + " cannot be found");
    if (shape.count == Shape::acceptsSeveral) {
      acceptsEveryCount = shape.error;
      arguments = "argument count unknown: " + shape.error;
      shape.count = 0;
    } else if (!shape.error.empty()) {
      throw UsageError(shape.error);
    } else if (shape.count < 0) {
      arguments = "argument count unknown";
      shape.count = 0;
    } else {
      if (options.names && std::ssize(givenNames) != shape.count)
        throw UsageError("--names gives " + std::to_string(givenNames.size()) + " names, but " +
                         id + " takes " + std::to_string(shape.count) + " arguments");
      const std::vector<std::string> named =
          options.names ? givenNames : describedNames(description, shape.count);
      const std::string names = join(shapeFor(id, shape.count, "", named).argumentNames);
      arguments = names.empty()
                      ? std::string("no arguments")
                      : std::to_string(shape.count) +
                            (shape.count == 1 ? " argument (" : " arguments (") + names + ")";
    }
  }
  return probed;
}

} // namespace

int runCheck(const LibraryOptions &options) {
  if (isolation::inChild())
    return runCheckTask(options);

  const std::string id = libraryIdentifier(options.id, pathFromUtf8(options.library));
  const DescriptionRead description =
      readDescription(readLibraryBytes(pathFromUtf8(options.library)));
  const Probed probed = probeShape(options, id, description);
  const Shape &shape = probed.shape;
  const std::string &arguments = probed.arguments;
  const std::string &acceptsEveryCount = probed.acceptsEveryCount;
  const double timeLimit = isolation::timeLimitSeconds();
  if (shape.missing.size() == 4) {
    // No rule can say more than that, so one line says it.
    const std::string what = "not a plug-in: it exports none of init, eval, getLastError and "
                             "return_test_yaml";
    if (options.json)
      std::printf("{\"library\": %s, \"identifier\": %s, \"error\": %s, \"rules\": [], "
                  "\"notes\": [], \"failures\": 1}\n",
                  jsonString(options.library).c_str(), jsonString(id).c_str(),
                  jsonString(what).c_str());
    else
      std::printf("checking %s: %s\n", escapeControlBytes(options.library).c_str(), what.c_str());
    return 1;
  }
  const std::string confinement = sandbox::describe(probed.sandbox);
  if (options.json) {
    std::printf("{\"library\": %s, \"sandbox\": %s, \"identifier\": %s, \"arguments\": %s, "
                "\"timeLimitSecondsPerCall\": %g, \"rules\": [\n",
                jsonString(options.library).c_str(), jsonString(confinement).c_str(),
                jsonString(id).c_str(), jsonString(escapeLibraryText(arguments)).c_str(),
                timeLimit);
  } else {
    std::printf("checking %s as %s, %s\nsandbox: %s\n", escapeControlBytes(options.library).c_str(),
                escapeControlBytes(id).c_str(), escapeLibraryText(arguments).c_str(),
                confinement.c_str());
  }
  std::fflush(stdout);

  std::size_t idWidth = 0;
  for (const contract::Rule &rule : contract::rules())
    idWidth = std::max(idWidth, std::strlen(rule.id));
  // The rules run a few at a time, each in its own child; the report keeps
  // their order.
  const std::vector<contract::Rule> &rules = contract::rules();
  std::vector<std::optional<contract::Outcome>> outcomes(rules.size());
  std::mutex mutex;
  std::condition_variable ready;
  std::atomic<std::size_t> next{0};
  contract::Subject facts =
      factsSubject(options, pathFromUtf8(options.library), shape.count, description);
  facts.standInFor(shape.missing);
  // The sample calls are recorded in a child of their own, beside the
  // rules; the rules that judge them, and the notes, wait for them here.
  std::shared_future<SampleRecords> samples =
      std::async(std::launch::async, [&] { return recordSamples(shape.count, facts); }).share();
  const auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < rules.size();) {
      const contract::Rule &rule = rules[i];
      std::optional<contract::Outcome> outcome = unrunnable(rule, shape, acceptsEveryCount);
      if (!outcome && !rule.judge) {
        outcome = runRule(rule, shape.count, facts);
      } else if (!outcome) {
        outcome = judged(rule, facts, samples.get());
      }
      const std::lock_guard lock(mutex);
      outcomes[i] = std::move(*outcome);
      ready.notify_all();
    }
  };
  std::vector<std::thread> workers;
  workers.reserve(concurrentRules);
  for (int t = 0; t < concurrentRules; ++t)
    workers.emplace_back(work);
  int failures = 0;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const contract::Rule &rule = rules[i];
    contract::Outcome outcome;
    {
      std::unique_lock lock(mutex);
      ready.wait(lock, [&] { return outcomes[i].has_value(); });
      outcome = *outcomes[i];
    }
    if (options.json) {
      std::printf("%s  {\"id\": %s, \"verdict\": \"%s\", \"text\": %s, \"detail\": %s}",
                  i == 0 ? "" : ",\n", jsonString(rule.id).c_str(), outcome.pass ? "pass" : "fail",
                  jsonString(rule.text).c_str(),
                  jsonString(escapeLibraryText(outcome.detail)).c_str());
    } else {
      std::printf("%s  %-*s  %s", outcome.pass ? "PASS" : "FAIL", static_cast<int>(idWidth),
                  rule.id, rule.text);
      if (!outcome.detail.empty())
        std::printf(outcome.pass ? " (%s)" : ": %s", escapeLibraryText(outcome.detail).c_str());
      std::printf("\n");
    }
    std::fflush(stdout);
    failures += outcome.pass ? 0 : 1;
  }
  for (std::thread &worker : workers)
    worker.join();
  const SampleRecords &sampled = samples.get();
  const std::vector<std::string> notes = contract::failingPointNotes(sampled.records);
  if (options.json) {
    std::printf("\n], \"notes\": [");
    for (std::size_t i = 0; i < notes.size(); ++i)
      std::printf("%s%s", i == 0 ? "" : ", ", jsonString(escapeLibraryText(notes[i])).c_str());
    std::printf("], \"failures\": %d}\n", failures);
  } else {
    for (const std::string &note : notes)
      std::printf("note  %s\n", escapeLibraryText(note).c_str());
    if (failures == 0)
      std::printf("all rules pass\n");
    else
      std::printf("%d rule%s failed\n", failures, failures == 1 ? "" : "s");
  }
  return failures == 0 ? 0 : 1;
}

} // namespace plughost
