// Plug-ins' messages and other foreign text in plughost's messages: on one
// line, cut where it runs on, never able to drive the terminal.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace plughost {

// One byte as \xHH (lower-case hex digits).
inline std::string hexEscape(unsigned char byte) {
  constexpr const char *hex = "0123456789abcdef";
  return {'\\', 'x', hex[byte >> 4], hex[byte & 0xf]};
}

// `text` with every byte for which `escaped(byte)` holds written as \xHH.
template <typename Predicate> std::string escapeBytes(std::string_view text, Predicate escaped) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (escaped(byte))
      out += hexEscape(byte);
    else
      out += c;
  }
  return out;
}

// A control byte other than TAB: below 0x20, and 0x7f.
constexpr bool isControlByte(unsigned char byte) {
  return (byte < 0x20 && byte != '\t') || byte == 0x7f;
}
constexpr bool isPrintableAscii(unsigned char byte) { return byte >= 0x20 && byte <= 0x7e; }

// `text` with every control byte but TAB written as \xHH, so that a
// message stays on one line and cannot drive the terminal.
inline std::string escapeControlBytes(std::string_view text) {
  return escapeBytes(text, isControlByte);
}

// Text that comes from a library (its messages, names, what it printed):
// every byte outside printable ASCII written as \xHH, so that neither C1
// controls (0x9b), nor bidirectional overrides (U+202E), nor line
// separators (U+2028), nor any other character can reorder or break the
// line it is printed in.  Its own text is printable ASCII by the contract.
inline std::string escapeLibraryText(std::string_view text) {
  return escapeBytes(text, [](unsigned char byte) { return !isPrintableAscii(byte); });
}

// `text` quoted for a one-line message: every byte outside printable ASCII
// escaped, text longer than `longest` bytes cut there.
inline std::string quoteForMessage(std::string_view text, std::size_t longest = 40) {
  std::string quoted = "\"";
  quoted += escapeLibraryText(text.substr(0, longest));
  quoted += text.size() > longest ? "...\"" : "\"";
  return quoted;
}

// A plug-in's message as it is printed by every command: every byte
// outside printable ASCII escaped, cut after 200 bytes (a message without its terminating NUL would
// otherwise run on), "(no message)" for null.
inline std::string pluginMessage(const char *message) {
  if (!message)
    return "(no message)";
  constexpr std::size_t longest = 200;
  std::size_t size = 0;
  while (size <= longest && message[size] != '\0')
    ++size;
  return size > longest ? escapeLibraryText(std::string_view(message, longest)) + "..."
                        : escapeLibraryText(std::string_view(message, size));
}

// The same in quotes, or "null".
inline std::string quotePluginMessage(const char *message) {
  if (!message)
    return "null";
  std::string quoted = "\"";
  quoted += pluginMessage(message);
  quoted += '"';
  return quoted;
}

// The count a wrong-count message states, by the kit's one rule
// (plugin::description::statedCount): "One argument expected" gives 1,
// "Six arguments expected" 6, "3 arguments expected" 3.
std::optional<int> countFromMessage(const char *message);

} // namespace plughost
