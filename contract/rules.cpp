// The rules of the contract.  Each checks one promise and only that one: a
// fault that another rule is about (a result code of 2, a message pointer
// outside the library, a changed rounding mode) does not fail this rule
// too, so that a failing line names the fault.  Every call goes through
// Caller, which restores the floating-point state after it, so one rule's
// finding cannot leak into the next call.
#include "block_judge.hpp"
#include "contract.hpp"
#include "sample_points.hpp"
#include "tape.hpp"

#include "description_reader.hpp"
#include "library_exports.hpp"
#include "message_text.hpp"
#include "number_text.hpp"
#include "text_list.hpp"
#include "untouched.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <thread>

namespace contract {

namespace {
// Stand-ins for exports when a rule is replayed: never called.
int standInInit(void *) { throw TapeFault("a replayed rule called init"); }
// Replaying, Caller::observed() answers from the tape and never runs the lambda that calls an
// export. A call that arrives here therefore went round observed(). The TapeFault leaves the rule
// and replay() turns it into a failed outcome.
int standInEval(const char *, int, const double *const *, void *, int, double *) {
  throw TapeFault("a replayed rule called eval");
}
// Takes no argument and gives a string, so it can fill both the getLastError and the
// return_test_yaml pointers.
const char *standInText() { throw TapeFault("a replayed rule called the library"); }

} // namespace

// The rules test these pointers for null to choose their calls, so the replaying side must see the
// same ones null as the recording side did. An export listed in `missing` becomes null and the
// others get a pointer that is not null but must not be called. The names are compared as they are
// exported, thus "return_test_yaml" and not the member's name.
void Subject::standInFor(const std::vector<std::string> &missing) {
  const auto present = [&](std::string_view name) {
    return std::find(missing.begin(), missing.end(), name) == missing.end();
  };
  init = present("init") ? standInInit : nullptr;
  eval = present("eval") ? standInEval : nullptr;
  getLastError = present("getLastError") ? standInText : nullptr;
  returnTestYaml = present("return_test_yaml") ? standInText : nullptr;
}

// Arguments without a range of their own fall back to the default. With two entries in `ordinary`,
// argument 1 gives the second entry, and arguments 2 and -1 give ordinaryDefault. The sign is
// tested first, because a negative number cast to size_t would become a huge index.
plugin::Range Subject::range(int argument) const {
  if (argument >= 0 && argument < static_cast<int>(ordinary.size()))
    return ordinary[static_cast<std::size_t>(argument)];
  return ordinaryDefault;
}

namespace {

using plughost::isUntouched;
using plughost::untouched;
// Outputs and inputs are compared through this, not with ==. By bits a NaN equals itself, so a NaN
// that both calls give is no difference, while 0.0 and -0.0 are told apart.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// The detail becomes the text of the failing line, so the rules put the call, the point and the
// values in it.
Outcome failed(std::string detail) { return {false, std::move(detail)}; }
// A note on a pass tells what could not be seen or how far the check came, for instance when the
// library was slow. The outcome still counts as a pass.
Outcome passed(std::string note = {}) { return {true, std::move(note)}; }

// Text for a one-line detail: anything but printable ASCII as \xHH.
std::string asText(std::string_view text) { return plughost::quoteForMessage(text, 60); }

// The cast makes the argument match %llx whatever type uint64_t is on the platform. The longest
// result is "0x", 16 digits and the NUL, 19 characters, so 32 are enough.
std::string pointer(std::uint64_t address) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(address));
  return text;
}

std::string number(double x) { return plughost::formatDouble(x); }
std::string valueText(double x) { return isUntouched(x) ? "nothing" : number(x); }

// A point without arguments gives "()", since the separator is put before every number but the
// first.
std::string pointText(const Point &point) {
  std::string text = "(";
  for (std::size_t k = 0; k < point.size(); ++k)
    text += (k ? ", " : "") + number(point[k]);
  return text + ")";
}

// Any positive code counts as success here, so a library that returns 2 is still judged by the
// other rules on what it does. That the code is exactly 0 or 1 is checked by resultCodesRule
// alone. Negative codes count as failures.
bool succeeded(int result) { return result > 0; }

// The arrays of one call: one column per argument (and one more, so that a
// call with a count one too high still passes valid pointers).  Every array
// has a margin on both sides, so that a stray access near the block (the
// rule on guard pages is about those) does not disturb the other rules.
struct Block {
  // Counted in doubles, on each side of each array. Point i of a column is therefore at index
  // margin + i of its vector.
  static constexpr std::size_t margin = 8;
  std::vector<std::vector<double>> columns; // with their margins
  std::vector<double> outputStore;
  std::span<double> outputs;
  std::vector<const double *> pointers;

  // Inputs start as 1.0 and outputs as the untouched marker, margins included. For argCount 2 and
  // 4 points there are 3 columns of 4 + 16 = 20 doubles, with the points at indexes 8 to 11. The
  // third column keeps its 1.0 and serves calls with argCount 3. A negative argCount is taken as
  // 0, so that the cast cannot give a huge size.
  Block(int argCount, const std::vector<Point> &points, int spareColumns = 1)
      : columns(static_cast<std::size_t>(std::max(argCount, 0) + spareColumns),
                std::vector<double>(points.size() + 2 * margin, 1.0)),
        outputStore(points.size() + 2 * margin, untouched) {
    for (std::size_t i = 0; i < points.size(); ++i) {
      // The second bound drops coordinates for which there is no column, so a point longer than
      // the block is wide cannot write past `columns`.
      for (std::size_t k = 0; k < points[i].size() && k < columns.size(); ++k)
        columns[k][margin + i] = points[i][k];
    }
    rebind();
  }
  // `outputs` and `pointers` point into this object's own vectors. A memberwise copy would leave
  // them pointing into `other`, and a call on the copy would then write the original's arrays, so
  // they are made anew.
  Block(const Block &other) : columns(other.columns), outputStore(other.outputStore) { rebind(); }
  // concurrentRound() uses this to put a block back to its inputs before each round. The vectors
  // may get new storage in the assignment, so the views must be bound again after it.
  Block &operator=(const Block &other) {
    columns = other.columns;
    outputStore = other.outputStore;
    rebind();
    return *this;
  }
  // Has to run after anything that may move the storage of `columns` or `outputStore`. Both views
  // skip the front margin, and the span's length is the store's size less both margins, which is
  // the number of points.
  void rebind() {
    outputs = std::span<double>(outputStore.data() + margin, outputStore.size() - 2 * margin);
    pointers.clear();
    for (std::vector<double> &column : columns)
      pointers.push_back(column.data() + margin);
  }
  int size() const { return static_cast<int>(outputs.size()); }
  // Looks at the outputs proper and not at the margins. For a block of no points it is true.
  bool allUntouched() const { return std::all_of(outputs.begin(), outputs.end(), isUntouched); }
  // Every array of the block, margins included: what a call may change.
  std::vector<std::span<double>> regions() {
    // The order, columns first and the outputs last, is part of the record: a change is kept as
    // the index of its array in this list and the index of the element. Recording and replaying
    // must build the same list. The margins are included, so that a stray write there is replayed
    // too.
    std::vector<std::span<double>> all(columns.begin(), columns.end());
    all.emplace_back(outputStore);
    return all;
  }
};

// What one call gave.
struct Call {
  // The raw code as eval returned it; succeeded() decides what it means.
  int result = 0;
  MessageSeen message; // getLastError after it
  std::vector<double> outputs;
};

// Calls into the library for a rule: watched, with the floating-point state
// put back after each call (what the call did to it is kept for the rules
// about it), and a copy of this process that the library forked ended.
// Every call and every look at the process goes through observed(): it
// is recorded on the subject's tape, or, replaying, taken from it instead
// of made, so that the rule runs the same way on either side.
class Caller {
public:
  explicit Caller(const Subject &subject)
      : s(subject), tape_(subject.tape),
        image_(replaying()
                   ? nullptr
                   : reinterpret_cast<const void *>(
                         subject.getLastError ? reinterpret_cast<void (*)()>(subject.getLastError)
                         : subject.eval       ? reinterpret_cast<void (*)()>(subject.eval)
                                              : nullptr)),
        processId_(currentProcessId()) {}

  // A reference, so the subject must outlive the caller. Each rule makes its Caller from the
  // subject it was handed, which lives as long as the rule runs.
  const Subject &s;

  // An eval call; `watched`: the arrays whose changes the rule looks at.
  int eval(const char *name, int argCount, const double *const *inputs, int pointCount,
           double *outputs, const std::vector<std::span<double>> &watched) {
    return call("eval", watched,
                [&] {
                  CallSeen seen;
                  // The parameter between the inputs and the point count is passed as null in each
                  // eval call of these rules, the concurrent ones too.
                  seen.result = s.eval(name, argCount, inputs, nullptr, pointCount, outputs);
                  return seen;
                })
        .result;
  }
  // The count is given apart from the block so that a rule can state 0 or -1 points while all
  // pointers stay valid. All of the block's arrays are watched, margins too.
  int evalCount(const std::string &name, int argCount, Block &block, int pointCount) {
    return eval(name.c_str(), argCount, block.pointers.data(), pointCount, block.outputs.data(),
                block.regions());
  }
  // An argCount of s.argCount + 1 fits a block made with the default single spare column. A higher
  // one needs a block with more of them, as expectRejected() makes.
  int eval(Block &block, int argCount) {
    return evalCount(s.identifier, argCount, block, block.size());
  }
  int eval(Block &block) { return eval(block, s.argCount); }
  int evalNamed(const std::string &name, int argCount, Block &block) {
    return evalCount(name, argCount, block, block.size());
  }
  // No array is watched, as init gets none that a rule looks at. The floating-point state, child
  // processes and time are still observed.
  int init(void *argument) {
    return call("init", {},
                [&] {
                  CallSeen seen;
                  seen.result = s.init(argument);
                  return seen;
                })
        .result;
  }
  MessageSeen slot() {
    // A read of the slot is a watched call like any other, so it overwrites controlBefore,
    // controlAfter and raised. A rule that wants an eval's floating-point effect must look at
    // those before it reads the slot. The message is copied out while the call is handled, so a
    // later failure does not change what was returned.
    return call("getLastError", {}, [&] { return messageCall(s.getLastError()); }).message;
  }
  MessageSeen testYaml() {
    return call("return_test_yaml", {}, [&] { return messageCall(s.returnTestYaml()); }).message;
  }

  // A point alone, computed once and kept.
  const Call &alone(const Point &point) {
    // Each distinct point costs one eval and one read of the slot, after which the answer comes
    // from the map. A second request makes no call: it leaves the slot and the floating-point
    // fields as they are, and cannot show whether the library still answers the same. Rules that
    // want to know that make a Block of their own. The reference stays valid while other points
    // are added, as map elements do not move.
    auto found = alone_.find(key(point));
    if (found != alone_.end())
      return found->second;
    Block block(s.argCount, {point});
    Call call;
    call.result = eval(block);
    // Read straight after the eval, before any other call can replace the message.
    call.message = slot();
    call.outputs.assign(block.outputs.begin(), block.outputs.end());
    return alone_.emplace(key(point), std::move(call)).first->second;
  }

