// Speed and memory of `plughost eval` on a one-column CSV through the helium
// plug-in, beside its floor: a bare loop that reads the same text, parses it
// with std::from_chars, evaluates in blocks of the same size and prints the
// same output rows with std::to_chars into a buffer.
#include "function_list.hpp"
#include "plugin_library.hpp"
#include "process_runner.hpp"

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace testing_support;

namespace {

constexpr int rows = 1'000'000;
constexpr std::size_t block = 1024;
const std::string heliumLibrary = std::string(PLUGIN_DIR) + "/" +
                                  plughost::pluginFileName(helium_heat_cap::Descriptor::identifier);

// The text of `count` temperatures, one per line, shortest round-trip form.
std::string temperatureLines(int count, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> kelvin(0.0, 300.0);
  std::string text;
  text.reserve(static_cast<std::size_t>(count) * 20);
  char number[32];
  for (int i = 0; i < count; ++i) {
    text.append(number, std::to_chars(number, number + sizeof number, kelvin(random)).ptr);
    text.push_back('\n');
  }
  return text;
}

const std::string &inputFile() {
  static const std::string path = [] {
    std::string file = "/tmp/plughost_eval_bench_" + std::to_string(getpid()) + ".csv";
    std::ofstream(file, std::ios::binary) << "T\n" << temperatureLines(rows, 1);
    return file;
  }();
  return path;
}

void timeEval(benchmark::State &state, const std::string &program) {
  const std::string &file = inputFile();
  for (auto _ : state) {
    if (runProcess(program, {"eval", heliumLibrary, file, "-o", "/dev/null"}).status != 0)
      state.SkipWithError("plughost eval failed");
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

void plughostEval(benchmark::State &state) { timeEval(state, PLUGHOST_EXE); }
BENCHMARK(plughostEval)->Unit(benchmark::kMillisecond)->UseRealTime();

// Another build's plughost (PLUGHOST_BEFORE names it), timed in the same run.
void plughostEvalBefore(benchmark::State &state) {
  const char *before = std::getenv("PLUGHOST_BEFORE");
  if (!before || !*before) {
    state.SkipWithError("PLUGHOST_BEFORE is not set");
    for (auto _ : state) {
    }
    return;
  }
  timeEval(state, before);
}
BENCHMARK(plughostEvalBefore)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: read, from_chars, eval, to_chars; nothing else.
void floorLoop(benchmark::State &state) {
  const std::string &file = inputFile();
  const plughost::Plugin plugin(heliumLibrary);
  std::vector<double> temperatures(block), results(block);
  std::vector<char> output(std::size_t{1} << 16);
  for (auto _ : state) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream whole;
    whole << in.rdbuf();
    const std::string text = whole.str();
    const char *p = text.data() + text.find('\n') + 1;
    const char *const end = text.data() + text.size();
    std::size_t written = 0;
    while (p < end) {
      std::size_t n = 0;
      for (; n < block && p < end; ++n) {
        p = std::from_chars(p, end, temperatures[n]).ptr + 1;
      }
      if (!plugin.evaluate({std::span<const double>(temperatures.data(), n)},
                           std::span(results.data(), n)))
        state.SkipWithError("eval failed");
      for (std::size_t i = 0; i < n; ++i) {
        if (written + 64 > output.size()) {
          benchmark::DoNotOptimize(output.data());
          written = 0;
        }
        char *out = output.data() + written;
        out = std::to_chars(out, output.data() + output.size(), temperatures[i]).ptr;
        *out++ = ',';
        out = std::to_chars(out, output.data() + output.size(), results[i]).ptr;
        *out++ = '\n';
        written = static_cast<std::size_t>(out - output.data());
      }
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(floorLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

// Peak resident memory of plughost eval on state.range(0) rows streamed
// through a pipe, so that no input file of that size is needed.  GNU time
// reports it: its own fork gives plughost a fresh high-water mark, which a
// spawn straight from this (larger) process would not.
void plughostPeakMemory(benchmark::State &state) {
  const int count = static_cast<int>(state.range(0));
  const std::string chunk = temperatureLines(100'000, 2);
  long peakKiB = 0;
  for (auto _ : state) {
    ProcessOptions input;
    bool headerSent = false;
    int sent = 0;
    input.inputSource = [&](std::string &more) {
      if (!headerSent) {
        more = "T\n";
        headerSent = true;
      } else if (sent < count) {
        more = chunk;
        sent += 100'000;
      } else {
        return false;
      }
      return true;
    };
    const std::string report = "/tmp/plughost_eval_bench_" + std::to_string(getpid()) + ".rss";
    const ProcessResult run = runProcess(
        "/usr/bin/time",
        {"-f", "%M", "-o", report, PLUGHOST_EXE, "eval", heliumLibrary, "-", "-o", "/dev/null"},
        input);
    if (run.status != 0)
      state.SkipWithError("plughost eval failed");
    std::ifstream(report) >> peakKiB;
    std::remove(report.c_str());
  }
  state.counters["peak_MiB"] = static_cast<double>(peakKiB) / 1024.0;
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(plughostPeakMemory)
    ->Arg(1'000'000)
    ->Arg(10'000'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::remove(inputFile().c_str());
  return 0;
}
