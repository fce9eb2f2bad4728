// The description a plug-in carries inside its own file: the descriptor's
// facts as a short text, placed by the frame (plugin_frame.hpp) in a section
// of its own named ".plugdsc".  Tools read it from the file without loading
// the library; the loader never looks at it, no symbol names it and no code
// runs for it, so the exports and the dependencies stay as they are.
//
//   plugin-description 1
//   identifier PLUG_name_v1
//   result UNIT
//   argument NAME|UNIT|MIN|MAX        (one per argument, in call order)
//   message TEXT                      (one per message the plug-in returns)
//   output-check yes|no
//   test-yaml TEXT
//
// The text is built at compile time from the descriptor, so a wrong fact is
// a compile error here rather than a surprise in a host: the checks below
// refuse what can only go wrong.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace plugin::description {

// ---- text checks, usable in static_assert ---------------------------------

constexpr bool sameText(const char *a, const char *b) {
  for (; *a && *a == *b; ++a, ++b) {
  }
  return *a == *b;
}

constexpr bool hasControl(const char *text) {
  for (; *text; ++text) {
    const auto c = static_cast<unsigned char>(*text);
    if (c < 0x20 || c == 0x7f)
      return true;
  }
  return false;
}

// PLUG_, a name in lower camel case, an underscore and a version tag such as
// v1: what a file name and a host's function table can hold.
constexpr bool isValidIdentifier(const char *id) {
  constexpr const char *prefix = "PLUG_";
  for (int i = 0; i < 5; ++i, ++id) {
    if (*id != prefix[i])
      return false;
  }
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto alnum = [&](char c) { return lower(c) || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!lower(*id))
    return false;
  while (alnum(*id))
    ++id;
  if (*id++ != '_' || *id++ != 'v' || !(*id >= '0' && *id <= '9'))
    return false;
  while (alnum(*id))
    ++id;
  return *id == '\0';
}

// An argument name as CSV headers, options and the description's fields
// take it: no space, comma, '|' or control character.
constexpr bool isValidArgumentName(const char *name) {
  if (!*name)
    return false;
  for (; *name; ++name) {
    const auto c = static_cast<unsigned char>(*name);
    if (c <= 0x20 || c == 0x7f || c == ',' || c == '|')
      return false;
  }
  return true;
}

constexpr bool hasBar(const char *text) {
  for (; *text; ++text) {
    if (*text == '|')
      return true;
  }
  return false;
}

// The count a wrong-count message states, by the one rule every reader of
// these messages follows: the message is exactly a count, a space and
// "arguments expected" ("argument expected" for one).  The count is a
// number of decimal digits (at most 1000000) or an English number word from
// Zero to Twelve: "Two arguments expected" gives 2, "1 argument expected" 1.
// Anything else states no count: -1.
constexpr int statedCount(const char *message) {
  if (!message)
    return -1;
  constexpr const char *words[] = {"Zero",  "One",   "Two",  "Three", "Four",   "Five",  "Six",
                                   "Seven", "Eight", "Nine", "Ten",   "Eleven", "Twelve"};
  const char *end = message;
  while (*end && *end != ' ')
    ++end;
  int count = -1;
  for (int n = 0; n < 13 && count < 0; ++n) {
    const char *w = words[n];
    const char *m = message;
    while (m != end && *w && *m == *w) {
      ++m;
      ++w;
    }
    if (m == end && !*w)
      count = n;
  }
  if (count < 0 && message != end) {
    long long digits = 0;
    for (const char *m = message; m != end; ++m) {
      if (*m < '0' || *m > '9' || digits > 1'000'000)
        return -1;
      digits = digits * 10 + (*m - '0');
    }
    count = digits > 1'000'000 ? -1 : static_cast<int>(digits);
  }
  if (count < 0 || *end != ' ')
    return -1;
  const char *rest = end + 1;
  const char *expected = count == 1 ? "argument expected" : "arguments expected";
  while (*rest && *rest == *expected) {
    ++rest;
    ++expected;
  }
  return *rest == '\0' && *expected == '\0' ? count : -1;
}