  // The process now, and as loading found and left it.
  ProcessState processState() {
    // The character is the entry's tag: on replay an entry is accepted only where the same kind of
    // look is asked for. Each kind of observation has its own letter.
    return observed<ProcessState>('p', [] { return readProcessState(); });
  }
  LoadSeen load() {
    return observed<LoadSeen>('l', [&] {
      // Where no state after loading was stored, the current one stands in for it. Without a state
      // before loading there is nothing to compare, so the later one is left empty too.
      return LoadSeen{s.beforeLoad, s.fpBeforeLoad,
                      s.fpBeforeLoad ? std::optional(s.fpAfterLoad.value_or(currentFpState()))
                                     : std::nullopt,
                      s.newThreadFpBeforeLoad};
    });
  }
  FpState newThreadFpState() {
    return observed<FpState>('t', [] { return contract::newThreadFpState(); });
  }
  // Whether `array` could be made; replaying, an array made where the
  // recording process made one.
  bool made(const GuardedArray &array) {
    // The recording side's answer decides which way the rule goes on both sides. Replayed changes
    // are written into the array, so a recorded yes also needs a real array in this process. A
    // recorded no needs none, because the rule stops there.
    const bool ok = observed<bool>('o', [&] { return array.ok(); });
    if (ok && !array.ok())
      throw TapeFault("no guard pages could be made to replay the calls on");
    return ok;
  }
  std::string writtenOutside(const GuardedArray &array) {
    return observed<std::string>('w', [&] { return array.writtenOutside(); });
  }

  void note(const std::string &doing) const {
    // There is no watcher when a rule is replayed, since no library code runs then.
    if (s.watcher)
      s.watcher->note(doing);
  }

  // Whether two reads of the slot give the same message: the same pointer,
  // or the same text.  A pointer that cannot be read is taken as the same:
  // the rule on messages is the one that fails it.
  static bool same(const MessageSeen &a, const MessageSeen &b) {
    // Null matches only null. This comes before the text test, which would otherwise take a null
    // message, having no text, as the same as any other.
    if (a.null || b.null)
      return a.null == b.null;
    if (a.address == b.address)
      return true;
    return !a.text || !b.text || *a.text == *b.text;
  }

  // What `look` gives, recorded on the tape; replaying, what the tape holds
  // instead (`look` is not called).
  template <class Seen, class Look> Seen observed(char tag, Look look) {
    // Recording, the tape gets one string per look: the tag, then the encoded value. Without a
    // tape the look is simply made. The tape holds no names or positions, so a rule must make its
    // looks in an order that depends on nothing but the subject's facts and earlier observations.
    if (!replaying()) {
      Seen seen = look();
      if (tape_)
        tape_->entries.push_back(tag + encodeSeen(seen));
      return seen;
    }
    // A rule that asks for more than was recorded took another path than the recording did, and
    // stopping is better than judging on made-up data.
    if (tape_->next >= tape_->entries.size())
      throw TapeFault("the records end before the rule's calls do");
    const std::string &entry = tape_->entries[tape_->next++];
    // Catches a rule that is out of step with the tape, for instance one that asks for the process
    // state ('p') where a call ('c') was recorded.
    if (entry.empty() || entry[0] != tag)
      throw TapeFault("the records do not follow the rule's calls");
    Seen seen;
    decodeSeen(std::string_view(entry).substr(1), seen);
    return seen;
  }

  // The floating-point effect of the last call.
  FpControl controlBefore, controlAfter;
  // Holds the flags of the last call only, not a sum over calls. before() clears the flags, so
  // those the host had raised earlier are not in it.
  unsigned raised = 0;
  // Child processes the calls started (and that were ended here).
  int startedProcesses = 0;

  // Time spent in calls: rules that sample widely stop early on a slow
  // library (each call keeps its own time limit).
  bool overBudget() const { return spent_ > std::chrono::seconds(3); }
  // Time spent in calls made without this caller (calls from several
  // threads at once), so that they count against the budget too.
  void spentElsewhere(std::chrono::steady_clock::duration spent) { spent_ += spent; }

private:
  // Without a tape the calls are made for real, just as they are when recording.
  bool replaying() const { return tape_ && tape_->mode == Tape::Mode::replay; }

  // One call, made (`make` gives what it returned) or replayed; the
  // changes it made to the watched arrays are recorded, or put in place.
  template <class Make>
  CallSeen call(const char *what, const std::vector<std::span<double>> &watched, Make make) {
    // The order matters: the arrays are copied first, then before() starts the watch, the call is
    // made, and after() ends it. The copying and comparing thus stay outside the measured time and
    // the floating-point flags.
    CallSeen seen = observed<CallSeen>('c', [&] {
      std::vector<std::vector<std::uint64_t>> pristine;
      for (const std::span<double> array : watched) {
        pristine.emplace_back();
        for (const double x : array)
          pristine.back().push_back(bits(x));
      }
      const FpState saved = before(what);
      CallSeen made = make();
      after(saved, made);
      // Only elements whose bits changed are kept, which keeps the tape short. In a block for two
      // arguments the outputs are array 3, after three columns, so a write to the first output is
      // kept as array 3, index 8. A write of the bits that were there already leaves no trace, and
      // the replayed array is the same without it.
      for (std::size_t k = 0; k < watched.size(); ++k) {
        for (std::size_t i = 0; i < watched[k].size(); ++i) {
          if (bits(watched[k][i]) != pristine[k][i])
            made.changes.push_back({static_cast<std::uint32_t>(k), i, bits(watched[k][i])});
        }
      }
      return made;
    });
    if (replaying()) {
      for (const Change &change : seen.changes) {
        // The indexes come from the tape and are used to write memory here, so they are checked
        // against the arrays of this call before anything is stored.
        if (change.array >= watched.size() || change.index >= watched[change.array].size())
          throw TapeFault("the records change an array the call was not given");
        watched[change.array][change.index] = std::bit_cast<double>(change.bits);
      }
    }
    // The time comes from the record when replaying, not from the clock. overBudget() then turns
    // true at the same call on both sides, and the rules that stop early stop at the same place.
    spent_ += std::chrono::nanoseconds(seen.spentNanoseconds);
    startedProcesses += seen.startedProcesses;
    // These three are replaced by each call, reads of the slot included, while spent_ and
    // startedProcesses add up.
    controlBefore = seen.controlBefore;
    controlAfter = seen.controlAfter;
    raised = seen.raised;
    return seen;
  }

  // The message at `message` as this process sees it; never reads memory
  // outside the library's image.
  CallSeen messageCall(const char *message) const {
    CallSeen seen;
    MessageSeen &m = seen.message;
    m.null = message == nullptr;
    // Widened to 64 bits so that the record has one form whatever the pointer size. On replay it
    // is a number to print and compare, never an address to read.
    m.address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(message));
    m.imageKnown = image_.known();
    if (!message)
      return seen;
    m.inImage = image_.contains(message);
    // Without a value the text is too long, runs past the image or is not in it at all. The other
    // fields tell these apart: `length` is set for a string that does end inside the image, and
    // `inImage` separates the last two.
    m.text = image_.textAt(message);
    if (m.text)
      m.readOnly = image_.inReadOnlyPart(message);
    else if (const auto length = image_.lengthInside(message)) {
      m.length = *length;
      // Copying is allowed here because lengthInside() found the NUL inside the image. At most 61
      // bytes are kept, one more than the 60 that asText() hands on, however long the string is.
      m.start.assign(message, std::min<std::size_t>(*length, 61));
    }
    return seen;
  }

  FpState before(const char *what) {
    if (s.watcher)
      s.watcher->enter(what);
    // Children that were there before the call are the host's own. With any of them present
    // after() neither ends nor counts children, as it could not tell whose they are.
    hadChildren_ = hasChildProcesses();
    // Saved before the flags are cleared, so that after() puts back the host's own flags as well
    // as its control state. The clock is started last, which keeps this preparation out of the
    // time charged to the library.
    const FpState saved = currentFpState();
    clearFpFlags();
    started_ = std::chrono::steady_clock::now();
    return saved;
  }
  void after(const FpState &saved, CallSeen &seen) {
    // Read before anything else is done, so that nothing run here adds to the flags or hides a
    // changed control state. The clock is read next, then the host's state is restored for the
    // rest of the rule.
    const FpState now = currentFpState();
    seen.spentNanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - started_)
                                .count();
    setFpState(saved);
    // A library that forks inside the call returns twice, once in each process. The copy is known
    // by its process id, which differs from the one taken when the Caller was made, and it ends
    // here before it can tell the watcher anything or write to the tape.
    if (currentProcessId() != processId_)
      endForkedCopy(); // the library forked: its copy must not go on with the rule
    if (!hadChildren_ && hasChildProcesses())
      seen.startedProcesses = endChildProcesses(); // seen here, so the rule can go on
    if (s.watcher)
      s.watcher->leave();
    seen.controlBefore = saved.control;
    seen.controlAfter = now.control;
    seen.raised = now.flags & plughost::fp_flags::standard; // the flags the C standard names
  }

  // Null when the calls are neither recorded nor replayed. It must stay declared before image_:
  // members are initialised in this order, and image_'s initialiser calls replaying(), which reads
  // it.
  Tape *tape_;
  LibraryImage image_;
  long processId_;
  bool hadChildren_ = false;
  // By bits: NaN arguments must order too.
  static std::vector<std::uint64_t> key(const Point &point) {
    // A NaN compares false with everything, which would break the ordering a map needs. The bit
    // patterns are plain integers and always order.
    std::vector<std::uint64_t> result;
    for (const double x : point)
      result.push_back(bits(x));
    return result;
  }
  // A std::map because alone() hands out references that must survive later insertions.
  std::map<std::vector<std::uint64_t>, Call> alone_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::duration spent_{};
};

// The message as text when it is a string inside the library; else what
// the pointer is.
std::string show(const MessageSeen &message) {
  // Goes from the most telling form to the least: the text, then length and start of a string too
  // long to be taken whole, then the bare address.
  if (message.null)
    return "null";
  if (message.text)
    return asText(*message.text);
  if (message.length)
    return "a string of " + std::to_string(*message.length) + " bytes starting " +
           asText(message.start);
  if (message.imageKnown)
    return "a pointer outside the library (" + pointer(message.address) + ")";
  return "the pointer " + pointer(message.address);
}

// ---- the points the rules evaluate ------------------------------------------

// Every argument's ordinary range, for the shared sampler.
std::vector<plugin::Range> ranges(const Subject &s) {
  // The count is held at 0 or more for reserve(), and for a negative argCount the loop does not
  // run, so the result is empty.
  std::vector<plugin::Range> result;
  result.reserve(static_cast<std::size_t>(std::max(s.argCount, 0)));
  for (int k = 0; k < s.argCount; ++k)
    result.push_back(s.range(k));
  return result;
}

Point middle(const Subject &s) { return middlePoint(ranges(s)); }

std::vector<Point> randomPoints(const Subject &s, int count, std::uint64_t seed) {
  // The qualifier picks the shared sampler and not this function of the same name. The seed is a
  // constant at each place of use, because a replayed rule has to evaluate the points that were
  // recorded.
  return contract::randomPoints(ranges(s), count, seed);
}

std::vector<Point> edgePoints(const Subject &s) { return contract::edgePoints(ranges(s)); }

