#include "message_text.hpp"

#include <array>
#include <charconv>
#include <string_view>

namespace plughost {

std::optional<int> countFromMessage(const char *message) {
  if (!message)
    return std::nullopt;
  const std::string_view text = message;
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos)
    return std::nullopt;
  const std::string_view number = text.substr(0, space);
  const std::string_view rest = text.substr(space + 1);
  static constexpr std::array<std::string_view, 13> words = {
      "Zero",  "One",   "Two",  "Three", "Four",   "Five",  "Six",
      "Seven", "Eight", "Nine", "Ten",   "Eleven", "Twelve"};
  int count = -1;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (number == words[i])
      count = static_cast<int>(i);
  }
  if (count < 0) {
    const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), count);
    if (ec != std::errc() || ptr != number.data() + number.size() || count < 0)
      return std::nullopt;
  }
  const std::string_view expected = count == 1 ? "argument expected" : "arguments expected";
  if (rest != expected)
    return std::nullopt;
  return count;
}

} // namespace plughost