// ---- the shortest decimal form of a double ---------------------------------

// An unsigned integer of up to 1408 bits, enough for a double's exact value
// scaled by any power of ten the conversion needs.
class Big {
public:
  constexpr explicit Big(std::uint64_t value = 0) {
    limb_[0] = static_cast<std::uint32_t>(value);
    limb_[1] = static_cast<std::uint32_t>(value >> 32);
    size_ = limb_[1] ? 2 : limb_[0] ? 1 : 0;
  }
  constexpr void multiply(std::uint32_t factor) {
    std::uint64_t carry = 0;
    for (int i = 0; i < size_; ++i) {
      const std::uint64_t product = std::uint64_t{limb_[i]} * factor + carry;
      limb_[i] = static_cast<std::uint32_t>(product);
      carry = product >> 32;
    }
    if (carry)
      limb_[size_++] = static_cast<std::uint32_t>(carry);
  }
  constexpr void multiplyPow10(int exponent) {
    for (; exponent >= 9; exponent -= 9)
      multiply(1'000'000'000U);
    std::uint32_t rest = 1;
    for (; exponent > 0; --exponent)
      rest *= 10;
    if (rest != 1)
      multiply(rest);
  }
  constexpr void shiftLeft(int bits) {
    if (size_ == 0)
      return;
    const int whole = bits / 32, part = bits % 32;
    if (part) {
      std::uint32_t carry = 0;
      for (int i = 0; i < size_; ++i) {
        const std::uint32_t next = limb_[i] >> (32 - part);
        limb_[i] = (limb_[i] << part) | carry;
        carry = next;
      }
      if (carry)
        limb_[size_++] = carry;
    }
    if (whole) {
      for (int i = size_ - 1; i >= 0; --i)
        limb_[i + whole] = limb_[i];
      for (int i = 0; i < whole; ++i)
        limb_[i] = 0;
      size_ += whole;
    }
  }
  constexpr void add(const Big &other) {
    std::uint64_t carry = 0;
    const int size = size_ > other.size_ ? size_ : other.size_;
    for (int i = 0; i < size; ++i) {
      const std::uint64_t sum = std::uint64_t{i < size_ ? limb_[i] : 0U} +
                                (i < other.size_ ? other.limb_[i] : 0U) + carry;
      limb_[i] = static_cast<std::uint32_t>(sum);
      carry = sum >> 32;
    }
    size_ = size;
    if (carry)
      limb_[size_++] = static_cast<std::uint32_t>(carry);
  }
  // *this -= other, for other <= *this.
  constexpr void subtract(const Big &other) {
    std::int64_t borrow = 0;
    for (int i = 0; i < size_; ++i) {
      std::int64_t difference =
          std::int64_t{limb_[i]} - (i < other.size_ ? other.limb_[i] : 0U) - borrow;
      borrow = difference < 0 ? 1 : 0;
      if (difference < 0)
        difference += std::int64_t{1} << 32;
      limb_[i] = static_cast<std::uint32_t>(difference);
    }
    while (size_ > 0 && limb_[size_ - 1] == 0)
      --size_;
  }
  // *this /= divisor; returns the remainder.
  constexpr std::uint32_t divide(std::uint32_t divisor) {
    std::uint64_t remainder = 0;
    for (int i = size_ - 1; i >= 0; --i) {
      const std::uint64_t current = (remainder << 32) | limb_[i];
      limb_[i] = static_cast<std::uint32_t>(current / divisor);
      remainder = current % divisor;
    }
    while (size_ > 0 && limb_[size_ - 1] == 0)
      --size_;
    return static_cast<std::uint32_t>(remainder);
  }
  constexpr bool isZero() const { return size_ == 0; }
  friend constexpr int compare(const Big &a, const Big &b) {
    if (a.size_ != b.size_)
      return a.size_ < b.size_ ? -1 : 1;
    for (int i = a.size_ - 1; i >= 0; --i) {
      if (a.limb_[i] != b.limb_[i])
        return a.limb_[i] < b.limb_[i] ? -1 : 1;
    }
    return 0;
  }
  friend constexpr Big sum(Big a, const Big &b) {
    a.add(b);
    return a;
  }

private:
  std::uint32_t limb_[44] = {};
  int size_ = 0;
};

// The shortest decimal text that reads back as `value`, closest to it when
// several are as short, in the C locale's fixed or scientific notation,
// whichever is shorter (fixed on a tie): what std::to_chars(first, last,
// value) writes, computed at compile time (free-format digit generation
// with exact integers).  `out` needs 32 characters; returns the length.
// Only for finite values.
constexpr int formatShortest(double value, char *out) {
  int length = 0;
  const auto bits = std::bit_cast<std::uint64_t>(value);
  if (bits >> 63)
    out[length++] = '-';
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  if (biased == 0 && fraction == 0) {
    out[length++] = '0';
    return length;
  }
  const std::uint64_t mantissa = biased ? fraction | (std::uint64_t{1} << 52) : fraction;
  const int exponent = biased ? biased - 1075 : -1074;
  const bool even = (mantissa & 1) == 0;
  // value = r / s; the neighbours' midpoints are (r - mMinus) / s and
  // (r + mPlus) / s.  The gap below a power of two is half the one above.
  const bool narrowBelow = fraction == 0 && biased > 1;
  Big r(mantissa), s(1), mPlus(1), mMinus(1);
  r.shiftLeft(narrowBelow ? 2 : 1);
  s.shiftLeft(narrowBelow ? 2 : 1);
  if (narrowBelow)
    mPlus.shiftLeft(1);
  if (exponent >= 0) {
    r.shiftLeft(exponent);
    mPlus.shiftLeft(exponent);
    mMinus.shiftLeft(exponent);
  } else {
    s.shiftLeft(-exponent);
  }
  // 10^(k-1) <= high < 10^k, from an estimate of log10 that is at most one off.
  int log2 = exponent;
  for (std::uint64_t m = mantissa; m > 1; m >>= 1)
    ++log2;
  int k = ((log2 * 78913) >> 18) + 1;
  if (k >= 0) {
    s.multiplyPow10(k);
  } else {
    r.multiplyPow10(-k);
    mPlus.multiplyPow10(-k);
    mMinus.multiplyPow10(-k);
  }
  auto highReached = [&](const Big &scale) {
    const int c = compare(sum(r, mPlus), scale);
    return even ? c >= 0 : c > 0;
  };
  while (highReached(s)) {
    s.multiply(10);
    ++k;
  }
  for (;;) {
    Big scale = s;
    Big high = sum(r, mPlus);
    high.multiply(10);
    const int c = compare(high, scale);
    if (even ? c >= 0 : c > 0)
      break;
    r.multiply(10);
    mPlus.multiply(10);
    mMinus.multiply(10);
    --k;
  }
  char digits[20] = {};
  int count = 0;
  for (;;) {
    r.multiply(10);
    mPlus.multiply(10);
    mMinus.multiply(10);
    int digit = 0;
    while (compare(r, s) >= 0) {
      r.subtract(s);
      ++digit;
    }
    const int low = compare(r, mMinus);
    const bool lowReached = even ? low <= 0 : low < 0;
    const bool highHit = highReached(s);
    if (!lowReached && !highHit) {
      digits[count++] = static_cast<char>('0' + digit);
      continue;
    }
    if (lowReached && highHit) {
      Big twice = r;
      twice.shiftLeft(1);
      const int half = compare(twice, s);
      if (half > 0 || (half == 0 && digit % 2 == 1))
        ++digit;
    } else if (highHit) {
      ++digit;
    }
    // A round-up to ten carries into the digits before.
    int at = count;
    digits[count++] = static_cast<char>('0' + digit);
    while (at > 0 && digits[at] > '9') {
      digits[at] = '0';
      ++digits[--at];
    }
    if (digits[0] > '9') {
      digits[0] = '1';
      ++k;
    }
    break;
  }
  while (count > 1 && digits[count - 1] == '0')
    --count;
  // value = 0.d1d2...dn * 10^k; the first digit's place is 10^(k-1).
  const int point = k - 1;
  char scientific[32] = {};
  int sciLength = 0;
  scientific[sciLength++] = digits[0];
  if (count > 1) {
    scientific[sciLength++] = '.';
    for (int i = 1; i < count; ++i)
      scientific[sciLength++] = digits[i];
  }
  scientific[sciLength++] = 'e';
  scientific[sciLength++] = point < 0 ? '-' : '+';
  const int magnitude = point < 0 ? -point : point;
  if (magnitude >= 100)
    scientific[sciLength++] = static_cast<char>('0' + magnitude / 100);
  scientific[sciLength++] = static_cast<char>('0' + magnitude / 10 % 10);
  scientific[sciLength++] = static_cast<char>('0' + magnitude % 10);
  const int fixedLength =
      point >= 0 ? (count > point + 1 ? count + 1 : point + 1) : 2 + (-point - 1) + count;
  if (fixedLength > sciLength) {
    for (int i = 0; i < sciLength; ++i)
      out[length++] = scientific[i];
    return length;
  }
  if (point >= 0 && count <= point) {
    // An integer that the shortest digits would pad with zeros: its exact
    // digits are as short and closer (what to_chars writes).
    Big whole(mantissa);
    if (exponent >= 0)
      whole.shiftLeft(exponent);
    else
      whole = Big(mantissa >> -exponent);
    char reversed[320] = {};
    int size = 0;
    while (!whole.isZero())
      reversed[size++] = static_cast<char>('0' + whole.divide(10));
    while (size > 0)
      out[length++] = reversed[--size];
  } else if (point >= 0) {
    for (int i = 0; i <= point || i < count; ++i) {
      if (i == point + 1)
        out[length++] = '.';
      out[length++] = i < count ? digits[i] : '0';
    }
  } else {
    out[length++] = '0';
    out[length++] = '.';
    for (int i = 0; i < -point - 1; ++i)
      out[length++] = '0';
    for (int i = 0; i < count; ++i)
      out[length++] = digits[i];
  }
  return length;
}

// ---- the text --------------------------------------------------------------

// Counts (out null) or writes the characters of the text.
struct Sink {
  char *out = nullptr;
  std::size_t size = 0;

