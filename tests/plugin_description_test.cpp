// The description a plug-in carries in its file: the compile-time writer
// (its number formatting and build checks), the reader's parsing and section
// lookup, and the description of each built plug-in against its descriptor.
#include "description_reader.hpp"
#include "function_list.hpp"
#include "library_headers.hpp"
#include "plugin_description.hpp"
#include "plugin_directory.hpp"
#include "plugin_library.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

// The length that formatHex returns bounds the string, so the buffer needs no terminating NUL
// here.
std::string hexText(double value) {
  char text[plugin::description::hexTextSize];
  return {text, static_cast<std::size_t>(plugin::description::formatHex(value, text))};
}

// The range as the reader takes it from an argument line.
std::optional<double> readBack(const std::string &field) {
  // The field stands as both MIN and MAX of a minimal description, so the test goes through the
  // reader's whole parser and either bound shows what the text was read as.
  const plughost::DescriptionRead read = plughost::parseDescription(
      "plugin-description 1\nidentifier PLUG_a_v1\nargument x|m|" + field + "|" + field + "\n");
  if (read.state != plughost::DescriptionRead::State::valid)
    return std::nullopt;
  // A valid argument line may still leave its range unknown. That gives nullopt too, so a caller
  // cannot tell it from a refused line.
  const std::optional<plugin::Range> &range = read.description->arguments.at(0).ordinary;
  return range ? std::optional(range->low) : std::nullopt;
}

// Comparing bits instead of values tells -0.0 from 0.0, which compare equal as doubles.
std::uint64_t bitsOf(double value) { return std::bit_cast<std::uint64_t>(value); }

// The writer runs in constant expressions, within any compiler's default
// budget (no -fconstexpr-steps): the plug-ins are built so.
constexpr bool hexTextIs(double value, const char *expected) {
  // The zero fill leaves no element indeterminate, so a constant expression may read the array.
  char text[plugin::description::hexTextSize] = {};
  const int length = plugin::description::formatHex(value, text);
  // The terminator needs one free place after the text, so the length must stay below hexTextSize.
  // In a static_assert a write past the end stops the build.
  text[length] = '\0';
  return plugin::description::sameText(text, expected);
}
// 0.1 is 1.6 times 2^-4. The fraction 0.6 is 0x0.999... without end, and rounding to 13 hex digits
// turns the last 9 into an a.
static_assert(hexTextIs(0.1, "0x1.999999999999ap-4"));
// 3 is 1.5 times 2^1, and half of 16 is the single fraction digit 8; trailing zeros are not
// written.
static_assert(hexTextIs(-3.0, "-0x1.8p+1"));
// Sign, 13 fraction digits and a four-digit exponent together make 24 characters, as long as a
// double's text gets in this form, so this also tries the buffer size.
static_assert(hexTextIs(-std::numeric_limits<double>::max(), "-0x1.fffffffffffffp+1023"));