// Ordinary points (random and edge ones) on which the library succeeds
// alone.
std::vector<Point> goodPoints(Caller &caller, int randomCount) {
  // The edge points come first, so they are among the points kept even when a slow library ends
  // the search early. The result may be empty, and callers have to test for that.
  std::vector<Point> points = edgePoints(caller.s);
  const std::vector<Point> drawn = randomPoints(caller.s, randomCount, 7);
  points.insert(points.end(), drawn.begin(), drawn.end());
  std::vector<Point> good;
  for (const Point &point : points) {
    // The result stays in the caller's store, so a later comparison of a block with these points
    // alone makes no further calls.
    if (succeeded(caller.alone(point).result))
      good.push_back(point);
    // Out of time, the search still goes on until four points are found, so that the blocks built
    // from them are not all one value. With fewer than four it runs through the whole list.
    if (caller.overBudget() && good.size() >= 4)
      break;
  }
  return good;
}

// Points outside the ordinary ranges that a function may refuse: a
// negative, huge, NaN or infinite argument.
std::vector<Point> unusualPoints(const Subject &s) {
  std::vector<Point> points;
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each point is the middle point with one argument replaced, so a failure can be laid to that
  // argument. Two arguments give 10 x 2 = 20 points, beginning with -1 in the first argument, then
  // -1 in the second. A function without arguments gets none. The two values of size 1e-310 are
  // subnormal doubles.
  for (const double value : {-1.0, nan, -1e300, 1e300, inf, -inf, 0.0, -0.0, 1e-310, -1e-310}) {
    for (int k = 0; k < s.argCount; ++k) {
      Point point = middle(s);
      point[static_cast<std::size_t>(k)] = value;
      points.push_back(point);
    }
  }
  return points;
}

// The first unusual point on which the library fails alone.
std::optional<Point> failingPoint(Caller &caller) {
  // Goes through the store of alone(), so points that were evaluated before cost nothing, and the
  // point returned has its result, output and message there already. It does not look at the time
  // budget: with no failing point, every unusual point is evaluated.
  for (const Point &point : unusualPoints(caller.s)) {
    if (!succeeded(caller.alone(point).result))
      return point;
  }
  return std::nullopt;
}

std::string blockText(int size) {
  return "eval of " + std::to_string(size) + (size == 1 ? " point" : " points");
}

// Blocks of `points` cut into lengths 1, 2, 3, ... (so that every tail of a
// vector path is met), then the whole.
std::vector<std::vector<Point>> cutIntoBlocks(const std::vector<Point> &points) {
  std::vector<std::vector<Point>> blocks;
  std::size_t at = 0;
  // Ten points give blocks of 1, 2, 3 and 4 and then the whole ten. Eight give 1, 2 and 3, and the
  // last two points are met only in the whole, because a block of 4 no longer fits. fpFlagsRule
  // relies on the blocks being cut in order without gaps.
  for (std::size_t length = 1; at + length <= points.size(); at += length, ++length)
    blocks.emplace_back(points.begin() + static_cast<std::ptrdiff_t>(at),
                        points.begin() + static_cast<std::ptrdiff_t>(at + length));
  blocks.push_back(points);
  return blocks;
}

std::vector<std::string> wrongNames(const std::string &id) {
  // The near misses catch a library that compares a prefix only, or only as many characters as its
  // own name has. For "abs" the list is "absx", "", "abs ", "ab" and "Abs".
  std::vector<std::string> names = {id + "x", "", id + " "};
  if (!id.empty())
    names.push_back(id.substr(0, id.size() - 1));
  std::string otherCase = id;
  // Tests the ASCII letters directly, so that the answer does not depend on the locale as
  // isalpha() does.
  const auto letter = std::find_if(otherCase.begin(), otherCase.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
  // Upper and lower case ASCII letters differ in bit 0x20 alone, so 'a' (0x61) becomes 'A' (0x41)
  // and the other way round. Only the first letter is changed, and an identifier without letters
  // gets no such variant.
  if (letter != otherCase.end()) {
    *letter = static_cast<char>(*letter ^ 0x20);
    names.push_back(otherCase);
  }
  return names;
}

std::vector<int> wrongCounts(int argCount) {
  std::vector<int> counts;
  // The right count and repeats are left out. For argCount 2 this gives 0, 1, 3, -1 and 7; for 1
  // it gives 0, 2, -1 and 7, because 0 comes up twice.
  for (const int count : {0, argCount - 1, argCount + 1, -1, 7}) {
    if (count != argCount && std::find(counts.begin(), counts.end(), count) == counts.end())
      counts.push_back(count);
  }
  return counts;
}

// ---- the sample calls, recorded -------------------------------------------------

// The ordinary points sampled (the edges, then random ones: those every
// rule that needs succeeding points draws from) and the unusual ones.
// Each point once (by bits), in the order first met.
std::vector<Point> sampledOrdinaryPoints(const Subject &s) {
  // The seed 7 is the one goodPoints() uses, so that the recorded sample and the points of the
  // rules come from the same draw.
  std::vector<Point> points = edgePoints(s);
  const std::vector<Point> drawn = randomPoints(s, 70, 7);
  points.insert(points.end(), drawn.begin(), drawn.end());
  std::set<std::vector<std::uint64_t>> seen;
  std::vector<Point> once;
  for (const Point &point : points) {
    std::vector<std::uint64_t> key;
    for (const double x : point)
      key.push_back(bits(x));
    // insert() tells whether the key was new. By bits, 0.0 and -0.0 count as two points, since a
    // function may treat them differently.
    if (seen.insert(key).second)
      once.push_back(point);
  }
  return once;
}

// ---- the rules ---------------------------------------------------------------

Outcome exportsRule(const Subject &s) {
  // Looks at the subject's pointers and the file's symbol table and makes no watched call. Its
  // tape therefore stays empty, and the replay reads the symbol table again. A full detail reads
  // like "missing init, eval; also exports foo".
  std::string detail;
  const std::pair<const void *, const char *> four[] = {
      {reinterpret_cast<const void *>(s.init), "init"},
      {reinterpret_cast<const void *>(s.eval), "eval"},
      {reinterpret_cast<const void *>(s.getLastError), "getLastError"},
      {reinterpret_cast<const void *>(s.returnTestYaml), "return_test_yaml"}};
  for (const auto &[function, name] : four) {
    if (!function)
      detail += (detail.empty() ? "missing " : ", ") + std::string(name);
  }
  const auto symbols = plughost::exportedSymbols(s.library);
  // Without a readable symbol table further exports cannot be seen. The rule then judges the four
  // pointers alone and says so in its note.
  if (!symbols)
    return {detail.empty(),
            detail.empty() ? "symbol table not readable; the four are there" : detail};
  static const std::set<std::string> names = {"eval", "getLastError", "init", "return_test_yaml"};
  std::vector<std::string> extra;
  for (const std::string &name : *symbols) {
    // The names come from the library's file, so they are escaped before they go into a one-line
    // message.
    if (!names.contains(name))
      extra.push_back(plughost::escapeLibraryText(name));
  }
  if (!extra.empty())
    detail += (detail.empty() ? "" : "; ") + ("also exports " + plughost::join(extra));
  return {detail.empty(), detail};
}

Outcome initRule(const Subject &s) {
  Caller caller(s);
  int anything = 42;
  // One call with null and one with a valid pointer, so that a library whose answer depends on the
  // argument is seen. Both must give exactly 1, which is stricter than succeeded().
  const int withNull = caller.init(nullptr);
  const int withPointer = caller.init(&anything);
  if (withNull != 1 || withPointer != 1)
    return failed("returns " + std::to_string(withNull) + " and " + std::to_string(withPointer));
  return passed();
}

// ---- the rules judged from records ----------------------------------------------

std::vector<const CallRecord *> recordsOf(const std::vector<CallRecord> &records,
                                          CallRecord::Kind kind) {
  // The pointers lead into `records`, so the result must not be used after that vector changes or
  // goes. The order of the records is kept, and front() is the first call of its kind.
  std::vector<const CallRecord *> found;
  for (const CallRecord &record : records) {
    if (record.kind == kind)
      found.push_back(&record);
  }
  return found;
}

// What a recorded pointer is, in words: its text where it is a string
// inside the library.
std::string shown(const CallRecord &record) {
  if (record.messageNull)
    return "null";
  if (record.message)
    return asText(*record.message);
  const std::string where = pointer(record.address);
  return record.inImage ? "a string that runs past the library's image (" + where + ")"
                        : "a pointer outside the library (" + where + ")";
}

// Judges the first slot read alone, which recordLoadCalls() makes before any other call. No value
// means that the record holds no such call, and run() reports that as a failure of the check.
std::optional<Outcome> judgeNullAtLoad(const Subject &, const std::vector<CallRecord> &records) {
  const auto atLoad = recordsOf(records, CallRecord::Kind::lastErrorAtLoad);
  if (atLoad.empty())
    return std::nullopt;
  if (!atLoad.front()->messageNull)
    return failed("it gives " + shown(*atLoad.front()));
  return passed();
}

std::optional<Outcome> judgeStableYaml(const Subject &s, const std::vector<CallRecord> &records) {
  const auto calls = recordsOf(records, CallRecord::Kind::testYaml);
  if (calls.empty())
    return std::nullopt;
  // The first call is judged on its content and all of them on their address. The same pointer is
  // asked for each time, so a library that builds an equal string anew in another place fails.
  const CallRecord &first = *calls.front();
  if (first.messageNull)
    return failed("returns null");
  if (!first.message)
    return failed("returns " + shown(first));
  const std::string &text = *first.message;
  // Only the codes 0x20 to 0x7e pass, so a line break or a tab fails too.
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7e; }))
    return failed("returns text that is not printable ASCII: " + asText(text));
  if (s.known && s.known->testYaml && text != *s.known->testYaml)
    return failed("returns " + asText(text) + ", not " + asText(*s.known->testYaml));
  for (const CallRecord *again : calls) {
    if (again->address != first.address || again->messageNull)
      return failed("returns " + pointer(first.address) + ", then " + pointer(again->address));
  }
  return passed();
}

std::optional<Outcome> judgeCountMessage(const Subject &s, const std::vector<CallRecord> &records) {
  const auto calls = recordsOf(records, CallRecord::Kind::wrongCount);
  if (calls.empty())
    return std::nullopt;
  const std::optional<std::string> &text = calls.front()->message;
  // A null or unreadable message passes here, because the messages rule is about that. A message
  // that states no number passes as well, since this rule is only about a wrong one.
  if (!text)
    return passed();
  const std::optional<int> stated = plughost::countFromMessage(text->c_str());
  if (stated && *stated != s.argCount)
    return failed("the wrong-count message " + asText(*text) + " states " +
                  std::to_string(*stated) + ", but it takes " + std::to_string(s.argCount) +
                  (s.givenCount ? " (--args)" : " (the one count a zero-point call accepts)"));
  return passed();
}