  constexpr void put(char c) {
    if (out)
      out[size] = c;
    ++size;
  }
  constexpr void put(const char *text) {
    for (; *text; ++text)
      put(*text);
  }
  constexpr void line(const char *key, const char *value) {
    put(key);
    put(' ');
    put(value);
    put('\n');
  }
  constexpr void number(double value) {
    char text[32] = {};
    const int length = formatShortest(value, text);
    for (int i = 0; i < length; ++i)
      put(text[i]);
  }
};

constexpr bool isFinite(double value) { return value == value && value - value == 0.0; }

template <typename Function> constexpr void write(Sink &sink) {
  sink.put("plugin-description 1\n");
  sink.line("identifier", Function::identifier);
  if constexpr (requires { Function::resultUnit; })
    sink.line("result", Function::resultUnit);
  if constexpr (requires { Function::arguments; }) {
    for (const auto &argument : Function::arguments) {
      sink.put("argument ");
      sink.put(argument.name);
      sink.put('|');
      sink.put(argument.unit);
      sink.put('|');
      // A range that is not finite is no ordinary range: left unknown.
      if (isFinite(argument.ordinary.low) && isFinite(argument.ordinary.high)) {
        sink.number(argument.ordinary.low);
        sink.put('|');
        sink.number(argument.ordinary.high);
      } else {
        sink.put('|');
      }
      sink.put('\n');
    }
  }
  sink.line("message", Function::unknownFunctionMessage);
  sink.line("message", Function::argCountMessage);
  if constexpr (requires { Function::domainMessages; }) {
    for (const char *message : Function::domainMessages)
      sink.line("message", message);
  }
  if constexpr (Function::checksOutput) {
    sink.line("message", "Output is nan");
    sink.line("message", "Output is inf");
  }
  sink.line("output-check", Function::checksOutput ? "yes" : "no");
  sink.line("test-yaml", Function::testYaml);
}

template <typename Function> constexpr std::size_t textSize() {
  Sink sink;
  write<Function>(sink);
  return sink.size;
}

// The text and a terminating NUL.
template <typename Function> constexpr auto text() {
  std::array<char, textSize<Function>() + 1> chars{};
  Sink sink{chars.data(), 0};
  write<Function>(sink);
  return chars;
}

template <typename Function> constexpr bool argumentsValid() {
  if constexpr (requires { Function::arguments; }) {
    for (const auto &argument : Function::arguments) {
      if (!isValidArgumentName(argument.name) || hasControl(argument.unit) || hasBar(argument.unit))
        return false;
    }
  }
  return true;
}

template <typename Function> constexpr bool messagesValid() {
  if (hasControl(Function::unknownFunctionMessage) || hasControl(Function::argCountMessage))
    return false;
  if constexpr (requires { Function::domainMessages; }) {
    for (const char *message : Function::domainMessages) {
      if (hasControl(message))
        return false;
    }
  }
  return true;
}

template <typename Function> constexpr bool unitsValid() {
  if constexpr (requires { Function::resultUnit; })
    return !hasControl(Function::resultUnit);
  return true;
}

template <typename Function> constexpr bool countMessageAgrees() {
  const int stated = statedCount(Function::argCountMessage);
  return stated < 0 || stated == Function::argCount;
}

template <typename Function> constexpr bool argumentCountAgrees() {
  if constexpr (requires { Function::arguments; })
    return static_cast<int>(Function::arguments.size()) == Function::argCount;
  return true;
}

} // namespace plugin::description