// Each range value is written exactly: the reader, strtod and (on glibc)
// printf's "%a" agree with the text to the bit.
TEST(DescriptionNumbers, AreExactHexText) {
  // Normal values start with 0x1; subnormal ones start with 0x0 and keep the exponent -1022. The
  // smallest, 2^-1074, is 2^-52 times 2^-1022, so its 13th fraction digit is 1; 2^-1023 is half of
  // 2^-1022, hence 0x0.8p-1022. 9007199254740993 is 2^53 + 1, which no double holds: the literal
  // itself rounds to 2^53 before the writer sees it.
  const struct {
    double value;
    const char *text;
  } cases[] = {
      {0.0, "0x0p+0"},
      {-0.0, "-0x0p+0"},
      {1.0, "0x1p+0"},
      {-10.0, "-0x1.4p+3"},
      {0.1, "0x1.999999999999ap-4"},
      {1.0 / 3.0, "0x1.5555555555555p-2"},
      {2.17, "0x1.15c28f5c28f5cp+1"},
      {1e300, "0x1.7e43c8800759cp+996"},
      {std::numeric_limits<double>::max(), "0x1.fffffffffffffp+1023"},
      {std::numeric_limits<double>::min(), "0x1p-1022"},
      {std::numeric_limits<double>::denorm_min(), "0x0.0000000000001p-1022"},
      {-std::numeric_limits<double>::denorm_min(), "-0x0.0000000000001p-1022"},
      {std::nextafter(std::numeric_limits<double>::min(), 0.0), "0x0.fffffffffffffp-1022"},
      {std::ldexp(1.0, -1074 + 51), "0x0.8p-1022"},
      {std::ldexp(1.0, 1023), "0x1p+1023"},
      {std::ldexp(1.0, -1), "0x1p-1"},
      {std::ldexp(1.0, 60), "0x1p+60"},
      {9007199254740993.0, "0x1p+53"},
      {std::nextafter(1.0, 2.0), "0x1.0000000000001p+0"},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.text);
    EXPECT_EQ(hexText(test.value), test.text);
    // 1.5 is not among the cases, so a text that the reader refuses cannot pass as a match.
    EXPECT_EQ(bitsOf(readBack(test.text).value_or(1.5)), bitsOf(test.value));
  }
  // Random bit patterns cover every exponent and fraction.
  std::mt19937_64 random(20261218);
  // The seed is fixed and the standard defines this generator's output, so a failing value comes
  // up again on the next run.
  for (int i = 0; i < 200000; ++i) {
    const double value = std::bit_cast<double>(random());
    // An exponent field of all ones means infinity or NaN, about one pattern in 2048. Ranges hold
    // finite numbers only, so these have no text to check.
    if (!std::isfinite(value))
      continue;
    const std::string text = hexText(value);
    // ASSERT ends the test at the first mismatch; with EXPECT a broken writer could report many
    // thousands of values.
    ASSERT_EQ(bitsOf(std::strtod(text.c_str(), nullptr)), bitsOf(value)) << text;
#if defined(__GLIBC__)
    // The C standard leaves the leading hex digit of "%a" open, so another C library may print the
    // same value differently. The text is therefore compared with glibc's only, while the strtod
    // check above holds everywhere.
    char printed[64];
    std::snprintf(printed, sizeof printed, "%a", value);
    ASSERT_EQ(text, printed);
#endif
    // Each trip through the reader builds and parses a whole description, so only one value in
    // sixteen, at most 12500, takes it.
    if (i % 16 == 0) {
      ASSERT_EQ(bitsOf(readBack(text).value_or(1.5)), bitsOf(value)) << text;
    }
  }
}

// Libraries built before the ranges were hexadecimal carry decimal text:
// it reads as it always did, and to the same values as the hex.
TEST(DescriptionNumbers, ReadDecimalAsOlderLibrariesWriteIt) {
  // The two texts in a row name the same double. 5e-324 is only a short decimal for 2^-1074, so it
  // matches when the reader rounds to the nearest double, subnormals included.
  const struct {
    const char *decimal;
    const char *hex;
  } cases[] = {
      {"0", "0x0p+0"},
      {"-0", "-0x0p+0"},
      {"-10", "-0x1.4p+3"},
      {"0.1", "0x1.999999999999ap-4"},
      {"1e+300", "0x1.7e43c8800759cp+996"},
      {"5e-324", "0x0.0000000000001p-1022"},
      {"1.7976931348623157e+308", "0x1.fffffffffffffp+1023"},
      {"2.2250738585072014e-308", "0x1p-1022"},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.decimal);
    const std::optional<double> decimal = readBack(test.decimal), hex = readBack(test.hex);
    // Both texts must be read before either optional is dereferenced; ASSERT leaves the test
    // otherwise.
    ASSERT_TRUE(decimal && hex);
    EXPECT_EQ(bitsOf(*decimal), bitsOf(*hex));
  }
}

