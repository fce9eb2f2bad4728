// What a library says of itself in the description its file carries (see
// description_reader.hpp): the one form of these facts in the host, read
// by info, eval and check and judged by the contract's rules.
#pragma once

#include "plugin_descriptor.hpp"

#include <optional>
#include <string>
#include <vector>

namespace plughost {

struct Description {
  struct Argument {
    std::string name;
    std::string unit;
    // As the file gives it: both ends or neither; the low end may lie
    // above the high one (ordinaryRanges passes such a range over).
    std::optional<plugin::Range> ordinary;
  };
  std::string identifier;
  std::optional<std::string> resultUnit;
  std::vector<Argument> arguments;
  // In the file's order: wrong identifier, wrong count, the domain
  // messages, then the output check's two.
  std::vector<std::string> messages;
  std::optional<bool> outputCheck;
  std::optional<std::string> testYaml;

  // The first two messages; null where the description lists none.
  const std::string *wrongIdentifierMessage() const { return message(0); }
  const std::string *wrongCountMessage() const { return message(1); }
  // Those after the first two, without the output check's two.
  std::vector<std::string> domainMessages() const;
  // The range to draw each of `count` arguments from: the one given here
  // where it lists `count` arguments and the range runs low to high, else
  // `fallback`.
  std::vector<plugin::Range> ordinaryRanges(int count, plugin::Range fallback) const;

private:
  const std::string *message(std::size_t index) const {
    return index < messages.size() ? &messages[index] : nullptr;
  }
};

} // namespace plughost