#if defined(PLUGIN_BUILD_IDENTIFIER)
#define PLUGIN_DESCRIPTION_CHECK_BUILD_NAME(Function)                                              \
  static_assert(::plugin::description::sameText(Function::identifier, PLUGIN_BUILD_IDENTIFIER),    \
                "add_plugin's name differs from the descriptor's identifier: the library's file "  \
                "name must be the identifier a host asks for");
#else
#define PLUGIN_DESCRIPTION_CHECK_BUILD_NAME(Function)
#endif

// The build-time checks and the description in its section.  The array has
// internal linkage and is kept only by `used`: no symbol of the library
// names it.
#define PLUGIN_DEFINE_DESCRIPTION(Function)                                                        \
  PLUGIN_DESCRIPTION_CHECK_BUILD_NAME(Function)                                                    \
  static_assert(::plugin::description::isValidIdentifier(Function::identifier),                    \
                "the identifier must be PLUG_, a name in lower camel case, an underscore and a "   \
                "version tag, e.g. PLUG_kineticEnergy_v1");                                        \
  static_assert(::plugin::description::countMessageAgrees<Function>(),                             \
                "argCountMessage states another number than argCount");                            \
  static_assert(::plugin::description::argumentCountAgrees<Function>(),                            \
                "argCount differs from the number of arguments");                                  \
  static_assert(::plugin::description::argumentsValid<Function>(),                                 \
                "an argument name is empty or holds a space, comma, '|' or control character, "    \
                "or a unit holds '|' or a control character");                                     \
  static_assert(::plugin::description::messagesValid<Function>(),                                  \
                "a message holds a control character");                                            \
  static_assert(::plugin::description::unitsValid<Function>(),                                     \
                "the result unit holds a control character");                                      \
  static_assert(!::plugin::description::hasControl(Function::testYaml),                            \
                "testYaml holds a control character");                                             \
  namespace {                                                                                      \
  [[gnu::used, gnu::section(".plugdsc")]] constexpr auto pluginDescriptionText =                   \
      ::plugin::description::text<Function>();                                                     \
  }