// The build refuses these; the checks are constant expressions.
static_assert(plugin::description::isValidIdentifier("PLUG_dampedSpring_v1"));
// The version may have several digits and a letter after them, and the name itself may hold
// digits.
static_assert(plugin::description::isValidIdentifier("PLUG_x2_v10b"));
// Each refused identifier breaks one rule: an upper-case first letter after the prefix, no
// version, a hyphen, no PLUG_ prefix, and a file extension left on the end.
static_assert(!plugin::description::isValidIdentifier("PLUG_DampedSpring_v1"));
static_assert(!plugin::description::isValidIdentifier("PLUG_dampedSpring"));
static_assert(!plugin::description::isValidIdentifier("PLUG_damped-spring_v1"));
static_assert(!plugin::description::isValidIdentifier("dampedSpring_v1"));
static_assert(!plugin::description::isValidIdentifier("PLUG_dampedSpring_v1.so"));
// The count is taken from the start of the message, as a number word or as digits; -1 means that
// the message states none.
static_assert(plugin::description::statedCount("Two arguments expected") == 2);
static_assert(plugin::description::statedCount("Twelve arguments expected") == 12);
static_assert(plugin::description::statedCount("3 arguments expected") == 3);
static_assert(plugin::description::statedCount("Wrong argument count") == -1);
// "Twofold" begins with "Two" but is another word, so matching the leading letters alone would
// wrongly give 2.
static_assert(plugin::description::statedCount("Twofold") == -1);
static_assert(plugin::description::isValidArgumentName("halfWidth"));
// A name is written as the first field of NAME|UNIT|MIN|MAX, so a bar inside it would move every
// later field along by one. The reader likewise refuses names that are empty or hold a space or
// comma.
static_assert(!plugin::description::isValidArgumentName("half width"));
static_assert(!plugin::description::isValidArgumentName("a,b"));
static_assert(!plugin::description::isValidArgumentName("a|b"));
static_assert(!plugin::description::isValidArgumentName(""));

// The ranges here are decimal, the second argument has no unit, and the messages include none
// about an argument's domain; the checks in ReadsEveryKey depend on each of these.
const std::string example = "plugin-description 1\n"
                            "identifier PLUG_ratioStep_v1\n"
                            "result 1\n"
                            "argument reference|1|-10|10\n"
                            "argument value||0.5|1e+300\n"
                            "message Unknown function\n"
                            "message Two arguments expected\n"
                            "message Output is nan\n"
                            "message Output is inf\n"
                            "output-check yes\n"
                            "test-yaml PLUG_ratioStep_v1\n";

TEST(DescriptionText, ReadsEveryKey) {
  const plughost::DescriptionRead read = plughost::parseDescription(example);
  ASSERT_EQ(read.state, plughost::DescriptionRead::State::valid) << read.problem;
  // The reference points into read, which must therefore live as long as d is used.
  const plughost::Description &d = *read.description;
  EXPECT_EQ(d.identifier, "PLUG_ratioStep_v1");
  EXPECT_EQ(d.resultUnit, "1");
  // The size is asserted before any indexing, and the ranges are asserted present before they are
  // dereferenced.
  ASSERT_EQ(d.arguments.size(), 2U);
  EXPECT_EQ(d.arguments[0].name, "reference");
  ASSERT_TRUE(d.arguments[0].ordinary && d.arguments[1].ordinary);
  EXPECT_EQ(d.arguments[0].ordinary->low, -10.0);
  // Two bars with nothing between them are an empty unit, not a missing field, so the range after
  // them keeps its place.
  EXPECT_EQ(d.arguments[1].unit, "");
  EXPECT_EQ(d.arguments[1].ordinary->high, 1e300);
  EXPECT_EQ(d.messages.size(), 4U);
  EXPECT_EQ(d.outputCheck, true);
  EXPECT_EQ(d.testYaml, "PLUG_ratioStep_v1");
  // The four messages are the unknown-function one, the argument-count one and the two about the
  // output; none is left over to count as a domain message.
  EXPECT_TRUE(d.domainMessages().empty());
}

