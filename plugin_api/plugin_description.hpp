// The description a plug-in carries inside its own file: the descriptor's
// facts as a short text, placed by the frame (plugin_frame.hpp) in a section
// of its own named ".plugdsc".  Tools read it from the file without loading
// the library; the loader never looks at it, no symbol names it and no code
// runs for it, so the exports and the dependencies stay as they are.
//
//   plugin-description 1
//   identifier PLUG_name_v1
//   result UNIT
//   argument NAME|UNIT|MIN|MAX        (one per argument, in call order;
//                                      MIN and MAX in hexadecimal, "%a")
//   message TEXT                      (one per message the plug-in returns)
//   output-check yes|no
//   test-yaml TEXT
//
// The text is built at compile time from the descriptor, so a wrong fact is
// a compile error here rather than a surprise in a host: the checks below
// refuse what can only go wrong.  The range is written in hexadecimal
// because that is exact and cheap to write in a constant expression;
// readers format it as decimal for people, and still read decimal numbers
// there, the form older libraries carry.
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

// ---- a double as exact hexadecimal text ----------------------------------

// Enough for the longest, "-0x1.fffffffffffffp+1023".
inline constexpr int hexTextSize = 25;

// `value` in the C library's hexadecimal notation, as printf's "%a" writes
// it: the sign, "0x1." and the fraction's hex digits without trailing
// zeros, then "p" and the binary exponent ("0x1.8p+1" is 3); zero is
// "0x0p+0" and a subnormal "0x0.<digits>p-1022".  Every digit is a bit of
// the double, so the text is exact and costs a few dozen steps to write;
// strtod, std::from_chars and Python's float.fromhex read it back.  Only
// for finite values; returns the length.
constexpr int formatHex(double value, char *out) {
  int length = 0;
  const auto bits = std::bit_cast<std::uint64_t>(value);
  if (bits >> 63)
    out[length++] = '-';
  std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  out[length++] = '0';
  out[length++] = 'x';
  out[length++] = biased ? '1' : '0';
  if (fraction) {
    out[length++] = '.';
    for (int shift = 48; fraction; shift -= 4) {
      out[length++] = "0123456789abcdef"[(fraction >> shift) & 0xf];
      fraction &= (std::uint64_t{1} << shift) - 1;
    }
  }
  int exponent = biased == 0 ? (bits << 1 ? -1022 : 0) : biased - 1023;
  out[length++] = 'p';
  out[length++] = exponent < 0 ? '-' : '+';
  if (exponent < 0)
    exponent = -exponent;
  char digits[4] = {};
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + exponent % 10);
    exponent /= 10;
  } while (exponent);
  while (count > 0)
    out[length++] = digits[--count];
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
    char text[hexTextSize] = {};
    const int length = formatHex(value, text);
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
