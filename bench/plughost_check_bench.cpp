// Speed of `plughost check` on the helium plug-in, with its children
// confined and unconfined (--no-sandbox): what the sandbox costs a command
// that starts a child per rule.
#include "function_list.hpp"
#include "plugin_library.hpp"
#include "process_runner.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

using namespace testing_support;

namespace {

const std::string heliumLibrary = std::string(PLUGIN_DIR) + "/" +
                                  plughost::pluginFileName(helium_heat_cap::Descriptor::identifier);

void timeCheck(benchmark::State &state, const std::vector<std::string> &options) {
  std::vector<std::string> args = {"check", heliumLibrary};
  args.insert(args.end(), options.begin(), options.end());
  for (auto _ : state) {
    if (runProcess(PLUGHOST_EXE, args).status != 0)
      state.SkipWithError("plughost check failed");
  }
}

void plughostCheck(benchmark::State &state) { timeCheck(state, {}); }
BENCHMARK(plughostCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

void plughostCheckUnconfined(benchmark::State &state) { timeCheck(state, {"--no-sandbox"}); }
BENCHMARK(plughostCheckUnconfined)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