TEST(DescriptionText, ToleratesWhatTheFormatAllows) {
  // The second and third cases differ in how they end: the last line of a description may lack its
  // newline. The NUL is appended as a one-character string because a plain literal would end there
  // when converted to std::string, and the junk would never reach the parser.
  const struct {
    const char *why;
    std::string text;
  } cases[] = {
      {"CR LF line ends", "plugin-description 1\r\nidentifier PLUG_a_v1\r\nargument x|m|0|1\r\n"},
      {"blank lines and unknown keys",
       "plugin-description 1\n\nidentifier PLUG_a_v1\nfuture-key what\n\nargument x|m|0|1"},
      {"a range left unknown", "plugin-description 1\nidentifier PLUG_a_v1\nargument x|m||\n"},
      {"text after the NUL", std::string("plugin-description 1\nidentifier PLUG_a_v1\n") +
                                 std::string(1, '\0') + "junk\x01"},
      {"an empty value", "plugin-description 1\nidentifier PLUG_a_v1\nresult\ntest-yaml \n"},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.why);
    const plughost::DescriptionRead read = plughost::parseDescription(test.text);
    EXPECT_EQ(read.state, plughost::DescriptionRead::State::valid) << read.problem;
    EXPECT_EQ(read.description->identifier, "PLUG_a_v1");
  }
}

TEST(DescriptionText, RefusesWithAReason) {
  const std::string head = "plugin-description 1\nidentifier PLUG_a_v1\n";
  // A range field must be a finite number from its first character to its last, so spaces around
  // it, a leading plus, a decimal comma and trailing letters are refused. 0x1p+1024 is one power
  // of two beyond the largest exponent, 1023, and overflows as 1e999 does. The last case adds
  // 65536 characters to the head, and its problem names the length instead of a line.
  const struct {
    std::string text;
    std::string problem;
  } cases[] = {
      {"", "it is empty"},
      {"plugin-description 2\nidentifier PLUG_a_v1\n",
       "its first line is \"plugin-description 2\", not \"plugin-description 1\""},
      {"\nplugin-description 1\n", "its first line is \"\", not \"plugin-description 1\""},
      {"plugin-description 1\nresult 1\n", "it names no identifier"},
      {head + "identifier PLUG_b_v1\n", "line 3: a second identifier"},
      {"plugin-description 1\nidentifier\n", "line 2: an empty identifier"},
      {head + "argument x|m|0\n", "line 3: an argument with 3 fields, not NAME|UNIT|MIN|MAX"},
      {head + "argument x|m|0|1|2\n", "line 3: an argument with 5 fields, not NAME|UNIT|MIN|MAX"},
      {head + "argument a b|m|0|1\n",
       "line 3: the argument name \"a b\" is empty or holds a space, comma or control character"},
      {head + "argument |m|0|1\n",
       "line 3: the argument name \"\" is empty or holds a space, comma or control character"},
      {head + "argument x|m|0|\n", "line 3: the range of x is not two finite numbers: \"0\", \"\""},
      {head + "argument x|m|nan|1\n",
       "line 3: the range of x is not two finite numbers: \"nan\", \"1\""},
      {head + "argument x|m|0,5|1\n",
       "line 3: the range of x is not two finite numbers: \"0,5\", \"1\""},
      {head + "argument x|m| 0|1\n",
       "line 3: the range of x is not two finite numbers: \" 0\", \"1\""},
      {head + "argument x|m|1e999|1\n",
       "line 3: the range of x is not two finite numbers: \"1e999\", \"1\""},
      {head + "argument x|m|0x1p+1024|1\n",
       "line 3: the range of x is not two finite numbers: \"0x1p+1024\", \"1\""},
      {head + "argument x|m|0x|1\n",
       "line 3: the range of x is not two finite numbers: \"0x\", \"1\""},
      {head + "argument x|m|0x-1p+0|1\n",
       "line 3: the range of x is not two finite numbers: \"0x-1p+0\", \"1\""},
      {head + "argument x|m|+0x1p+0|1\n",
       "line 3: the range of x is not two finite numbers: \"+0x1p+0\", \"1\""},
      {head + "argument x|m|0x1p+0 |1\n",
       "line 3: the range of x is not two finite numbers: \"0x1p+0 \", \"1\""},
      {head + "argument x|m|0x1g|1\n",
       "line 3: the range of x is not two finite numbers: \"0x1g\", \"1\""},
      {head + std::string(plughost::largestDescription, 'x'),
       "it is longer than the 65536 bytes a description may have"},
  };
  for (const auto &test : cases) {
    // The trace is cut to 80 characters because the last case is longer than 65536 bytes.
    SCOPED_TRACE(test.text.substr(0, 80));
    const plughost::DescriptionRead read = plughost::parseDescription(test.text);
    EXPECT_EQ(read.state, plughost::DescriptionRead::State::invalid);
    // The whole wording is compared, so a reworded problem in the reader must be changed here as
    // well.
    EXPECT_EQ(read.problem, test.problem);
  }
}

