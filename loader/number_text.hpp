// Doubles as text, the same way in every command: the C locale's notation,
// shortest round-trip output, and nan / inf / -inf spelled out.
#pragma once

#include "message_text.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

namespace plughost {

// Enough for the longest shortest-round-trip double, "-2.2250738585072014e-308".
inline constexpr std::size_t maxDoubleText = 32;

// Writes `x` at `first` and returns the end.  Reading the text back gives
// the same bits for every value but NaN, which is always written "nan".
inline char *formatDouble(char *first, char *last, double x) {
  if (std::isnan(x)) {
    constexpr std::string_view nan = "nan";
    return nan.copy(first, nan.size()) + first;
  }
  return std::to_chars(first, last, x).ptr;
}

inline std::string formatDouble(double x) {
  char text[maxDoubleText];
  return {text, formatDouble(text, text + sizeof text, x)};
}

enum class NumberError { none, empty, notANumber, outOfRange };

struct ParsedNumber {
  double value = 0.0;
  NumberError error = NumberError::none;
};

// Reads a whole field as a double: optional spaces around it, an optional
// leading '+', then the C locale's decimal or exponent notation, or
// nan / inf / infinity in any letter case.  "-0" keeps its sign.
inline ParsedNumber parseDouble(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  if (text.empty())
    return {0.0, NumberError::empty};
  if (text.size() > 1 && text.front() == '+' && text[1] != '-')
    text.remove_prefix(1);
  ParsedNumber parsed;
  const char *end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, parsed.value);
  if (ec == std::errc::result_out_of_range)
    parsed.error = NumberError::outOfRange;
  else if (ec != std::errc() || ptr != end)
    parsed.error = NumberError::notANumber;
  return parsed;
}

// The reason in words, for error messages: `what` is the offending text.
inline std::string describeNumberError(NumberError error, std::string_view what) {
  switch (error) {
  case NumberError::none:
    break;
  case NumberError::empty:
    return "empty field where a number is expected";
  case NumberError::outOfRange:
    return quoteForMessage(what) + " is outside the range of a double";
  case NumberError::notANumber:
    return "cannot read " + quoteForMessage(what) + " as a number";
  }
  return {};
}

} // namespace plughost
