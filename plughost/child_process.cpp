/*
 * Platform-independent helpers: a loop over readSome that fills a whole buffer, and the quoting
 * start() applies to each word on Windows.
 */
#include "child_process.hpp"

namespace plughost::process {

bool readExactly(Handle handle, void *buffer, std::size_t size) {
  auto *bytes = static_cast<char *>(buffer);
  while (size > 0) {
    const long got = readSome(handle, bytes, size);
    // End of stream and error look alike to the caller; bytes already read stay in `buffer`.
    if (got <= 0)
      return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

std::wstring quoteWindowsArgument(const std::wstring &argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
    return argument;
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // One backslash before a quote becomes three: two read back as one, the third escapes the
    // quote.
    quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  // Undoubled, a trailing backslash would escape the closing quote.
  quoted.append(2 * backslashes, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

} // namespace plughost::process