Outcome resultCodesRule(const Subject &s) {
  Caller caller(s);
  std::string found;
  // Keeps the first finding only, so the detail names the earliest call that went wrong. Exactly 0
  // and 1 are accepted here, not every positive number.
  const auto expect = [&](int result, const std::string &what) {
    if (found.empty() && result != 0 && result != 1)
      found = what + " returns " + std::to_string(result);
  };
  // The unusual points first, each again, the first failing one three
  // times more: a library that answers otherwise on some calls only
  // (counting them) is seen.
  bool failedYet = false;
  for (const Point &point : unusualPoints(s)) {
    if (caller.overBudget())
      break;
    const int first = caller.alone(point).result;
    expect(first, "eval of the point " + pointText(point));
    // The first result comes from alone(), then each point is called once more, and the first
    // failing one three times more. A library that changes its answer on the second, third or
    // fourth call at that point is caught.
    const int repeats = !failedYet && !succeeded(first) ? 3 : 1;
    failedYet = failedYet || !succeeded(first);
    for (int repeat = 0; repeat < repeats && found.empty(); ++repeat) {
      // A new block each time, as alone() would give its stored answer without calling the
      // library.
      Block again(s.argCount, {point});
      const int later = caller.eval(again);
      expect(later, "eval of the point " + pointText(point) + " called again");
      if (found.empty() && later != first)
        found = "eval of the point " + pointText(point) + " returns " + std::to_string(first) +
                ", then " + std::to_string(later) + " when called again";
    }
  }
  Block four(s.argCount, randomPoints(s, 4, 1));
  expect(caller.evalNamed(s.identifier + "x", s.argCount, four), "eval with a wrong identifier");
  expect(caller.eval(four, s.argCount + 1), "eval with argCount " + std::to_string(s.argCount + 1));
  // Valid arrays: reading them on an empty block is the empty-block rule's.
  expect(caller.evalCount(s.identifier, s.argCount, four, 0), "eval of 0 points");
  expect(caller.evalCount(s.identifier, s.argCount, four, -1), "eval of -1 points");
  for (const Point &point : edgePoints(s)) {
    if (!caller.overBudget())
      expect(caller.alone(point).result, "eval of the point " + pointText(point));
  }
  // Ordinary points may fail too, so either code is accepted here. The rule asks that the code is
  // 0 or 1, not which of them it is.
  Block block(s.argCount, randomPoints(s, 64, 2));
  expect(caller.eval(block), blockText(64) + " of ordinary values");
  if (const auto failing = failingPoint(caller)) {
    // Puts the failing point in the middle of eight, with other points before and after it. A
    // library that counts its good points or returns an index would show another code than 0 here.
    std::vector<Point> points = randomPoints(s, 8, 3);
    points[4] = *failing;
    Block mixed(s.argCount, points);
    expect(caller.eval(mixed),
           blockText(8) + " with the failing point " + pointText(*failing) + " at index 4");
  }
  return found.empty() ? passed() : failed(found);
}

// A call that must fail and leave the outputs alone; `expected` is the
// message it must give, where known.
Outcome expectRejected(Caller &caller, const std::string &name, int argCount,
                       const std::string &what, const std::string *expected) {
  // The block must hold a valid pointer for every argument the call claims, so that a library that
  // reads them before it checks the count does not fault. For a function of 2 arguments called
  // with 7, the spare columns are 7 + 1 - 2 = 6, which makes 8. For a count of 0 the sum is
  // negative and one spare column is made.
  Block block(caller.s.argCount, randomPoints(caller.s, 4, 1),
              std::max(1, argCount + 1 - caller.s.argCount));
  const int result = caller.evalNamed(name, argCount, block);
  if (succeeded(result))
    return failed(what + " returns " + std::to_string(result));
  if (!block.allUntouched())
    return failed(what + " writes outputs");
  const MessageSeen message = caller.slot();
  // Compared only where the right text is known and the message could be read. A null or
  // unreadable one is left to the messages rule.
  if (expected && message.text && *message.text != *expected)
    return failed(what + " gives " + asText(*message.text) + ", not " + asText(*expected));
  return passed();
}

Outcome wrongIdRule(const Subject &s) {
  Caller caller(s);
  // Stops at the first name that is accepted, so the detail names one identifier. The count is
  // right in each call, so the name is the one thing to refuse.
  for (const std::string &name : wrongNames(s.identifier)) {
    if (Outcome outcome = expectRejected(caller, name, s.argCount, "identifier " + asText(name),
                                         s.known ? s.known->wrongIdentifierMessage() : nullptr);
        !outcome.pass)
      return outcome;
  }
  return passed();
}

Outcome wrongCountRule(const Subject &s) {
  Caller caller(s);
  // The identifier is right in each call, so only the count can be refused.
  for (const int count : wrongCounts(s.argCount)) {
    if (Outcome outcome =
            expectRejected(caller, s.identifier, count, "argCount " + std::to_string(count),
                           s.known ? s.known->wrongCountMessage() : nullptr);
        !outcome.pass)
      return outcome;
  }
  return passed();
}

Outcome idFirstRule(const Subject &s) {
  Caller caller(s);
  // Three failures in turn, each followed by a read of the slot: wrong identifier, wrong count,
  // both. The message of the third tells which check the library makes first, so the slot must be
  // read before the next failure replaces it.
  Block block(s.argCount, randomPoints(s, 4, 1));
  caller.evalNamed(s.identifier + "x", s.argCount, block);
  const MessageSeen identifierMessage = caller.slot();
  caller.eval(block, s.argCount + 1);
  const MessageSeen countMessage = caller.slot();
  caller.evalNamed(s.identifier + "x", s.argCount + 1, block);
  const MessageSeen both = caller.slot();
  if (!Caller::same(both, identifierMessage))
    return failed("a wrong identifier with a wrong count gives " + show(both) + ", not " +
                  show(identifierMessage));
  // With one text for both failures the comparison before this says nothing about the order, so
  // the pass carries a note.
  if (Caller::same(identifierMessage, countMessage))
    return passed("both failures give the same message, so the order cannot be seen");
  return passed();
}

Outcome emptyBlockRule(const Subject &s) {
  Caller caller(s);
  // The inputs are passed as null, so a library that reads them faults. The outputs are four real
  // doubles holding the marker, so a write is seen instead of faulting.
  std::vector<double> outputs(4, untouched);
  for (const int pointCount : {0, -1, INT_MIN}) {
    const std::string what = "pointCount " + std::to_string(pointCount);
    const int result = caller.eval(s.identifier.c_str(), s.argCount, nullptr, pointCount,
                                   outputs.data(), {std::span<double>(outputs)});
    if (!succeeded(result))
      return failed(what + " fails with " + show(caller.slot()));
    if (!std::all_of(outputs.begin(), outputs.end(), isUntouched))
      return failed(what + " writes outputs");
    // The calls up to here are ones that must succeed, so the slot should still be null as it was
    // after loading. This rests on no eval having failed earlier in the same process.
    if (const MessageSeen message = caller.slot(); !message.null)
      return failed(what + " sets the message " + show(message));
  }
  // Now a real failure fills the slot, to see that an empty block neither clears nor replaces its
  // message.
  Block block(s.argCount, randomPoints(s, 4, 1));
  caller.evalNamed(s.identifier + "x", s.argCount, block);
  const MessageSeen before = caller.slot();
  caller.eval(s.identifier.c_str(), s.argCount, nullptr, 0, outputs.data(),
              {std::span<double>(outputs)});
  if (const MessageSeen after = caller.slot(); !Caller::same(after, before))
    return failed("pointCount 0 after a failure changes the message to " + show(after));
  return passed();
}

Outcome fillsOutputsRule(const Subject &s) {
  Caller caller(s);
  // A failing block passes here: the judge is asked for one kind of breach only, outputs left
  // unwritten by a call that reported success. What a failure may write is for stopsAtFailureRule.
  const auto check = [&](Block &block, const std::string &what) -> std::optional<Outcome> {
    BlockObservation seen;
    seen.result = caller.eval(block);
    seen.outputs.assign(block.outputs.begin(), block.outputs.end());
    // The judge of eval's blocks, asked about this rule's promise only.
    std::size_t firstUnwritten = 0;
    const std::optional<Breach> breach =
        judgeBlock(seen, seen.outputs.size(), firstUnwritten, Breach::unwrittenOnSuccess);
    if (!breach)
      return std::nullopt;
    return failed(what + ": " + breach->what);
  };
  const std::vector<Point> ordinary = randomPoints(s, 64, 4);
  // Each block is the first `size` of the same 64 points. The sizes lie at and next to multiples
  // of 4, 8 and 16, where code that works on several doubles at a time changes over to its
  // remainder loop.
  for (const int size : {1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 33, 64}) {
    Block block(s.argCount, std::vector<Point>(ordinary.begin(), ordinary.begin() + size));
    if (auto outcome = check(block, blockText(size) + " of ordinary values"))
      return *outcome;
    if (caller.overBudget())
      return passed("the library is slow: checked up to " + blockText(size));
  }
  // The edges and the unusual points go one to a block, so that a special case that returns
  // success without storing a value is tied to its point.
  std::vector<Point> points = edgePoints(s);
  const std::vector<Point> unusual = unusualPoints(s);
  points.insert(points.end(), unusual.begin(), unusual.end());
  for (const Point &point : points) {
    Block block(s.argCount, {point});
    if (auto outcome = check(block, "eval of the point " + pointText(point)))
      return *outcome;
    if (caller.overBudget())
      break;
  }
  return passed();
}

Outcome stopsAtFailureRule(const Subject &s) {
  Caller caller(s);
  const std::optional<Point> failing = failingPoint(caller);
  if (!failing)
    return passed("no point was found that fails, so this could not be seen");
  const std::vector<Point> good = goodPoints(caller, 40);
  if (good.empty())
    return passed("no ordinary point succeeds, so this could not be seen");
  // A reference into the caller's store. It stays valid while alone() adds other points in the
  // loops that follow.
  const Call &alone = caller.alone(*failing);
  for (const int size : {1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 33}) {
    // A set, so that positions which coincide are tried once: size 1 gives index 0 only, size 2
    // gives 0 and 1, size 5 gives 0, 2 and 4.
    std::set<int> positions = {0, size / 2, size - 1};
    for (const int at : positions) {
      std::vector<Point> points;
      points.reserve(static_cast<std::size_t>(size));
      // The good points are used over and over when the block is longer than their list, so one of
      // them is enough for any size.
      for (int i = 0; i < size; ++i)
        points.push_back(i == at ? *failing : good[static_cast<std::size_t>(i) % good.size()]);
      Block block(s.argCount, points);
      const std::string what =
          blockText(size) + " failing at index " + std::to_string(at) + " " + pointText(*failing);
      caller.note(what);
      const int result = caller.eval(block);
      if (succeeded(result))
        return failed(what + " returns " + std::to_string(result));
      for (int i = 0; i < size; ++i) {
        // Take size 5 failing at index 2. Outputs 0 and 1 must be what their points give alone,
        // output 2 what the failing point left when alone, which may be the marker, and outputs 3
        // and 4 must still hold the marker.
        const double got = block.outputs[static_cast<std::size_t>(i)];
        // Compared as bits: a signalling NaN may be quietened as a value.
        const std::uint64_t wantBits =
            i == at  ? bits(alone.outputs[0])
            : i < at ? bits(caller.alone(points[static_cast<std::size_t>(i)]).outputs[0])
                     : bits(untouched);
        const double want = std::bit_cast<double>(wantBits);
        if (bits(got) != wantBits) {
          const std::string where = i < at ? "earlier" : i == at ? "failing" : "later";
          std::string detail = what;
          detail += ": " + where + " output " + std::to_string(i) + " holds " + valueText(got);
          return failed(detail + ", not " + valueText(want) +
                        (i < at    ? " (the point alone)"
                         : i == at ? " (as alone)"
                                   : ""));
        }
      }
      // The slot still holds this block's message: the good points were all evaluated by
      // goodPoints(), so the calls of alone() in the loop before this were answered from the
      // store.
      if (const MessageSeen message = caller.slot(); !Caller::same(message, alone.message))
        return failed(what + " gives " + show(message) + ", where the point alone gives " +
                      show(alone.message));
      if (caller.overBudget())
        return passed("the library is slow: checked up to " + blockText(size));
    }
  }
  return passed();
}

