// Speed and memory of `plughost eval` on a one-column CSV through the helium
// plug-in, beside its floor: a bare loop that reads the same text, parses it
// with std::from_chars, evaluates in blocks of the same size and prints the
// same output rows with std::to_chars into a buffer.  And on 10^7 rows
// (PLUGHOST_BENCH_ROWS) of each plug-in: --jobs 1, 2, 3, 4, 6 and the
// default, and the floor program eval_floor on the same files.
#include "function_list.hpp"
#include "plugin_library.hpp"
#include "process_runner.hpp"

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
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

void timeEval(benchmark::State &state, const std::string &program,
              const std::vector<std::string> &options = {}) {
  const std::string &file = inputFile();
  std::vector<std::string> args = {"eval", heliumLibrary, file, "-o", "/dev/null"};
  args.insert(args.end(), options.begin(), options.end());
  for (auto _ : state) {
    if (runProcess(program, args).status != 0)
      state.SkipWithError("plughost eval failed");
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

// One job, the path whose ratio to the floor is the measure of its overhead.
void plughostEval(benchmark::State &state) { timeEval(state, PLUGHOST_EXE, {"--jobs", "1"}); }

// Each plug-in's arguments as a CSV of `count` rows, in a file kept for the run.
struct JobsInput {
  std::string library;
  std::string file;
};

int jobsRows() {
  const char *rows = std::getenv("PLUGHOST_BENCH_ROWS");
  return rows && *rows ? std::atoi(rows) : 10'000'000;
}

std::vector<std::string> &jobsFiles() {
  static std::vector<std::string> files;
  return files;
}

const JobsInput &jobsInput(std::int64_t plugin) {
  static std::vector<std::optional<JobsInput>> inputs(3);
  std::optional<JobsInput> &input = inputs[static_cast<std::size_t>(plugin)];
  if (input)
    return *input;
  static const char *const identifiers[] = {"PLUG_heliumHeatCap_v1", "PLUG_ratioStep_v1",
                                            "PLUG_bandRelax_v1"};
  static const char *const headers[] = {"T", "reference,value",
                                        "x,target,prev,halfWidth,wTarget,wBand"};
  const std::string file = "/tmp/plughost_eval_bench_" + std::to_string(getpid()) + "_" +
                           std::to_string(plugin) + ".csv";
  std::mt19937_64 random(static_cast<std::uint64_t>(plugin) + 3);
  std::uniform_real_distribution<double> kelvin(0.0, 300.0), positive(0.5, 3.0), any(-3.0, 3.0),
      weight(0.1, 2.0);
  std::ofstream out(file, std::ios::binary);
  out << headers[plugin] << "\n";
  std::string text;
  char number[32];
  const auto put = [&](double x, char end) {
    text.append(number, std::to_chars(number, number + sizeof number, x).ptr);
    text.push_back(end);
  };
  const int count = jobsRows();
  for (int i = 0; i < count; ++i) {
    if (plugin == 0) {
      put(kelvin(random), '\n');
    } else if (plugin == 1) {
      put(positive(random), ',');
      put(any(random), '\n');
    } else {
      put(any(random), ',');
      put(any(random), ',');
      put(any(random), ',');
      put(positive(random), ',');
      put(weight(random), ',');
      put(weight(random), '\n');
    }
    if (text.size() > (std::size_t{1} << 20)) {
      out << text;
      text.clear();
    }
  }
  out << text;
  jobsFiles().push_back(file);
  input = JobsInput{std::string(PLUGIN_DIR) + "/" + plughost::pluginFileName(identifiers[plugin]),
                    file};
  return *input;
}

const char *const functionNames[] = {"helium", "ratio step", "band relax"};

// plughost eval of plug-in range(0) (helium, ratio step, band relax) with
// --jobs range(1), 0 for the default; pin it (taskset -c 2-5) to see what
// a machine of that many cores gets.
void plughostEvalJobs(benchmark::State &state) {
  const JobsInput &input = jobsInput(state.range(0));
  std::vector<std::string> args = {"eval", input.library, input.file, "-o", "/dev/null"};
  if (state.range(1) > 0)
    args.insert(args.end(), {"--jobs", std::to_string(state.range(1))});
  for (auto _ : state) {
    if (runProcess(PLUGHOST_EXE, args).status != 0)
      state.SkipWithError("plughost eval failed");
  }
  state.SetLabel(functionNames[state.range(0)]);
  state.SetItemsProcessed(state.iterations() * jobsRows());
}
BENCHMARK(plughostEvalJobs)
    ->ArgNames({"plugin", "jobs"})
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2, 3, 4, 6}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The floor of those runs, bench/eval_floor.cpp, on the same files: one
// thread, from_chars, the formula and to_chars, writing the same bytes.
void evalFloorProgram(benchmark::State &state) {
  const JobsInput &input = jobsInput(state.range(0));
  static const char *const functions[] = {"helium", "ratio_step", "band_relax"};
  for (auto _ : state) {
    if (runProcess(EVAL_FLOOR_EXE, {functions[state.range(0)], input.file, "/dev/null"}).status !=
        0)
      state.SkipWithError("eval_floor failed");
  }
  state.SetLabel(functionNames[state.range(0)]);
  state.SetItemsProcessed(state.iterations() * jobsRows());
}
BENCHMARK(evalFloorProgram)
    ->ArgNames({"plugin"})
    ->DenseRange(0, 2)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(plughostEval)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with the child unconfined: what the sandbox costs.
void plughostEvalUnconfined(benchmark::State &state) {
  timeEval(state, PLUGHOST_EXE, {"--jobs", "1", "--no-sandbox"});
}
BENCHMARK(plughostEvalUnconfined)->Unit(benchmark::kMillisecond)->UseRealTime();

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
  for (const std::string &file : jobsFiles())
    std::remove(file.c_str());
  return 0;
}
