// info, demo and the description of a library, run as a program.
#include "contract.hpp"
#include "library_exports.hpp"
#include "path_text.hpp"
#include "plughost_output.hpp"
#include "plughost_run.hpp"
#include "plugin_fixture.hpp"
#include "process_runner.hpp"
#include "sandbox_level.hpp"
#include "text_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

using namespace testing_support;

namespace {

#if defined(_WIN32)
// The dependency that broken_missing_dependency needs and the loader cannot find. Its spelling
// differs by system, and the expected error text is built from it, so both branches must match
// what the fixture was linked against.
const std::string goneLibrary = "libgone.dll";
#else
const std::string goneLibrary = "libgone.so";
#endif

// The C runtime, as our plug-ins import it (a sanitizer's runtime as well
// in the sanitizer builds).
std::string systemLibraries() {
#if PLUG_SANITIZED_BUILD
  // A sanitizer adds its own runtime to the dependencies, so a fixed list would not match here.
  // The names are taken from the library file instead.
  const std::optional<plughost::LibraryFile> file = plughost::readLibraryFile(helium);
  return plughost::join(file->dependencies);
#elif defined(_WIN32)
  return "KERNEL32.dll, msvcrt.dll";
#else
  // DescribesTheLibrary compares the whole output of info, so the order of the names and the ", "
  // between them matter as much as the names.
  return "libm.so.6, libc.so.6";
#endif
}

// The three commands must fail the same way, with status 2 and the name of the absent dependency,
// so that a user is not left with just the loader's complaint about the library that was asked
// for.
TEST(PlughostInfo, NamesTheMissingLibraryThatALibraryNeeds) {
  const std::string library = fixture("broken_missing_dependency");
  for (const char *command : {"info", "check", "eval"}) {
    SCOPED_TRACE(command);
    const ProcessResult run = runPlughost({command, library}, "arg0\n1\n");
    EXPECT_EQ(run.status, 2);
    std::string expected = "plughost: cannot load " + library;
    expected += ": it needs " + goneLibrary + ", which is not found (";
    // The prefix ends at the opening parenthesis because what follows is the loader's own wording,
    // which differs by system. Here that wording is pinned just by its closing parenthesis and
    // newline; the exact text is compared outside Windows.
    EXPECT_EQ(run.err.substr(0, expected.size()), expected) << run.err;
    EXPECT_TRUE(run.err.ends_with(")\n")) << run.err;
#if !defined(_WIN32)
    EXPECT_EQ(run.err, expected + "libgone.so: cannot open shared object file: No such file or "
                                  "directory)\n");
#endif
  }
  // info first shows what the file says, only the missing library marked.
  const ProcessResult run = runPlughost({"info", library});
  const std::string needs = lineWith(run.out, "needs");
  // The leading space and the text right after the name tie the mark to this one dependency, not
  // to a longer name that ends the same way.
  EXPECT_NE(needs.find(" " + goneLibrary + " NOT FOUND"), std::string::npos) << run.out;
  // The first and last match being at the same place means the mark occurs once, so the
  // dependencies that were found are not marked. With no match both would be npos and equal too,
  // which the check above rules out.
  EXPECT_EQ(needs.find("NOT FOUND"), needs.rfind("NOT FOUND")) << run.out;
}

TEST(PlughostInfo, DescribesTheLibrary) {
  const ProcessResult run = runPlughost({"info", helium});
  EXPECT_EQ(run.status, 0);
  // The full text is compared, so a line added to info, moved or reworded must be changed here as
  // well. The parts that depend on the machine are computed: the absolute path, the system
  // libraries and the sandbox level.
  EXPECT_EQ(run.out, "library     " + std::filesystem::absolute(helium).string() +
                         "\n"
                         "identifier  PLUG_heliumHeatCap_v1 (from the file name)\n"
                         "exports     init yes, eval yes, getLastError yes, return_test_yaml yes\n"
                         "all exports eval, getLastError, init, return_test_yaml\n"
                         "needs       " +
                         systemLibraries() +
                         "\n"
                         "init        returns 1\n"
                         "test yaml   \"PLUG_heliumHeatCap_TARN_v1\"\n"
                         "arguments   1: T (from the message \"One argument expected\"; names "
                         "from the library's description)\n"
                         "description in the file (.plugdsc section)\n"
                         "  arg0      T: unit \"K\", ordinary range 0 to 20\n"
                         "result      unit \"J/(m^3 K)\"\n"
                         "messages    \"Unknown function\", \"One argument expected\", \"T is "
                         "negative!\", \"Output is nan\", \"Output is inf\"\n"
                         "output      checked: a NaN or infinite value fails the call\n"
                         "sandbox     " +
                         sandboxLevel() + "\n");

  // A library without eval can still be described: info reports the gap and exits with 0. The
  // argument count is given by --args, and the line says so in its parentheses; with no names to
  // use, the argument is called arg0.
  const ProcessResult foreign =
      runPlughost({"info", fixture("broken_missing_eval"), "--args", "1"});
  EXPECT_EQ(foreign.status, 0);
  EXPECT_NE(foreign.out.find("exports     init yes, eval MISSING, getLastError yes, "
                             "return_test_yaml yes\n"),
            std::string::npos)
      << foreign.out;
  EXPECT_NE(foreign.out.find("arguments   1: arg0 (from --args)\n"), std::string::npos);
}

TEST(PlughostDemo, ShowsEachFunctionAndAFailingCall) {
  // Three ways to say where the plug-ins are: the default place, a positional folder and
  // --plugins. The same texts are expected from each, so the default must lead to the same family
  // of plug-ins.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"demo"},
        std::vector<std::string>{"demo", pluginDirectory().string()},
        std::vector<std::string>{"demo", "--plugins", pluginDirectory().string()}}) {
    const ProcessResult run = runPlughost(args);
    EXPECT_EQ(run.status, 0) << run.err;
    for (const char *expected :
         {"PLUG_heliumHeatCap_v1: T (K) -> result (J/(m^3 K))", "PLUG_ratioStep_v1",
          "PLUG_bandRelax_v1", "reference  value", "x  target  prev  halfWidth  wTarget  wBand",
          "A failing call: the block T = 10, -21, 10 returns 0, getLastError: \"T is negative!\""})
      EXPECT_NE(run.out.find(expected), std::string::npos) << expected;
  }
}