Outcome blockPointsRule(const Subject &s) {
  Caller caller(s);
  const std::vector<Point> good = goodPoints(caller, 60);
  if (good.empty())
    return passed("no ordinary point succeeds, so this could not be seen");
  // The same points again from the other end, so that they fall into blocks of other lengths and
  // at other positions. A value that depends on its place in the block then shows.
  std::vector<Point> reversed(good.rbegin(), good.rend());
  for (const std::vector<Point> *order :
       {&good, static_cast<const std::vector<Point> *>(&reversed)}) {
    for (const std::vector<Point> &points : cutIntoBlocks(*order)) {
      Block block(s.argCount, points);
      const std::string what = blockText(block.size());
      const int result = caller.eval(block);
      // All points succeed alone, so the block has no reason to fail. The slot is read only in
      // this case, to name the library's own reason.
      if (!succeeded(result))
        return failed(what + " fails (" + show(caller.slot()) +
                      ") where each of its points succeeds alone");
      for (std::size_t i = 0; i < points.size(); ++i) {
        const double want = caller.alone(points[i]).outputs[0];
        // The result must be the same to the last bit. A vector path that rounds differently from
        // the single-point path fails, even if both values are good approximations.
        if (bits(block.outputs[i]) != bits(want))
          return failed(what + ": point " + std::to_string(i) + " " + pointText(points[i]) +
                        " gives " + valueText(block.outputs[i]) + ", alone " + valueText(want));
      }
      if (caller.overBudget())
        return passed("the library is slow: checked up to " + what);
    }
  }
  // The same point again gives the same value: no state kept between calls.
  for (const Point &point : good) {
    // A fresh block, because alone() would return the stored first answer. By now the library has
    // seen many other points in between, so remembered state has had its chance to show.
    Block block(s.argCount, {point});
    caller.eval(block);
    const double first = caller.alone(point).outputs[0];
    if (bits(block.outputs[0]) != bits(first))
      return failed("the point " + pointText(point) + " gives " + valueText(first) + ", later " +
                    valueText(block.outputs[0]));
  }
  return passed();
}

Outcome guardPagesRule(const Subject &s) {
  Caller caller(s);
  // Points that succeed alone, so that a failure in these arrays can be laid to where the arrays
  // lie and not to the values.
  std::vector<Point> good = goodPoints(caller, 70);
  if (good.empty())
    good = randomPoints(s, 1, 5);
  // Each size is run twice, once with the arrays ending at a guard page and once starting at one,
  // so that a read or write past either end faults. The run of sizes covers the remainder loops of
  // vector code.
  for (int size = 1; size <= 70; ++size) {
    for (const GuardedArray::Flush flush : {GuardedArray::Flush::end, GuardedArray::Flush::start}) {
      // A GuardedArray can be neither copied nor moved, so the vector holds pointers to them. They
      // must live until the canaries have been looked at.
      std::vector<std::unique_ptr<GuardedArray>> inputs;
      std::vector<const double *> pointers;
      for (int k = 0; k < s.argCount; ++k) {
        inputs.push_back(std::make_unique<GuardedArray>(static_cast<std::size_t>(size), flush));
        // Asked through the caller, so that the replay stops at the same array if the recording
        // process could not make one.
        if (!caller.made(*inputs.back()))
          return passed("no guard pages could be made");
        for (int i = 0; i < size; ++i)
          inputs.back()->data()[i] =
              good[static_cast<std::size_t>(i) % good.size()][static_cast<std::size_t>(k)];
        pointers.push_back(inputs.back()->data());
      }
      GuardedArray outputs(static_cast<std::size_t>(size), flush);
      if (!caller.made(outputs))
        return passed("no guard pages could be made");
      std::fill(outputs.values().begin(), outputs.values().end(), untouched);
      const std::string what = blockText(size) + " with every array " +
                               (flush == GuardedArray::Flush::end ? "ending" : "starting") +
                               " at a guard page";
      // Told to the watcher before the call, because an access outside the arrays may fault and
      // never come back to this rule.
      caller.note(what);
      std::vector<std::span<double>> watched;
      watched.reserve(inputs.size() + 1);
      for (const auto &input : inputs)
        watched.push_back(input->values());
      // The outputs go last, after the inputs. The record counts the arrays by this order, as it
      // does for Block::regions().
      watched.push_back(outputs.values());
      const int result = caller.eval(s.identifier.c_str(), s.argCount, pointers.data(), size,
                                     outputs.data(), watched);
      // Canaries: a write outside an array, even one whose fault the
      // library caught itself.
      const auto writes = [&](const GuardedArray &array, const std::string &which) {
        // Turns a finding such as "3 bytes after the end" into "... writes 3 bytes after the end
        // of input 0". An empty finding is handed back empty, which the tests that follow take as
        // no write.
        std::string found = caller.writtenOutside(array);
        return found.empty() ? found : what + " writes " + found.append(" of ").append(which);
      };
      // The canaries are looked at before the result code, so that a call that both wrote outside
      // and failed is reported for the write.
      if (std::string found = writes(outputs, "the output array"); !found.empty())
        return failed(std::move(found));
      for (std::size_t k = 0; k < inputs.size(); ++k) {
        if (std::string found = writes(*inputs[k], "input " + std::to_string(k)); !found.empty())
          return failed(std::move(found));
      }
      if (!succeeded(result))
        return failed(what + " fails (" + show(caller.slot()) +
                      ") where the same values succeed in other arrays");
      if (caller.overBudget())
        return passed("the library is slow: checked up to " + what);
    }
  }
  return passed();
}

Outcome inputsUntouchedRule(const Subject &s) {
  Caller caller(s);
  std::vector<std::pair<std::vector<Point>, std::string>> cases;
  cases.emplace_back(randomPoints(s, 1, 6), "");
  cases.emplace_back(randomPoints(s, 9, 6), "");
  cases.emplace_back(randomPoints(s, 64, 6), "");
  cases.emplace_back(edgePoints(s), "");
  if (const auto failing = failingPoint(caller)) {
    std::vector<Point> points = randomPoints(s, 8, 6);
    points[3] = *failing;
    cases.emplace_back(points, " failing at index 3");
  }
  for (auto &[points, how] : cases) {
    if (caller.overBudget())
      break;
    // Three ways through eval for each set of points: an ordinary call, one refused for its name
    // and one refused for its count. A library that changes its inputs before it checks them is
    // seen in the last two.
    for (const int mode : {0, 1, 2}) {
      Block block(s.argCount, points);
      // A copy of the whole columns, so the margins and the spare column are compared as well.
      const auto pristine = block.columns;
      std::string what = blockText(block.size()) + how;
      if (mode == 0) {
        caller.eval(block);
      } else if (mode == 1) {
        caller.evalNamed(s.identifier + "x", s.argCount, block);
        what += " with a wrong identifier";
      } else {
        caller.eval(block, s.argCount + 1);
        what += " with argCount " + std::to_string(s.argCount + 1);
      }
      for (std::size_t k = 0; k < block.columns.size(); ++k) {
        for (std::size_t at = 0; at < block.columns[k].size(); ++at) {
          // Turns an index of the padded column into a point number. Index 8 is point 0, and index
          // 7 in the front margin is shown as point -1.
          const std::ptrdiff_t i =
              static_cast<std::ptrdiff_t>(at) - static_cast<std::ptrdiff_t>(Block::margin);
          if (bits(block.columns[k][at]) != bits(pristine[k][at]))
            return failed(what + " changes input " + std::to_string(k) + " at point " +
                          std::to_string(i) + " from " + number(pristine[k][at]) + " to " +
                          number(block.columns[k][at]));
        }
      }
    }
  }
  return passed();
}

Outcome fpControlRule(const Subject &s) {
  Caller caller(s);
  // Both states are needed, and they are missing when the host did not take one before it loaded
  // the library. The loading part is then skipped and the calls are still judged.
  if (const LoadSeen load = caller.load(); load.fpBefore && load.fpAfter) {
    if (load.fpAfter->control != load.fpBefore->control)
      return failed("loading changes " +
                    describeFpChange(load.fpBefore->control, load.fpAfter->control));
  }
  // Looks at the last call only, so it has to follow the call it is about at once. A read of the
  // slot in between would replace both values.
  const auto changed = [&](const std::string &what) -> std::optional<Outcome> {
    if (caller.controlAfter == caller.controlBefore)
      return std::nullopt;
    return failed(what + " changes " + describeFpChange(caller.controlBefore, caller.controlAfter));
  };
  // The rule needs only eval and getLastError to run, so a missing init is passed over here. That
  // it is missing is the exports rule's finding.
  if (s.init) {
    caller.init(nullptr);
    if (auto outcome = changed("init"))
      return *outcome;
  }
  if (!s.eval)
    return passed();
  Block block(s.argCount, randomPoints(s, 64, 8));
  caller.eval(block);
  if (auto outcome = changed(blockText(64) + " of ordinary values"))
    return *outcome;
  caller.evalNamed(s.identifier + "x", s.argCount, block);
  if (auto outcome = changed("eval with a wrong identifier"))
    return *outcome;
  caller.eval(block, s.argCount + 1);
  if (auto outcome = changed("eval with a wrong argument count"))
    return *outcome;
  for (const std::vector<Point> &points : {edgePoints(s), unusualPoints(s)}) {
    for (const Point &point : points) {
      if (caller.overBudget())
        break;
      // Made as a new call and not through alone(), which reads the slot after its eval and would
      // leave the effect of that read in controlAfter.
      Block one(s.argCount, {point});
      caller.eval(one);
      if (auto outcome = changed("eval of the point " + pointText(point)))
        return *outcome;
    }
  }
  return passed();
}

Outcome fpFlagsRule(const Subject &s) {
  Caller caller(s);
  const std::vector<Point> good = goodPoints(caller, 60);
  // One entry per good point, in the same order. The flags are taken from a call made here,
  // because alone() would either make no call or end with a read of the slot that replaces
  // `raised`.
  std::vector<unsigned> aloneFlags;
  for (const Point &point : good) {
    Block one(s.argCount, {point});
    caller.eval(one);
    aloneFlags.push_back(caller.raised);
  }
  // The blocks are cut from `good` in order, so point j of the whole list
  // is point j - start of its block.
  std::size_t start = 0;
  for (const std::vector<Point> &points : cutIntoBlocks(good)) {
    Block block(s.argCount, points);
    caller.eval(block);
    unsigned fromPoints = 0;
    // The last block is the whole list and begins again at point 0. With ten points the block of 4
    // uses entries 6 to 9, which leaves start at 10. Without the reset the whole block would read
    // past the end of aloneFlags.
    if (points.size() == good.size())
      start = 0;
    for (std::size_t j = 0; j < points.size(); ++j)
      fromPoints |= aloneFlags[start + j];
    start += points.size();
    // Keeps the flags the block raised and none of its points did. If the points together raise
    // 0x1 and the block raises 0x5, extra is 0x4. A flag that the points raise and the block does
    // not is no fault.
    if (const unsigned extra = caller.raised & ~fromPoints)
      return failed(blockText(block.size()) + " raises " + describeFpFlags(extra) +
                    ", which none of its points raises alone");
    if (caller.overBudget())
      break;
  }
  return passed();
}

