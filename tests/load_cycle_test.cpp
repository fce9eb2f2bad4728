// Loading and unloading a library many times, with calls in between: every
// fresh load starts with an empty slot (the previous load really went away)
// and the process does not grow.
#include "plugin_fixture.hpp"
#include "reference.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
// windows.h first: psapi.h needs its types.
#include <psapi.h>
#else
#include <unistd.h>
#endif

using namespace testing_support;

namespace {

constexpr int cycles = 1000;
constexpr int warmUpCycles = 100;
// Allocator and loader bookkeeping may settle a little after the warm-up; a
// real leak of a handle or a mapping per cycle grows far beyond this.
constexpr long toleratedGrowthBytes = 256L * 1024;
// Under a sanitizer or valgrind the resident set is largely the tool's own
// (quarantine, module lists, translated code) and grows with every load; the
// tool checks for leaks itself at exit.  The same holds for qemu-user's
// translation cache.  scripts/valgrind.sh sets PLUG_UNDER_VALGRIND.
bool residentMemoryIsBounded() {
  return !PLUG_SANITIZED_BUILD && !PLUG_EMULATED_BUILD &&
         std::getenv("PLUG_UNDER_VALGRIND") == nullptr;
}

long residentBytes() {
#if defined(_WIN32)
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  return static_cast<long>(counters.WorkingSetSize);
#else
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
#endif
}

class LoadCycle : public ::testing::TestWithParam<const reference::Row *> {};

TEST_P(LoadCycle, FreshSlotAndNoGrowth) {
  const reference::Row &row = *GetParam();
  const std::vector<std::vector<double>> columns(static_cast<std::size_t>(row.argCount),
                                                 std::vector<double>{3.0, 1.5, 0.5, 2.0});
  std::vector<double> expected(4, sentinel);
  ASSERT_EQ(reference::eval(row, row.identifier, row.argCount, columns, 4, expected.data()).result,
            1);
  plughost::CallBlock block(columns);

  long residentAfterWarmUp = 0;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    if (cycle == warmUpCycles)
      residentAfterWarmUp = residentBytes();
    const plughost::Plugin plugin = loadPlugin(row.identifier);
    ASSERT_EQ(plugin.lastError(), nullptr) << "cycle " << cycle;
    block.resetOutputs();
    ASSERT_EQ(block.call(plugin.evalFunction(), row.identifier, row.argCount), 1);
    for (std::size_t i = 0; i < block.points(); ++i)
      ASSERT_TRUE(reference::sameBits(block.outputs()[i], expected[i]))
          << "cycle " << cycle << " element " << i;
    ASSERT_EQ(block.call(plugin.evalFunction(), "PLUG_other_v1", row.argCount), 0);
    ASSERT_STREQ(plugin.lastError(), row.unknownFunction);
  }
  const long growth = residentBytes() - residentAfterWarmUp;
  RecordProperty("resident_growth_bytes", std::to_string(growth));
  std::cout << "[ measured ] " << row.identifier << ": " << cycles << " load cycles, resident "
            << residentAfterWarmUp / 1024 << " KiB after warm-up, growth " << growth << " bytes\n";
  if (residentMemoryIsBounded()) {
    EXPECT_LE(growth, toleratedGrowthBytes)
        << "resident memory grew by " << growth << " bytes over " << cycles - warmUpCycles
        << " load cycles";
  }
}

INSTANTIATE_TEST_SUITE_P(EveryLibrary, LoadCycle, ::testing::ValuesIn(reference::rows),
                         [](const auto &info) { return std::string(info.param->identifier); });

} // namespace
