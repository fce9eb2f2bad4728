// Foreign text in plughost's own lines: the two escapes differ only in
// which bytes they write as \xHH (control bytes but TAB, or everything
// outside printable ASCII), and a quoted text is cut where it runs on.
#include "message_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MessageText, EachEscapeWritesItsBytesAsHex) {
  const struct {
    std::string text;
    std::string controlsEscaped;
    std::string libraryEscaped;
  } cases[] = {
      {"plain text 0-9 ~", "plain text 0-9 ~", "plain text 0-9 ~"},
      {"a\tb", "a\tb", "a\\x09b"},
      {"line\nbreak\r", "line\\x0abreak\\x0d", "line\\x0abreak\\x0d"},
      {std::string("nul\0\x1f\x7f", 6), "nul\\x00\\x1f\\x7f", "nul\\x00\\x1f\\x7f"},
      {"\x9b"
       "2J",
       "\x9b"
       "2J",
       "\\x9b2J"}, // a C1 control: only the library escape knows it
      {"\xe2\x80\xae"
       "evil",
       "\xe2\x80\xae"
       "evil",
       "\\xe2\\x80\\xaeevil"}, // U+202E, a bidirectional override
      {"\xff\\x41", "\xff\\x41", "\\xff\\x41"},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(plughost::escapeLibraryText(test.text));
    EXPECT_EQ(plughost::escapeControlBytes(test.text), test.controlsEscaped);
    EXPECT_EQ(plughost::escapeLibraryText(test.text), test.libraryEscaped);
  }
}

TEST(MessageText, AQuotedTextIsCutAfterItsLongest) {
  const std::string forty(40, 'x');
  EXPECT_EQ(plughost::quoteForMessage(forty), "\"" + forty + "\"");
  EXPECT_EQ(plughost::quoteForMessage(forty + "y"), "\"" + forty + "...\"");
  EXPECT_EQ(plughost::quoteForMessage(forty + "y", 41), "\"" + forty + "y\"");
  // Cut by bytes of the text, before escaping: an escape is never split.
  EXPECT_EQ(plughost::quoteForMessage("ab\ncd", 3), "\"ab\\x0a...\"");
  EXPECT_EQ(plughost::quoteForMessage(""), "\"\"");
}

} // namespace