// The calls after which process state is compared: init, and eval of the
// kinds the other rules make; what the first that changed it changed.
std::optional<Outcome> processCalls(Caller &caller, const LoadSeen &load,
                                    bool threadsAndProcesses) {
  const Subject &s = caller.s;
  // The two rules share these calls, and each compares its own half of the state, so that a
  // started thread does not fail the process-state rule as well.
  const auto differences = [&](const ProcessState &now, const ProcessState &earlier) {
    if (threadsAndProcesses)
      return now.threadsAndProcessesOnly().differences(earlier.threadsAndProcessesOnly());
    return now.withoutThreadsAndProcesses().differences(earlier.withoutThreadsAndProcesses());
  };
  // Read before the first call made here, it serves as the state loading left and as the base for
  // all later comparisons. It need not be renewed, because the first difference ends the rule.
  ProcessState earlier = caller.processState();
  if (load.before) {
    if (const std::string found = differences(earlier, *load.before); !found.empty())
      return failed("loading: " + found);
  }
  const auto after = [&](const std::string &what) -> std::optional<Outcome> {
    // Caller has already ended such processes when the call returned, so a comparison of the
    // process state would no longer show them. The count kept there is the only sign.
    if (threadsAndProcesses && caller.startedProcesses > 0)
      return failed(what + ": started " + std::to_string(caller.startedProcesses) +
                    (caller.startedProcesses == 1 ? " process" : " processes"));
    const ProcessState now = caller.processState();
    if (const std::string found = differences(now, earlier); !found.empty())
      return failed(what + ": " + found);
    return std::nullopt;
  };
  if (s.init) {
    caller.init(nullptr);
    if (auto outcome = after("init"))
      return outcome;
  }
  if (!s.eval)
    return std::nullopt;
  Block block(s.argCount, randomPoints(s, 64, 9));
  caller.eval(block);
  if (auto outcome = after(blockText(64)))
    return outcome;
  Block one(s.argCount, randomPoints(s, 1, 9));
  caller.eval(one);
  if (auto outcome = after(blockText(1)))
    return outcome;
  caller.evalNamed(s.identifier + "x", s.argCount, block);
  if (auto outcome = after("eval with a wrong identifier"))
    return outcome;
  // The search evaluates unusual points until one fails, so the comparison covers all of those
  // calls and names the last. If none fails, they are not compared.
  if (const auto failing = failingPoint(caller))
    return after("eval of the failing point " + pointText(*failing));
  return std::nullopt;
}

Outcome processRule(const Subject &s, bool threadsAndProcesses) {
  Caller caller(s);
  const LoadSeen load = caller.load();
  if (auto outcome = processCalls(caller, load, threadsAndProcesses))
    return *outcome;
  // Starting a thread is part of the process-state rule only, and can be judged only when a thread
  // was also looked at before loading.
  if (threadsAndProcesses || !load.newThreadBefore)
    return passed();
  // A thread the host starts now begins as one it started before loading:
  // a library can reset the floating-point state of every thread that
  // attaches to it (a TLS callback or DllMain on Windows).  Last, so that
  // no thread count sees this thread.
  const FpState now = caller.newThreadFpState();
  // Compares the control state and not the flags, as the other floating-point checks on the
  // process do.
  if (now.control != load.newThreadBefore->control)
    return failed("a thread started after loading, init and eval begins with " +
                  describeFpChange(load.newThreadBefore->control, now.control) +
                  " from one started before");
  return passed();
}

Outcome noThreadsRule(const Subject &s) { return processRule(s, true); }
Outcome processStateRule(const Subject &s) { return processRule(s, false); }

Outcome silentRule(const Subject &s) {
  // The runner watches the streams and the sandbox; this makes the calls
  // whose output and input-output it sees.
  Caller caller(s);
  // The rules on files and on the network use this function too and require no export at all, so
  // each pointer is tested before it is called.
  if (s.init)
    caller.init(nullptr);
  if (!s.eval)
    return passed();
  Block block(s.argCount, randomPoints(s, 64, 10));
  caller.eval(block);
  caller.evalNamed(s.identifier + "x", s.argCount, block);
  caller.eval(block, s.argCount + 1);
  // failingPoint() goes through alone(), which reads getLastError after each eval, so it must not
  // run without that export.
  if (s.getLastError)
    failingPoint(caller);
  return passed();
}

Outcome messagesRule(const Subject &s) {
  Caller caller(s);
  const std::vector<std::string> known = s.known ? s.known->messages : std::vector<std::string>();
  // A call that should fail, kept as data, so that the same checks run on refused calls and on
  // failing points alike.
  struct Failure {
    std::string what;
    std::vector<Point> points;
    std::string name;
    int argCount;
  };
  std::vector<Failure> failures = {
      {"eval with a wrong identifier", randomPoints(s, 4, 11), s.identifier + "x", s.argCount},
      {"eval with argCount " + std::to_string(s.argCount + 1), randomPoints(s, 4, 11), s.identifier,
       s.argCount + 1}};
  // Every unusual point that fails alone: a library may leave the slot
  // null or point it elsewhere for one kind of failure only.
  for (const Point &point : unusualPoints(s)) {
    // Points that succeed are left out here. The result comes from the store and the call is made
    // again in the loop that follows, where its message is examined.
    if (!caller.overBudget() && !succeeded(caller.alone(point).result))
      failures.push_back(
          {"eval of the failing point " + pointText(point), {point}, s.identifier, s.argCount});
  }
  for (const Failure &failure : failures) {
    // The address of the first message of this failure. Two calls with two reads each must all
    // give it, so a library that copies its message to a new place each time is found even if the
    // text is the same.
    std::optional<std::uint64_t> first;
    for (int repeat = 0; repeat < 2; ++repeat) {
      Block block(s.argCount, failure.points);
      const int result = caller.evalNamed(failure.name, failure.argCount, block);
      if (succeeded(result))
        break; // not a failure after all: the rules on result codes say so
      for (int read = 0; read < 2; ++read) {
        const MessageSeen message = caller.slot();
        if (message.null)
          return failed(failure.what + " fails and leaves getLastError null");
        // Without the image, nothing can be said about where the message lives, and it was not
        // read either. The rule ends as a pass with a note.
        if (!message.imageKnown)
          return passed("the library's image could not be found");
        if (!message.inImage)
          return failed(failure.what + " gives a pointer outside the library's image (" +
                        pointer(message.address) + ")");
        const std::optional<std::string> &text = message.text;
        if (!text) {
          // The string does end inside the image but is longer than textAt() takes, so it is
          // reported by its length and its first bytes.
          if (message.length)
            return failed(failure.what + " gives a message of " + std::to_string(*message.length) +
                          " bytes, not a short phrase: " + asText(message.start));
          return failed(failure.what + " gives a string that runs past the library's image");
        }
        // Memory that can be written could hold a message put together at run time, which a later
        // call or another thread may change while the host reads it.
        if (!message.readOnly)
          return failed(failure.what + " gives a message in writable memory (" + asText(*text) +
                        " at " + pointer(message.address) + ")");
        if (text->empty() ||
            !std::all_of(text->begin(), text->end(), [](char c) { return c >= 0x20 && c <= 0x7e; }))
          return failed(failure.what +
                        " gives a message that is not printable ASCII: " + asText(*text));
        // An empty list means that the library's messages are not known, and any printable text is
        // then accepted.
        if (!known.empty() && std::find(known.begin(), known.end(), *text) == known.end())
          return failed(failure.what + " gives " + asText(*text) +
                        ", which is not one of the library's messages");
        if (!first)
          first = message.address;
        else if (message.address != *first)
          return failed(failure.what + " gives " + asText(*text) + " at " + pointer(*first) +
                        ", then at " + pointer(message.address));
      }
    }
  }
  return passed();
}

Outcome keepsMessageRule(const Subject &s) {
  Caller caller(s);
  Block wrong(s.argCount, randomPoints(s, 4, 12));
  caller.evalNamed(s.identifier + "x", s.argCount, wrong);
  // The message that must be kept. It is replaced further on whenever a call fails, and `kept`
  // sees the new one, as it captures the variable by reference.
  MessageSeen message = caller.slot();
  if (message.null)
    return passed("a wrong identifier leaves getLastError null, so this could not be seen");
  // To be used after a call that succeeded. It reads the slot and gives no value when the message
  // is still the one expected.
  const auto kept = [&](const std::string &what) -> std::optional<Outcome> {
    const MessageSeen now = caller.slot();
    if (now.null && !message.null)
      return failed("after " + what + ", which succeeds, getLastError gives null, not " +
                    show(message));
    if (Caller::same(now, message))
      return std::nullopt;
    return failed("after " + what + ", which succeeds, getLastError gives " + show(now) + ", not " +
                  show(message));
  };
  // A sampled block may fail inside the ordinary ranges: its message is
  // then the one to keep (null is the messages rule's).
  Block block(s.argCount, randomPoints(s, 64, 12));
  // The outcome of the block decides what is expected: after a success the old message, after a
  // failure whatever the library set now.
  if (succeeded(caller.eval(block))) {
    if (auto outcome = kept(blockText(64)))
      return *outcome;
  } else if (const MessageSeen now = caller.slot(); !now.null) {
    message = now;
  }
  // An empty block counts as a success, so it must leave the message alone.
  caller.evalCount(s.identifier, s.argCount, block, 0);
  if (auto outcome = kept("eval of 0 points"))
    return *outcome;
  std::vector<Point> points = edgePoints(s);
  const std::vector<Point> unusual = unusualPoints(s);
  points.insert(points.end(), unusual.begin(), unusual.end());
  for (const Point &point : points) {
    if (caller.overBudget())
      break;
    Block one(s.argCount, {point});
    // Successes and failures mix in this list, which tests that a success after any failure keeps
    // that failure's message, not just the first one.
    if (succeeded(caller.eval(one))) {
      if (auto outcome = kept("eval of the point " + pointText(point)))
        return *outcome;
    } else if (const MessageSeen now = caller.slot(); !now.null) {
      message = now; // a failure replaces it (null is the messages rule's)
    }
  }
  return passed();
}

