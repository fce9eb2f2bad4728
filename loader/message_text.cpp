/*
 * Turns statedCount's negative answer into nullopt and passes any other count through unchanged.
 */
#include "message_text.hpp"

#include "plugin_description.hpp"

namespace plughost {

std::optional<int> countFromMessage(const char *message) {
  const int count = plugin::description::statedCount(message);
  return count < 0 ? std::nullopt : std::optional<int>(count);
}

} // namespace plughost