// Binary mode keeps each byte at its file offset; text mode on Windows would translate line ends
// and shift the sections. A file that cannot be opened gives an empty vector, not an error.
std::vector<unsigned char> fileBytes(const std::filesystem::path &path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::filesystem::path built(const char *identifier) {
  return testing_support::pluginDirectory(PLUGIN_BUILD_DIR) / plughost::pluginFileName(identifier);
}

// Each built plug-in describes exactly its descriptor.
TEST(DescriptionSection, HoldsTheDescriptorOfEachPlugin) {
  for (const functions::Facts &facts : functions::all) {
    SCOPED_TRACE(facts.identifier);
    const plughost::DescriptionRead read = plughost::readDescription(built(facts.identifier));
    // ASSERT returns from the whole test, so plug-ins after the first unreadable one are not
    // checked in that run.
    ASSERT_EQ(read.state, plughost::DescriptionRead::State::valid) << read.problem;
    const plughost::Description &d = *read.description;
    EXPECT_EQ(d.identifier, facts.identifier);
    EXPECT_EQ(d.resultUnit, facts.resultUnit);
    // The loop indexes both lists with k, so their sizes must agree first.
    ASSERT_EQ(d.arguments.size(), facts.arguments.size());
    for (std::size_t k = 0; k < d.arguments.size(); ++k) {
      EXPECT_EQ(d.arguments[k].name, facts.arguments[k].name);
      EXPECT_EQ(d.arguments[k].unit, facts.arguments[k].unit);
      ASSERT_TRUE(d.arguments[k].ordinary);
      // The bounds are compared as bits, so a lost sign on a zero or an error in the last place
      // fails.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(d.arguments[k].ordinary->low),
                std::bit_cast<std::uint64_t>(facts.arguments[k].ordinary.low));
      EXPECT_EQ(std::bit_cast<std::uint64_t>(d.arguments[k].ordinary->high),
                std::bit_cast<std::uint64_t>(facts.arguments[k].ordinary.high));
    }
    // The list is rebuilt in the order of the section: unknown function, argument count, domain
    // messages, then the output messages. The vectors are compared whole, so a changed order or a
    // repeated message fails too.
    std::vector<std::string> messages = {facts.unknownFunctionMessage, facts.argCountMessage};
    for (const char *message : facts.domainMessages)
      messages.emplace_back(message);
    // The two output messages belong to plug-ins that check their output; the others must not
    // carry them.
    if (facts.checksOutput) {
      messages.emplace_back("Output is nan");
      messages.emplace_back("Output is inf");
    }
    EXPECT_EQ(d.messages, messages);
    EXPECT_EQ(d.outputCheck, facts.checksOutput);
    EXPECT_EQ(d.testYaml, facts.testYaml);
  }
}

