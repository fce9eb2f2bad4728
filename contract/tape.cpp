// The bytes of a tape's observations: little-endian 64-bit words, texts as
// a length and their bytes, lists as a count and their items.
#include "tape.hpp"

#include <limits>

namespace contract {
namespace {

// Appends fields to one string with no names or tags between them. The order of the calls is
// therefore the format, and a Reader has to ask for the same fields in the same order.
class Writer {
public:
  void word(std::uint64_t value) {
    // Shifting fixes the byte order whatever the host's own is: 0x0102 becomes 02, 01 and six zero
    // bytes.
    for (int shift = 0; shift < 64; shift += 8)
      bytes_.push_back(static_cast<char>((value >> shift) & 0xffU));
  }
  void integer(std::int64_t value) { word(static_cast<std::uint64_t>(value)); }
  void flag(bool value) { word(value ? 1 : 0); }
  void text(std::string_view value) {
    word(value.size());
    bytes_.append(value);
  }
  void texts(const std::vector<std::string> &values) {
    word(values.size());
    for (const std::string &value : values)
      text(value);
  }
  // Moves the buffer out, so this is the last call on a Writer.
  std::string take() { return std::move(bytes_); }

private:
  std::string bytes_;
};

// Consumes the bytes from the front through a view, without owning them: they must outlive the
// Reader. Each read checks what is left before it touches it, and throws TapeFault otherwise.
class Reader {
public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}
  std::uint64_t word() {
    if (rest_.size() < 8)
      throw TapeFault("a record ends too soon");
    std::uint64_t value = 0;
    // Goes from the last byte down, so that the first ends up lowest. The cast to unsigned char
    // matters where char is signed: 0xff would otherwise widen to all ones and overwrite the bytes
    // already gathered.
    for (int k = 7; k >= 0; --k)
      value = (value << 8) | static_cast<unsigned char>(rest_[static_cast<std::size_t>(k)]);
    rest_.remove_prefix(8);
    return value;
  }
  std::int64_t integer() { return static_cast<std::int64_t>(word()); }
  int smallInteger() {
    const std::int64_t value = integer();
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
      throw TapeFault("a record holds a number out of range");
    return static_cast<int>(value);
  }
  bool flag() {
    const std::uint64_t value = word();
    if (value > 1)
      throw TapeFault("a record holds a flag that is neither 0 nor 1");
    return value == 1;
  }
  // Reads a count and refuses it unless that many items could still follow, before a caller
  // allocates for them. With 40 bytes left and items of at least 8, it accepts up to 5. Dividing,
  // unlike multiplying the count, cannot overflow. smallestItem must not be zero.
  std::size_t count(std::size_t smallestItem) {
    const std::uint64_t value = word();
    if (value > rest_.size() / smallestItem)
      throw TapeFault("a record holds more items than bytes");
    return static_cast<std::size_t>(value);
  }
  std::string text() {
    const std::size_t size = count(1);
    std::string value(rest_.substr(0, size));
    rest_.remove_prefix(size);
    return value;
  }
  std::vector<std::string> texts() {
    // Even an empty text takes 8 bytes, its length word.
    std::vector<std::string> values(count(8));
    for (std::string &value : values)
      value = text();
    return values;
  }
  // Called after the last field, to refuse trailing bytes that the reads themselves would not
  // notice.
  void end() const {
    if (!rest_.empty())
      throw TapeFault("a record holds more bytes than it should");
  }

private:
  std::string_view rest_;
};

// The matching get reads these fields in this order, the seven lists included; a change to one
// needs the same change in the other.
void put(Writer &out, const ProcessState &state) {
  out.integer(state.threads);
  out.integer(state.children);
  out.text(state.directory);
  out.integer(state.umask);
  out.text(state.signals);
  out.text(state.streams);
  for (const auto *list : {&state.signalMask, &state.timers, &state.limits, &state.locale,
                           &state.environment, &state.descriptors, &state.settings})
    out.texts(*list);
  out.integer(state.processId);
}

void get(Reader &in, ProcessState &state) {
  state.threads = in.smallInteger();
  state.children = in.smallInteger();
  state.directory = in.text();
  state.umask = in.smallInteger();
  state.signals = in.text();
  state.streams = in.text();
  for (auto *list : {&state.signalMask, &state.timers, &state.limits, &state.locale,
                     &state.environment, &state.descriptors, &state.settings})
    *list = in.texts();
  state.processId = static_cast<long>(in.integer());
}

void put(Writer &out, const FpControl &control) {
  out.word(control.vector);
  out.word(control.x87);
}

void get(Reader &in, FpControl &control) {
  // The range is checked on the full word, before narrowing: 2^32 would otherwise pass as 0.
  for (std::uint32_t *word : {&control.vector, &control.x87}) {
    const std::uint64_t value = in.word();
    if (value > std::numeric_limits<std::uint32_t>::max())
      throw TapeFault("the records hold a floating-point control word of more than 32 bits");
    *word = static_cast<std::uint32_t>(value);
  }
}

// An absent state takes one word, the flag. A present one takes four: flag, vector, x87 and flags.
void put(Writer &out, const std::optional<FpState> &state) {
  out.flag(state.has_value());
  if (state) {
    put(out, state->control);
    out.word(state->flags);
  }
}

void get(Reader &in, std::optional<FpState> &state) {
  // An absent state must also clear whatever the caller's object held.
  state.reset();
  if (!in.flag())
    return;
  FpState value;
  get(in, value.control);
  value.flags = static_cast<unsigned>(in.word());
  state = value;
}

} // namespace