Outcome replacesMessageRule(const Subject &s) {
  Caller caller(s);
  // A failing point's message while the slot is still empty, to hold it
  // against the same point after other failures.
  const std::optional<Point> failing = failingPoint(caller);
  const MessageSeen pointMessage = failing ? caller.alone(*failing).message : MessageSeen{};
  Block block(s.argCount, randomPoints(s, 4, 13));
  // The count failure comes first and the identifier failure second, so that the repeated wrong
  // count further on has to replace a message other than its own.
  const int countResult = caller.eval(block, s.argCount + 1);
  const MessageSeen countMessage = caller.slot();
  const int identifierResult = caller.evalNamed(s.identifier + "x", s.argCount, block);
  const MessageSeen identifierMessage = caller.slot();
  // A replacement shows only between two calls that fail with two different, non-null messages.
  // Where that is not so, the fault belongs to another rule or is none, so the rule passes with a
  // note.
  if (succeeded(countResult) || succeeded(identifierResult))
    return passed("a wrong count or identifier succeeds, so a replacement cannot be seen");
  if (countMessage.null || identifierMessage.null)
    return passed("a failure leaves getLastError null, so this could not be seen");
  if (Caller::same(countMessage, identifierMessage))
    return passed("both failures give the same message, so a replacement cannot be seen");
  caller.eval(block, s.argCount + 1);
  if (const MessageSeen now = caller.slot(); !Caller::same(now, countMessage))
    return failed("a wrong count after a wrong identifier leaves " + show(now) + " instead of " +
                  show(countMessage));
  // The wrong count was the last failure, so the slot holds its message. If the point's message is
  // the same, a replacement could not be seen and the step is left out.
  if (!pointMessage.null && !Caller::same(pointMessage, countMessage)) {
    Block one(s.argCount, {*failing});
    caller.eval(one);
    if (const MessageSeen now = caller.slot(); !Caller::same(now, pointMessage))
      return failed("the failing point " + pointText(*failing) + " after a wrong count leaves " +
                    show(now) + " instead of " + show(pointMessage));
  }
  return passed();
}

// The description the library carries in its file, where it carries one,
// against what the library answers: the identifier in use, the argument
// count it takes, its wrong-identifier and wrong-count messages, and every
// message it gives at a sampled or unusual point.
std::optional<Outcome> judgeDescription(const Subject &s, const std::vector<CallRecord> &records) {
  // A description that is there but cannot be used is a failure, whereas none at all is a pass.
  // The order of the two tests keeps these apart.
  if (s.descriptionProblem)
    return failed("the description is not valid: " + *s.descriptionProblem);
  if (!s.description)
    return passed(); // nothing to compare: a library without one works as before
  if (recordsOf(records, CallRecord::Kind::unusualPoint).empty() &&
      recordsOf(records, CallRecord::Kind::ordinaryPoint).empty())
    return std::nullopt; // the point calls did not come back
  const plughost::Description &d = *s.description;
  // The first wrong-identifier and wrong-count message the library gave.
  const auto firstMessage = [&](CallRecord::Kind kind) -> const char * {
    // Only calls that did fail and whose message could be read count. The pointer given back leads
    // into `records` and is valid as long as they are; without such a call it is null.
    for (const CallRecord &record : records) {
      if (record.kind == kind && !succeeded(record.result) && record.message)
        return record.message->c_str();
    }
    return nullptr;
  };
  // What info says of the same description, then the messages at points.
  std::vector<std::string> differences = plughost::descriptionDisagreements(
      d, s.identifier, s.argCount, firstMessage(CallRecord::Kind::wrongIdentifier),
      firstMessage(CallRecord::Kind::wrongCount));
  // Every message given at a point, once, with the first point that gave it.
  std::set<std::string> reported;
  for (const CallRecord &record : records) {
    const bool atPoint = record.kind == CallRecord::Kind::ordinaryPoint ||
                         record.kind == CallRecord::Kind::unusualPoint;
    // Skips the load and refused calls, points that succeed, unreadable messages and texts met
    // before. A message that hundreds of points give is thus reported once.
    if (!atPoint || succeeded(record.result) || !record.message ||
        reported.contains(*record.message))
      continue;
    reported.insert(*record.message);
    if (std::find(d.messages.begin(), d.messages.end(), *record.message) == d.messages.end())
      differences.push_back("it does not list the message " + asText(*record.message) +
                            ", which the library gives at the point " + pointText(record.point));
  }
  if (differences.empty())
    return passed();
  std::string detail;
  for (const std::string &difference : differences)
    detail += (detail.empty() ? "" : "; ") + difference;
  return failed(detail);
}

// The bits of a block's outputs, as one word.
std::uint64_t digest(std::span<const double> outputs) {
  // Works on whole 64-bit words and not on bytes. Each step mixes the earlier ones in, so the
  // order of the outputs counts as well as their values. Equal outputs always give equal digests.
  std::uint64_t hash = 0xcbf29ce484222325U; // FNV-1a
  for (const double x : outputs) {
    hash ^= bits(x);
    hash *= 0x100000001b3U;
  }
  return hash;
}

// One round of the threads rule: every thread makes one call at once on a
// copy of its block (`parallel`, inputs put back first), watched as one
// call; what each returned, the digest of its outputs, and the outputs of a
// thread whose digest is not its serial call's.
RoundSeen concurrentRound(const Subject &s, const std::vector<Block> &pristine,
                          std::vector<Block> &parallel,
                          const std::vector<std::uint64_t> &serialDigests) {
  const std::size_t threads = pristine.size();
  RoundSeen seen;
  // Sized before any thread starts, so that each worker writes its own element and no vector grows
  // while others use it. No lock is needed for that.
  seen.results.resize(threads);
  seen.digests.resize(threads);
  seen.differing.resize(threads);
  std::atomic<std::size_t> notYetStarted{threads};
  for (std::size_t t = 0; t < threads; ++t) {
    parallel[t] = pristine[t]; // inputs as they were
    std::fill(parallel[t].outputs.begin(), parallel[t].outputs.end(), untouched);
  }
  if (s.watcher)
    s.watcher->enter("eval");
  const auto roundStarted = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  workers.reserve(threads);
  for (std::size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      Block &block = parallel[t];
      // A spin, not std::latch: the waiting behind std::latch can miss
      // its wake-up in MinGW's C++ runtime (seen as a rare hang under Wine).
      notYetStarted.fetch_sub(1);
      // Each worker takes one off the counter and waits until it is 0, so all of them enter eval
      // as nearly together as possible. Threads that started one after another might finish
      // without overlapping.
      while (notYetStarted.load() > 0)
        std::this_thread::yield();
      // The floating-point state belongs to the thread, so each worker saves and restores its own
      // before it goes on to compute the digest.
      const FpState saved = currentFpState();
      // Called directly and not through Caller, whose fields are shared and not made for several
      // threads. The watch, the time and the tape entry are therefore kept for the round as a
      // whole.
      seen.results[t] = s.eval(s.identifier.c_str(), s.argCount, block.pointers.data(), nullptr,
                               block.size(), block.outputs.data());
      setFpState(saved);
      seen.digests[t] = digest(block.outputs);
      // The outputs themselves are recorded only where something differs. A round without findings
      // costs one digest per thread instead of 8 x 4096 doubles.
      if (seen.digests[t] != serialDigests[t]) {
        for (const double x : block.outputs)
          seen.differing[t].push_back(bits(x));
      }
    });
  }
  // All workers must have ended before `seen` is read or returned, as they hold references to it
  // and to the blocks.
  for (std::thread &worker : workers)
    worker.join();
  seen.spentNanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now() - roundStarted)
                              .count();
  if (s.watcher)
    s.watcher->leave();
  return seen;
}

Outcome threadsRule(const Subject &s) {
  constexpr int threads = 8;
  constexpr int points = 4096;
  constexpr int rounds = 16;
  Caller caller(s);
  std::vector<Block> pristine;
  pristine.reserve(threads);
  for (int t = 0; t < threads; ++t)
    pristine.emplace_back(s.argCount, randomPoints(s, points, 100 + static_cast<std::uint64_t>(t)));
  // Copies, so that `pristine` is never handed to the library and can restore the inputs for every
  // round.
  std::vector<Block> serial(pristine.begin(), pristine.end());
  std::vector<int> serialResults;
  std::vector<std::uint64_t> serialDigests;
  for (Block &block : serial) {
    serialResults.push_back(caller.eval(block));
    // Taken from the block after the call. On replay the recorded changes were put into the block,
    // so the digest comes out the same without the library.
    serialDigests.push_back(digest(block.outputs));
  }
  // (Each serial call is watched on its own.  A slow library, or a slow
  // machine such as an emulator, gets fewer rounds below: the rounds count
  // against the budget as the serial calls do.)
  std::vector<Block> parallel(pristine.begin(), pristine.end());
  for (int round = 0; round < rounds; ++round) {
    // A round is one entry on the tape. On replay no thread is started and `parallel` is not
    // touched, so the comparison that follows uses only what is in `seen`.
    const RoundSeen seen = caller.observed<RoundSeen>(
        'r', [&] { return concurrentRound(s, pristine, parallel, serialDigests); });
    caller.spentElsewhere(std::chrono::nanoseconds(seen.spentNanoseconds));
    // On replay the sizes come from the tape, so they are tested before the loop uses them as
    // bounds.
    if (seen.results.size() != threads)
      throw TapeFault("a round's record holds another number of threads");
    for (std::size_t t = 0; t < threads; ++t) {
      const std::string thread = "thread " + std::to_string(t);
      if (seen.results[t] != serialResults[t])
        return failed(thread + " returns " + std::to_string(seen.results[t]) +
                      " where the serial call returned " + std::to_string(serialResults[t]));
      if (seen.digests[t] == serialDigests[t])
        continue;
      const std::vector<std::uint64_t> &outputs = seen.differing[t];
      if (outputs.size() != serial[t].outputs.size())
        throw TapeFault("a round's record lacks the outputs of a thread that differs");
      for (std::size_t i = 0; i < outputs.size(); ++i) {
        const double want = serial[t].outputs[i];
        // Finds the first differing output, so that the detail can name the point and both values.
        if (outputs[i] != bits(want))
          return failed(thread + ", point " + std::to_string(i) + ": " +
                        valueText(std::bit_cast<double>(outputs[i])) +
                        " where the serial call gave " + valueText(want));
      }
      // Reached only when the digests differ but every output is equal, which a truthful record
      // cannot hold.
      throw TapeFault("a round's record holds a digest that is not its outputs'");
    }
    if (caller.overBudget())
      return passed("the library is slow: " + std::to_string(round + 1) + " rounds");
  }
  return passed();
}

// A function, not a global: the table may be built during static initialisation.
std::vector<const char *> callsEval() { return {"eval", "getLastError"}; }

} // namespace