// The section of each built plug-in, byte for byte: what hosts and people
// (objdump -s -j .plugdsc) read.
TEST(DescriptionSection, HoldsExactlyThisText) {
  // The three texts cover different shapes: a domain message and a test-yaml that differs from the
  // identifier, units written as phrases, and a plug-in without output check whose empty test-yaml
  // still keeps the space after the key. As an example of the numbers, 0x1.4p+4 is 1.25 times 16,
  // so T runs from 0 to 20 K.
  const struct {
    const char *identifier;
    std::string text;
  } cases[] = {
      {"PLUG_heliumHeatCap_v1", "plugin-description 1\n"
                                "identifier PLUG_heliumHeatCap_v1\n"
                                "result J/(m^3 K)\n"
                                "argument T|K|0x0p+0|0x1.4p+4\n"
                                "message Unknown function\n"
                                "message One argument expected\n"
                                "message T is negative!\n"
                                "message Output is nan\n"
                                "message Output is inf\n"
                                "output-check yes\n"
                                "test-yaml PLUG_heliumHeatCap_TARN_v1\n"},
      {"PLUG_ratioStep_v1", "plugin-description 1\n"
                            "identifier PLUG_ratioStep_v1\n"
                            "result 1\n"
                            "argument reference|any, shared with value|0x1p+1|0x1p+2\n"
                            "argument value|that of reference|-0x1.8p+1|0x1.8p+1\n"
                            "message Unknown function\n"
                            "message Two arguments expected\n"
                            "message Output is nan\n"
                            "message Output is inf\n"
                            "output-check yes\n"
                            "test-yaml PLUG_ratioStep_v1\n"},
      {"PLUG_bandRelax_v1", "plugin-description 1\n"
                            "identifier PLUG_bandRelax_v1\n"
                            "result that of x\n"
                            "argument x|any|-0x1.4p+3|0x1.4p+3\n"
                            "argument target|that of x|-0x1.4p+3|0x1.4p+3\n"
                            "argument prev|that of x|-0x1.4p+3|0x1.4p+3\n"
                            "argument halfWidth|that of x|0x0p+0|0x1p+1\n"
                            "argument wTarget|1|0x1.999999999999ap-4|0x1p+0\n"
                            "argument wBand|1|0x1.999999999999ap-4|0x1p+0\n"
                            "message Function not found\n"
                            "message Six arguments expected\n"
                            "output-check no\n"
                            "test-yaml \n"},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.identifier);
    const std::vector<unsigned char> bytes = fileBytes(built(test.identifier));
    // The section itself: a build with debug information holds the text a
    // second time, as the constant's value.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> section; // offset, size
    // A file is either ELF or PE, so at most one of the two lookups fills in the section, and the
    // rest of the test needs no case for the platform.
    if (const auto elf = plughost::ElfSections::of(bytes))
      if (const auto found = elf->named(".plugdsc"))
        section.emplace(found->offset, found->size);
    if (const auto pe = plughost::PeFile::of(bytes))
      if (const auto found = pe->named(".plugdsc"))
        section.emplace(found->rawOffset, found->rawSize);
    ASSERT_TRUE(section);
    // Checked before the iterators are formed, since moving one past the end of the vector is
    // already undefined.
    ASSERT_LE(section->first + section->second, bytes.size());
    const std::string text(bytes.begin() + static_cast<std::ptrdiff_t>(section->first),
                           bytes.begin() +
                               static_cast<std::ptrdiff_t>(section->first + section->second));
    // A section can be larger than its text, as PE pads raw data to the file alignment, so the
    // comparison stops at the first NUL. Without a NUL, find gives npos and the whole section is
    // compared.
    EXPECT_EQ(text.substr(0, text.find('\0')), test.text);
  }
}

// A damaged file is read as "no description" or "not valid", never past
// its end: every truncation, and section headers pointing anywhere.
TEST(DescriptionSection, SurvivesDamage) {
  const std::vector<unsigned char> bytes = fileBytes(built(functions::all[0].identifier));
  // A plug-in that was not built reads as no bytes; without this check the truncation loop would
  // not run once, and the modulo below would divide by zero.
  ASSERT_FALSE(bytes.empty());
  // The step grows with the length: up to 64 each length is tried, then 66 follows 64, and 6501
  // would follow 6400. The headers at the front are cut densely while a large file still takes few
  // rounds.
  for (std::size_t size = 0; size < bytes.size(); size += 1 + size / 64) {
    const std::vector<unsigned char> cut(bytes.begin(),
                                         bytes.begin() + static_cast<std::ptrdiff_t>(size));
    // The result is not looked at, since a cut file may give different states; the test is that
    // the call returns without a crash or an exception.
    plughost::readDescription(cut);
  }
  std::mt19937 random(7);
  for (int round = 0; round < 3000; ++round) {
    // Each round starts from the intact file, so damage does not add up over the rounds.
    std::vector<unsigned char> damaged = bytes;
    // The inner modulo draws an upper limit from 512 up to the file size, and the outer one a
    // position below it. Low offsets, where the headers lie, are thus hit more often than the end.
    // Two writes may meet or store the byte already there, so eight is the most that change.
    for (int flips = 0; flips < 8; ++flips)
      damaged[random() % std::min<std::size_t>(damaged.size(), 0x200 + random() % damaged.size())] =
          static_cast<unsigned char>(random());
    const plughost::DescriptionRead read = plughost::readDescription(damaged);
    // A valid result is accepted too, because the damage may miss everything the reader looks at.
    // Only a refusal must come with a reason.
    if (read.state == plughost::DescriptionRead::State::invalid) {
      EXPECT_FALSE(read.problem.empty());
    }
  }
}