// The text and the length are written even when absent, as an empty string and 0, so the fields
// stay in fixed places. The two has_value flags tell an absent text from an empty one.
std::string encodeSeen(const CallSeen &seen) {
  Writer out;
  out.integer(seen.result);
  const MessageSeen &message = seen.message;
  for (const bool flag : {message.null, message.imageKnown, message.inImage, message.readOnly,
                          message.text.has_value(), message.length.has_value()})
    out.flag(flag);
  out.word(message.address);
  out.text(message.text.value_or(""));
  out.word(message.length.value_or(0));
  out.text(message.start);
  put(out, seen.controlBefore);
  put(out, seen.controlAfter);
  out.word(seen.raised);
  out.integer(seen.spentNanoseconds);
  out.integer(seen.startedProcesses);
  // The changes as runs of neighbouring elements: a call that writes its
  // outputs changes one run.
  std::vector<std::pair<std::size_t, std::size_t>> runs; // first change, count
  // A change joins the current run only if it has the same array and the next index. Changes
  // (0,4), (0,5), (0,6), (1,7), as array and index, give the runs {0,3} and {3,1}. Nothing is
  // sorted, so decoding restores the original order.
  for (std::size_t i = 0; i < seen.changes.size(); ++i) {
    const Change &change = seen.changes[i];
    if (!runs.empty()) {
      const Change &last = seen.changes[i - 1];
      if (change.array == last.array && change.index == last.index + 1) {
        ++runs.back().second;
        continue;
      }
    }
    runs.emplace_back(i, 1);
  }
  out.word(runs.size());
  // Each run is three words, then one word of bits per change: three neighbouring changes take six
  // words instead of nine.
  for (const auto &[first, count] : runs) {
    out.word(seen.changes[first].array);
    out.word(seen.changes[first].index);
    out.word(count);
    for (std::size_t i = first; i < first + count; ++i)
      out.word(seen.changes[i].bits);
  }
  return out.take();
}

void decodeSeen(std::string_view bytes, CallSeen &seen) {
  Reader in(bytes);
  // Starts from the defaults, so nothing of an earlier observation stays. A throw further down
  // leaves seen partly filled.
  seen = CallSeen{};
  seen.result = in.smallInteger();
  MessageSeen &message = seen.message;
  message.null = in.flag();
  message.imageKnown = in.flag();
  message.inImage = in.flag();
  message.readOnly = in.flag();
  const bool hasText = in.flag();
  const bool hasLength = in.flag();
  message.address = in.word();
  std::string text = in.text();
  if (hasText)
    message.text = std::move(text);
  const std::uint64_t length = in.word();
  if (hasLength)
    message.length = length;
  message.start = in.text();
  get(in, seen.controlBefore);
  get(in, seen.controlAfter);
  seen.raised = static_cast<unsigned>(in.word());
  seen.spentNanoseconds = in.integer();
  seen.startedProcesses = in.smallInteger();
  // The shortest run is 32 bytes: array, first index, count and the bits of one change.
  for (std::size_t runs = in.count(32); runs > 0; --runs) {
    const std::uint64_t array = in.word();
    if (array > std::numeric_limits<std::uint32_t>::max())
      throw TapeFault("a record names an array that no call watched");
    const std::uint64_t first = in.word();
    const std::size_t count = in.count(8);
    // Subtracting on the right keeps the test itself from wrapping, and passing it keeps first +
    // count from wrapping too. The writer never makes an empty run, so a count of 0 is refused.
    if (count == 0 || first > std::numeric_limits<std::uint64_t>::max() - count)
      throw TapeFault("a record holds a run of changes that is empty or past every index");
    for (std::size_t i = 0; i < count; ++i)
      seen.changes.push_back({static_cast<std::uint32_t>(array), first + i, in.word()});
  }
  in.end();
}