// The demo's points show each function's curve: its five results are not
// mostly one value (the step's flat 0 beyond |value| = |reference|, say).
TEST(PlughostDemo, PointsShowEachCurve) {
  const ProcessResult run = runPlughost({"demo"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> output = lines(run.out);
  for (const char *identifier :
       {"PLUG_heliumHeatCap_v1", "PLUG_ratioStep_v1", "PLUG_bandRelax_v1"}) {
    SCOPED_TRACE(identifier);
    // The colon belongs to the match: it picks the line that opens a function's section, not
    // another line that starts with the identifier and goes on differently.
    const auto heading = std::find_if(output.begin(), output.end(), [&](const std::string &line) {
      return line.starts_with(std::string(identifier) + ":");
    });
    ASSERT_NE(heading, output.end()) << run.out;
    // The heading, the column names and the rule, then a row per point.
    std::set<std::string> results;
    // A table ends at an empty line or at one that does not start with a space. The result is the
    // last column, so the text after the last space is kept: a row ending in " 2.5 0.75" gives
    // "0.75".
    for (auto row = heading + 3; row != output.end() && !row->empty() && row->starts_with(" ");
         ++row)
      results.insert(row->substr(row->find_last_of(' ') + 1));
    // The set keeps distinct printed values, so with five points one repeat is accepted and two
    // are not.
    EXPECT_GE(results.size(), 4U) << run.out;
  }
}

// A user's plug-in that plughost has never heard of, served by its own
// description: names and units in info, --set by name, its names in eval's
// header, and a place in demo beside the family's plug-ins.
const std::string userPlugin =
    std::string(PLUGHOST_FIXTURE_DIR) + "/user/" + plughost::pluginFileName("PLUG_dampedSpring_v1");

TEST(PlughostDescription, ServesAUsersPluginByItsNames) {
  const ProcessResult info = runPlughost({"info", userPlugin});
  EXPECT_EQ(info.status, 0) << info.err;
  // The count and the names have different sources: the count is read from the library's own
  // wrong-count message, the names from the description. The line must credit both.
  const std::string argumentsLine = std::string("arguments   3: k, c, v (from the message ") +
                                    "\"Three arguments expected\"; names from the library's " +
                                    "description)\n";
  for (const std::string &expected : std::vector<std::string>{
           argumentsLine, "description in the file (.plugdsc section)\n",
           "  arg0      k: unit \"N/m\", ordinary range 0 to 1000\n",
           "  arg1      c: unit \"N s/m\", ordinary range 0 to 10\n",
           "  arg2      v: unit \"m/s\", ordinary range -5 to 5\n", "result      unit \"N\"\n"})
    EXPECT_NE(info.out.find(expected), std::string::npos) << expected << "\n" << info.out;

  // The two --set options leave v as the argument to sweep, and -1:1:3 gives -1, 0 and 1. The
  // expected results fit k/1000 - c*v: 0.1 + 0.5 = 0.6, then 0.1, then 0.1 - 0.5 = -0.4.
  const ProcessResult sweep =
      runPlughost({"eval", userPlugin, "--set", "k=100", "--set", "c=0.5", "--sweep", "-1:1:3"});
  EXPECT_EQ(sweep.status, 0) << sweep.err;
  EXPECT_EQ(sweep.out, "k,c,v,PLUG_dampedSpring_v1\n100,0.5,-1,0.6\n100,0.5,0,0.1\n"
                       "100,0.5,1,-0.4\n");
  // Columns by name, in any order.
  const ProcessResult csv = runPlughost({"eval", userPlugin}, "v,k,c\n2,1000,1\n-1,-5,0\n");
  // Status 1 means that a point failed in the plug-in, unlike the 2 of a refused command. The row
  // before it stays in the output, rearranged from v,k,c to the plug-in's order: 2,1000,1 becomes
  // 1000,1,2 with the result 1 - 2 = -1. Rows are counted without the header, so the failing k =
  // -5 is row 2.
  EXPECT_EQ(csv.status, 1);
  EXPECT_EQ(csv.out, "k,c,v,PLUG_dampedSpring_v1\n1000,1,2,-1\n");
  EXPECT_EQ(csv.err, "row 2: k is negative!\n");

  const ProcessResult check = runPlughost({"check", userPlugin});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_EQ(lines(check.out).front(),
            "checking " + userPlugin + " as PLUG_dampedSpring_v1, 3 arguments (k, c, v)");

  // demo DIR: every plug-in found there, ours and the user's.
  const std::filesystem::path folder = scratchPath("demo_folder");
  // Leftovers of an earlier run must go first: copy_file fails when its target exists, and a stray
  // library would show up in demo.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  // The file names are kept because the identifier is derived from them, and the headings expected
  // below start with it.
  for (const std::string &library : {helium, ratio, band, userPlugin})
    std::filesystem::copy_file(library, folder / std::filesystem::path(library).filename());
  const ProcessResult demo = runPlughost({"demo", plughost::utf8Text(folder)});
  EXPECT_EQ(demo.status, 0) << demo.err;
  for (const char *expected :
       {"PLUG_dampedSpring_v1: k (N/m), c (N s/m), v (m/s) -> result (N)",
        "PLUG_heliumHeatCap_v1: T (K)", "PLUG_ratioStep_v1: ", "PLUG_bandRelax_v1: ",
        "getLastError: \"k is negative!\"", "getLastError: \"T is negative!\""})
    EXPECT_NE(demo.out.find(expected), std::string::npos) << expected << "\n" << demo.out;
  std::filesystem::remove_all(folder);
}

// A library without a description keeps arg0...; --names names it by hand.
TEST(PlughostDescription, NamesGivenByHand) {
  const std::string plain = fixture("broken_shared_scratch");
  const ProcessResult generic = runPlughost({"eval", plain, "--sweep", "1:2:2"});
  EXPECT_EQ(generic.out, "arg0,broken_shared_scratch\n1,2\n2,4\n");
  // The one argument is fixed by --set, so reading rows would have no purpose. The input has no
  // speed column and no number either, yet the error is about the options alone.
  const ProcessResult named =
      runPlughost({"eval", plain, "--names", "speed", "--set", "speed=3"}, "other\nignored\n");
  EXPECT_EQ(named.status, 2);
  EXPECT_EQ(named.err, "plughost: --set and --feedback give every argument, so nothing is read "
                       "from the input; leave one out or use --sweep\n");
  // The column is found by the name from --names. The extra column x is neither an error nor
  // copied to the output: 9,1.5 gives 1.5,3.
  const ProcessResult byName = runPlughost({"eval", plain, "--names", "speed"}, "x,speed\n9,1.5\n");
  EXPECT_EQ(byName.status, 0) << byName.err;
  EXPECT_EQ(byName.out, "speed,broken_shared_scratch\n1.5,3\n");
  const ProcessResult info = runPlughost({"info", plain, "--names", "speed"});
  EXPECT_NE(info.out.find("arguments   1: speed (from the message \"One argument expected\"; "
                          "names from --names)\n"),
            std::string::npos)
      << info.out;
  EXPECT_NE(info.out.find("description none in the file"), std::string::npos) << info.out;
  const ProcessResult check = runPlughost({"check", plain, "--names", "speed"});
  EXPECT_EQ(lines(check.out).front(),
            "checking " + plain + " as broken_shared_scratch, 1 argument (speed)");
}

// info shows a description that disagrees with the library, and says how.
TEST(PlughostDescription, InfoReportsADisagreement) {
  // A disagreement is something to report, not a failure, so the status stays 0. The library's own
  // count wins, and the names of the rejected description are dropped: the argument is plain arg0.
  const ProcessResult info = runPlughost({"info", fixture("broken_description_other_count")});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("description DISAGREES with the library: it lists 2 arguments, the "
                          "library takes 1; its wrong-count message is \"Two arguments "
                          "expected\", the library says \"One argument expected\"\n"),
            std::string::npos)
      << info.out;
  EXPECT_NE(info.out.find("arguments   1: arg0 (from the message \"One argument expected\")\n"),
            std::string::npos)
      << info.out;
  const ProcessResult invalid = runPlughost({"info", fixture("broken_description_invalid")});
  EXPECT_NE(invalid.out.find("description not valid: its first line is \"plugin-description 2\", "
                             "not \"plugin-description 1\"\n"),
            std::string::npos)
      << invalid.out;
}

// A library for another system or processor is named as such by every
// command, not handed to a loader that cannot read it; info shows what its
// file says and names the tool that loads it.
TEST(PlughostDescription, NamesALibraryOfAnotherKind) {
  // Just the header fields that identify the kind are filled in; the rest stays zero. That is
  // enough because the file is to be recognized from its bytes and not loaded.
  std::vector<unsigned char> bytes(512, 0);
#if defined(_WIN32)
  const std::string file = scratchPath("PLUG_x_v1.so");
  // The ELF magic, then 64-bit, little-endian, version 1. Below, the type at offset 16 is 3
  // (shared object) and the machine at offset 18 is 62 (x86-64).
  const unsigned char ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
  std::memcpy(bytes.data(), ident, sizeof ident);
  bytes[16] = 3;
  bytes[18] = 62;
  const std::string kind = "a Linux x86-64 shared library";
  const std::string advice = "check it with plughost on Linux";
#else
  const std::string file = scratchPath("PLUG_x_v1.dll");
  bytes[0] = 'M';
  bytes[1] = 'Z';
  // The DOS header holds the offset of the PE header at 0x3c; it must agree with the place the
  // signature is copied to. The two bytes after the signature are the machine 0x8664, low byte
  // first.
  bytes[0x3c] = 0x80;
  const unsigned char header[] = {'P', 'E', 0, 0, 0x64, 0x86};
  std::memcpy(bytes.data() + 0x80, header, sizeof header);
  // The characteristics field lies 22 bytes after the signature's start: 4 for the signature and
  // 18 into the file header. The two bytes form 0x2022, whose 0x2000 bit tells a DLL from a
  // program.
  bytes[0x80 + 22] = 0x22;
  bytes[0x80 + 23] = 0x20; // IMAGE_FILE_DLL
  const std::string kind = "a Windows x64 DLL";
  const std::string advice = "check it with plughost.exe, e.g. under Wine";
#endif
  // The string is built from the iterators so that the zero bytes are kept; built from a char
  // pointer it would end at the first one.
  writeFile(file, std::string(bytes.begin(), bytes.end()));
  std::string refusal = "plughost: " + file;
  refusal.append(" is ").append(kind).append(": ").append(advice).append("\n");
  for (const char *command : {"check", "eval"}) {
    SCOPED_TRACE(command);
    const ProcessResult run = runPlughost({command, file});
    EXPECT_EQ(run.status, 2);
    // Comparing the whole text shows that no loader message is added to the refusal.
    EXPECT_EQ(run.err, refusal);
  }
  // The same file that check and eval refuse is a success for info, which can still tell what the
  // bytes say and gives the same advice on where to load it.
  const ProcessResult info = runPlughost({"info", file});
  EXPECT_EQ(info.status, 0) << info.err;
  for (const std::string &line :
       {"file        " + kind + " (read from the file, not loaded)",
        std::string("description none in the file (the kit's add_plugin writes one)"),
        "not run     init, return_test_yaml and the argument count need the library loaded, and "
        "so do check and eval: " +
            advice})
    EXPECT_NE(info.out.find(line + "\n"), std::string::npos) << line << "\n" << info.out;
  std::filesystem::remove(file);
}

} // namespace