// What the file is, from its headers: a library of another system or
// processor is named, with where to check it.
TEST(LibraryKindOfAFile, NamesTheSystemAndTheProcessor) {
  // Builds a bare 64-byte ELF header. The identification bytes state 64-bit, little-endian and
  // version 1 for each machine, so the 32-bit x86 case is told by its machine number alone.
  auto elf = [](std::uint16_t machine) {
    std::vector<unsigned char> bytes(64, 0);
    const unsigned char ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
    std::memcpy(bytes.data(), ident, sizeof ident);
    bytes[16] = 3; // ET_DYN
    // The number is copied in this host's byte order, which matches the header on a little-endian
    // host.
    std::memcpy(bytes.data() + 18, &machine, 2);
    return bytes;
  };
  // Builds the least of a PE file: the MZ mark, the offset of the signature at 0x3c, and the
  // signature with the file header behind it. Machine lies 4 bytes and characteristics 22 bytes
  // after the signature's start; the last byte written is at 0x97, well inside the 256.
  auto pe = [](std::uint16_t machine, std::uint16_t characteristics) {
    std::vector<unsigned char> bytes(256, 0);
    bytes[0] = 'M';
    bytes[1] = 'Z';
    const std::uint32_t at = 0x80, signature = 0x00004550;
    std::memcpy(bytes.data() + 0x3c, &at, 4);
    std::memcpy(bytes.data() + at, &signature, 4);
    std::memcpy(bytes.data() + at + 4, &machine, 2);
    std::memcpy(bytes.data() + at + 22, &characteristics, 2);
    return bytes;
  };
#if defined(_WIN32)
  const bool windows = true;
#else
  const bool windows = false;
#endif
#if defined(__aarch64__)
  const bool arm = true;
#else
  const bool arm = false;
#endif
  // The two x64 PE rows differ only in the bit 0x2000 of the characteristics, which marks a DLL.
  const struct {
    std::vector<unsigned char> bytes;
    std::string what;
    // True only where both the system and the processor are this build's, so at most one row
    // expects it on a given host.
    bool loadsHere;
  } cases[] = {
      {elf(62), "a Linux x86-64 shared library", !windows && !arm},
      {elf(183), "a Linux aarch64 shared library", !windows && arm},
      {elf(3), "a Linux 32-bit x86 shared library", false},
      {pe(0x8664, 0x2022), "a Windows x64 DLL", windows && !arm},
      {pe(0x14c, 0x2102), "a Windows 32-bit x86 DLL", false},
      {pe(0x8664, 0x0022), "a Windows x64 program, not a DLL", false},
  };
  for (const auto &test : cases) {
    SCOPED_TRACE(test.what);
    const plughost::LibraryKind kind = plughost::libraryKind(test.bytes);
    EXPECT_EQ(kind.what, test.what);
    EXPECT_EQ(kind.loadsHere, test.loadsHere);
    // Advice is expected even for a library that loads here.
    EXPECT_FALSE(kind.advice.empty());
  }
  // A hundred letters T begin with neither the ELF nor the MZ mark, so the format stays unknown.
  EXPECT_EQ(plughost::libraryKind(std::vector<unsigned char>(100, 'T')).format,
            plughost::LibraryKind::Format::unknown);
  // The same DLL gets different advice depending on the system that plughost was built for.
  EXPECT_EQ(plughost::libraryKind(pe(0x8664, 0x2022)).advice,
            windows ? "this plughost loads x86-64 DLLs only"
                    : "check it with plughost.exe, e.g. under Wine");
}

} // namespace