std::string encodeSeen(const ProcessState &seen) {
  Writer out;
  put(out, seen);
  return out.take();
}

void decodeSeen(std::string_view bytes, ProcessState &seen) {
  Reader in(bytes);
  seen = ProcessState{};
  get(in, seen);
  in.end();
}

std::string encodeSeen(const LoadSeen &seen) {
  Writer out;
  out.flag(seen.before.has_value());
  if (seen.before)
    put(out, *seen.before);
  put(out, seen.fpBefore);
  put(out, seen.fpAfter);
  put(out, seen.newThreadBefore);
  return out.take();
}

void decodeSeen(std::string_view bytes, LoadSeen &seen) {
  Reader in(bytes);
  seen = LoadSeen{};
  if (in.flag()) {
    // get fills an existing object, so one has to be made first.
    seen.before.emplace();
    get(in, *seen.before);
  }
  get(in, seen.fpBefore);
  get(in, seen.fpAfter);
  get(in, seen.newThreadBefore);
  in.end();
}

std::string encodeSeen(const std::string &seen) {
  Writer out;
  out.text(seen);
  return out.take();
}

void decodeSeen(std::string_view bytes, std::string &seen) {
  Reader in(bytes);
  seen = in.text();
  in.end();
}

std::string encodeSeen(bool seen) {
  Writer out;
  out.flag(seen);
  return out.take();
}

void decodeSeen(std::string_view bytes, bool &seen) {
  Reader in(bytes);
  seen = in.flag();
  in.end();
}

std::string encodeSeen(const FpState &seen) {
  Writer out;
  // Borrows the optional's format, so the flag is always 1 here; the decoder refuses a 0.
  put(out, std::optional(seen));
  return out.take();
}

void decodeSeen(std::string_view bytes, FpState &seen) {
  Reader in(bytes);
  std::optional<FpState> read;
  get(in, read);
  if (!read)
    throw TapeFault("a record holds no floating-point state where one was read");
  seen = *read;
  in.end();
}

// The results decide how many threads are written. Where digests or differing is shorter, 0 or an
// empty list stands in, so after decoding all three have the same length.
std::string encodeSeen(const RoundSeen &seen) {
  Writer out;
  out.word(seen.results.size());
  for (std::size_t t = 0; t < seen.results.size(); ++t) {
    out.integer(seen.results[t]);
    out.word(t < seen.digests.size() ? seen.digests[t] : 0);
    const std::vector<std::uint64_t> none;
    const std::vector<std::uint64_t> &outputs =
        t < seen.differing.size() ? seen.differing[t] : none;
    out.word(outputs.size());
    for (const std::uint64_t word : outputs)
      out.word(word);
  }
  out.integer(seen.spentNanoseconds);
  return out.take();
}

void decodeSeen(std::string_view bytes, RoundSeen &seen) {
  Reader in(bytes);
  seen = RoundSeen{};
  // A thread takes at least 24 bytes: its result, its digest and the count of its outputs, which
  // may be 0.
  for (std::size_t threads = in.count(24); threads > 0; --threads) {
    seen.results.push_back(in.smallInteger());
    seen.digests.push_back(in.word());
    std::vector<std::uint64_t> &outputs = seen.differing.emplace_back(in.count(8));
    for (std::uint64_t &word : outputs)
      word = in.word();
  }
  seen.spentNanoseconds = in.integer();
  in.end();
}

} // namespace contract
