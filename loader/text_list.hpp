// Lists in messages and output: items joined by a separator.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace plughost {

// `items` as text, each written by `text`, with `separator` between two.
template <typename Items, typename Text>
std::string join(const Items &items, std::string_view separator, Text text) {
  std::string joined;
  bool first = true;
  for (const auto &item : items) {
    if (!first)
      joined += separator;
    first = false;
    joined += text(item);
  }
  return joined;
}

inline std::string join(const std::vector<std::string> &items, std::string_view separator = ", ") {
  return join(items, separator,
              [](const std::string &item) -> const std::string & { return item; });
}

} // namespace plughost