// The table is made on first use and lives until the program ends, so references and pointers to
// its rules stay valid. Each rule has either a check, which makes its own calls, or a judge, which
// reads the recorded sample calls; run() chooses by which one is null. Rules that name no needed
// export must test the pointers themselves.
const std::vector<Rule> &rules() {
  static const std::vector<Rule> table = {
      {"exports", "exports exactly init, eval, getLastError and return_test_yaml", exportsRule, {}},
      {"init", "init returns 1", initRule, {"init"}},
      {"null-at-load",
       "getLastError is null after loading",
       nullptr,
       {"getLastError"},
       false,
       judgeNullAtLoad},
      {"stable-yaml",
       "return_test_yaml returns the same string on every call",
       nullptr,
       {"return_test_yaml"},
       false,
       judgeStableYaml},
      {"result-codes", "eval returns exactly 1 on success and 0 on failure", resultCodesRule,
       callsEval()},
      {"wrong-id", "a wrong identifier fails without touching outputs", wrongIdRule, callsEval()},
      {"wrong-count", "a wrong argument count fails without touching outputs", wrongCountRule,
       callsEval()},
      {"id-first", "a wrong identifier is reported before a wrong count", idFirstRule, callsEval()},
      {"empty-block", "pointCount 0 and negative succeed without touching inputs or outputs",
       emptyBlockRule, callsEval()},
      {"fills-outputs", "a successful call writes every output", fillsOutputsRule, callsEval()},
      {"stops-at-failure",
       "a failing point stops the block: earlier outputs as alone, later ones untouched",
       stopsAtFailureRule, callsEval()},
      {"block-points", "a block gives the same outputs as its points one at a time",
       blockPointsRule, callsEval()},
      {"guard-pages", "nothing is read or written outside the arrays of the block", guardPagesRule,
       callsEval()},
      {"inputs-untouched", "eval leaves its inputs unchanged", inputsUntouchedRule, callsEval()},
      {"fp-control", "loading, init and eval leave the floating-point control state unchanged",
       fpControlRule, callsEval()},
      {"fp-flags", "a block raises no floating-point flag that its points do not raise alone",
       fpFlagsRule, callsEval()},
      {"silent", "nothing is written to standard output or standard error", silentRule, callsEval(),
       true},
      {"no-threads", "loading, init and eval start no thread or process", noThreadsRule,
       callsEval(), false, nullptr, Rule::Denied::processes},
      {"no-files",
       "loading, init and eval open no file for writing and change no file",
       silentRule,
       {},
       false,
       nullptr,
       Rule::Denied::files},
      {"no-network",
       "loading, init and eval connect and bind no socket",
       silentRule,
       {},
       false,
       nullptr,
       Rule::Denied::network},
      {"process-state", "loading, init and eval leave the process state as they found it",
       processStateRule, callsEval()},
      {"messages", "messages are static printable ASCII in the library, never null after a failure",
       messagesRule, callsEval()},
      {"keeps-message", "a successful call keeps the last message", keepsMessageRule, callsEval()},
      {"replaces-message", "a failing call replaces the message", replacesMessageRule, callsEval()},
      {"count-message", "the wrong-count message states no other argument count", nullptr,
       callsEval(), false, judgeCountMessage},
      {"threads", "concurrent calls give the same outputs as serial calls", threadsRule,
       callsEval()},
      {"description", "the library's description agrees with what the library does", nullptr,
       callsEval(), false, judgeDescription},
  };
  return table;
}

const Rule *findRule(std::string_view id) {
  // A linear search in table order. An unknown id gives null, which the caller has to test for.
  for (const Rule &rule : rules()) {
    if (id == rule.id)
      return &rule;
  }
  return nullptr;
}

Outcome run(const Rule &rule, const Subject &subject) {
  for (const char *name : rule.needs) {
    const std::string export_ = name;
    // The last branch takes every other name as return_test_yaml, so a new export used in a rule's
    // needs must be added here.
    const bool present = export_ == "init"           ? subject.init != nullptr
                         : export_ == "eval"         ? subject.eval != nullptr
                         : export_ == "getLastError" ? subject.getLastError != nullptr
                                                     : subject.returnTestYaml != nullptr;
    if (!present)
      return failed("cannot be checked without " + export_);
  }
  try {
    if (!rule.judge) {
      // As plughost check judges it: from the record of the calls alone.
      Tape tape;
      // The rule runs twice: once against the library while the tape records, then on the tape
      // alone. Both must agree in result and detail, otherwise the rule depends on something that
      // did not go through Caller::observed().
      const Outcome beside = record(rule, subject, tape);
      Outcome judged = replay(rule, subject, tape);
      if (judged.pass != beside.pass || judged.detail != beside.detail)
        return failed("judged from its records: " + std::string(judged.pass ? "pass" : "fail") +
                      " (" + judged.detail + "); beside the calls: " +
                      (beside.pass ? "pass" : "fail") + " (" + beside.detail + ")");
      return judged;
    }
    // As plughost check makes them: from the tape of each part's calls.
    std::vector<CallRecord> records;
    for (const RecordedCalls part : sampleParts) {
      // Each part has a tape of its own, and the records handed to the judge are those made from
      // the tape, not the ones the calls gave directly.
      Tape tape;
      Subject recording = subject;
      recording.tape = &tape;
      part(recording);
      const std::optional<std::vector<CallRecord>> made = replayCalls(part, subject, tape);
      if (!made)
        return failed("the sample calls replayed from their tape differ from the calls made");
      // The parts are joined in the order of sampleParts. The judges pick their records by kind,
      // and within a kind the order of the calls is kept.
      records.insert(records.end(), made->begin(), made->end());
    }
    // A judge gives no value when the calls it needs are not among the records. That is a failure
    // here, so a rule is never passed for want of evidence.
    return rule.judge(subject, records).value_or(failed("the calls it judges were not made"));
  } catch (const std::exception &error) {
    return failed(std::string("the check itself failed: ") + error.what());
  }
}

FpState newThreadFpState() {
  FpState state;
  // Joined at once, so the state is written before it is returned and the reference to the local
  // variable cannot outlive it.
  std::thread([&state] { state = currentFpState(); }).join();
  return state;
}

Outcome record(const Rule &rule, const Subject &subject, Tape &tape) {
  // A copy, so that the caller's subject does not keep a pointer to this tape. The tape is emptied
  // first, so old entries cannot be mixed with the new ones.
  Subject recording = subject;
  tape = Tape{};
  recording.tape = &tape;
  return rule.check(recording);
}

// The facts with `tape` to answer every call from its start: no library is
// called, so nothing is watched.
static Subject forReplay(const Subject &facts, Tape &tape) {
  // `tape` must outlive the subject given back, which points to it. The tape itself is changed as
  // well: it is in replay mode afterwards and read from its first entry, so one tape can be
  // replayed more than once.
  Subject subject = facts;
  subject.watcher = nullptr;
  subject.tape = &tape;
  tape.mode = Tape::Mode::replay;
  tape.next = 0;
  return subject;
}

Outcome replay(const Rule &rule, const Subject &facts, Tape &tape) {
  const Subject replayed = forReplay(facts, tape);
  try {
    // The same function that made the calls now runs on their record, so there is one version of
    // each rule to maintain.
    Outcome outcome = rule.check(replayed);
    // A failure stands on the observations before it; a pass needs all.
    if (outcome.pass && tape.next != tape.entries.size())
      return failed("the records of the rule's process do not match its calls (" +
                    std::to_string(tape.entries.size() - tape.next) + " more than it made)");
    return outcome;
  } catch (const TapeFault &fault) {
    // A mismatch between rule and tape is told apart from other exceptions, because it speaks of
    // the record and not of the library.
    return failed(std::string("the records of the rule's process do not match its calls (") +
                  fault.what() + ")");
  } catch (const std::exception &error) {
    return failed(std::string("the check itself failed: ") + error.what());
  }
}

} // namespace contract

namespace contract {

namespace {
CallRecord recordOf(CallRecord::Kind kind, Point point, int result, const MessageSeen &message) {
  // Filled by position, so the order here must follow the members of CallRecord.
  return {kind,         std::move(point), result,         message.null,
          message.text, message.address,  message.inImage};
}
} // namespace

std::vector<CallRecord> recordLoadCalls(const Subject &s) {
  Caller caller(s);
  std::vector<CallRecord> records;
  // Must come first: the rule on the slot after loading judges this read, and any other call
  // before it could have set a message. The 0 fills the place of a result code, as these calls
  // have none.
  if (s.getLastError)
    records.push_back(recordOf(CallRecord::Kind::lastErrorAtLoad, {}, 0, caller.slot()));
  // Four calls, so that judgeStableYaml() has later pointers to hold against the first. Without
  // the export no record is made.
  for (int call = 0; call < 4 && s.returnTestYaml; ++call)
    records.push_back(recordOf(CallRecord::Kind::testYaml, {}, 0, caller.testYaml()));
  return records;
}

std::vector<CallRecord> recordRefusedCalls(const Subject &s) {
  // Each record needs both a result and a message, so without one of the two exports there is
  // nothing to record and the judges find no call of their kind.
  if (!s.eval || !s.getLastError)
    return {};
  Caller caller(s);
  std::vector<CallRecord> records;
  // Valid pointers for a count one too high.
  Block block(s.argCount, randomPoints(s, 4, 15), 2);
  const struct {
    CallRecord::Kind kind;
    std::string name;
    int argCount;
  } refused[] = {{CallRecord::Kind::wrongIdentifier, s.identifier + "\x7f?", s.argCount},
                 {CallRecord::Kind::wrongCount, s.identifier, s.argCount + 1}};
  // The slot is read right after each refused call, before the next one replaces its message. The
  // block is shared by both calls, since its outputs are not recorded.
  for (const auto &call : refused) {
    const int result = caller.evalNamed(call.name, call.argCount, block);
    records.push_back(recordOf(call.kind, {}, result, caller.slot()));
  }
  return records;
}

std::vector<CallRecord> recordPointCalls(const Subject &s) {
  if (!s.eval || !s.getLastError)
    return {};
  Caller caller(s);
  std::vector<CallRecord> records;
  const auto record = [&](CallRecord::Kind kind, const Point &point) {
    const Call &call = caller.alone(point);
    records.push_back(recordOf(kind, point, call.result, call.message));
  };
  for (const Point &point : sampledOrdinaryPoints(s)) {
    // The budget counts recorded time when replaying, so the list ends at the same point on both
    // sides. When the ordinary points use it up, no unusual point is recorded.
    if (caller.overBudget())
      break;
    record(CallRecord::Kind::ordinaryPoint, point);
  }
  for (const Point &point : unusualPoints(s)) {
    if (caller.overBudget())
      break;
    record(CallRecord::Kind::unusualPoint, point);
  }
  return records;
}

std::optional<std::vector<CallRecord>> replayCalls(RecordedCalls part, const Subject &facts,
                                                   Tape &tape) {
  const Subject replayed = forReplay(facts, tape);
  try {
    std::vector<CallRecord> records = part(replayed);
    // Entries left over mean that the replay made fewer calls than the recording, so its records
    // cannot be trusted to describe the same run. An exception on the way is treated alike, and
    // the caller sees only that there is no value.
    if (tape.next != tape.entries.size())
      return std::nullopt;
    return records;
  } catch (const std::exception &) {
    return std::nullopt;
  }
}

std::vector<std::string> failingPointNotes(const std::vector<CallRecord> &records,
                                           std::size_t shown) {
  std::vector<std::string> notes;
  std::size_t sampled = 0;
  std::size_t failing = 0;
  for (const CallRecord &record : records) {
    if (record.kind != CallRecord::Kind::ordinaryPoint)
      continue;
    ++sampled;
    if (succeeded(record.result))
      continue;
    ++failing;
    // Only the first `shown` failing points are listed, but all are counted. With 3 to show, 76
    // points sampled and 5 failing, the result is three lines and a last one saying that 5 of 76
    // fail and the rules use the other 71. When no point fails the list is empty.
    if (notes.size() < shown)
      notes.push_back("the point " + pointText(record.point) + " fails: " +
                      (record.message       ? asText(*record.message)
                       : record.messageNull ? std::string("getLastError gives null")
                                            : std::string("a message that cannot be read")));
  }
  if (failing > 0)
    notes.push_back(std::to_string(failing) + " of " + std::to_string(sampled) +
                    " points sampled in the ordinary ranges fail alone; the rules that need "
                    "succeeding points use the " +
                    std::to_string(sampled - failing) + " that succeed");
  return notes;
}

} // namespace contract
