// Speed of the three plug-ins, loaded and called as a host does, side by
// side with a plain transcription of each function and with its work floor
// (bench/baselines.hpp).  Benchmark names:
//
//   <function>/<input>/<variant>/<points>   variant: plugin, before (with
//                                           PLUGIN_BEFORE_DIR), plain or floor;
//                                           for ratio step and band relax
//                                           also scalar, sse2, avx2 or neon
//                                           (the plug-in's paths compiled
//                                           in), floor_sse2, floor_avx2 or
//                                           floor_neon (the vector floors)
//                                           and memory; on blocks of up to
//                                           16 points empty, identifier and
//                                           inline (a call's fixed cost)
//   threads/<function>/<input>/<points>     the plug-in from 1 and from 8
//                                           threads, each on its own block
//
// Each reports items_per_second in points; bench/report.sh turns a run into
// the table of ns per point and ratios.
#include "baselines.hpp"
#include "call_block.hpp"
#include "function_list.hpp"
#include "plugin_directory.hpp"
#include "plugin_library.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <numbers>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Columns = std::vector<std::vector<double>>;
using Rng = std::mt19937_64;

constexpr std::size_t blockSizes[] = {1, 2, 4, 16, 64, 4096, 1000000};
// The blocks on which a call's fixed cost is measured.
constexpr std::size_t callCostLimit = 16;
constexpr std::size_t threadBlockSize = 4096;
constexpr int threadCounts[] = {1, 8};
constexpr double threadMinTime = 1.0; // seconds
// Consecutive calls walk through this many points of generated input, as a
// host's calls see new points: a branch predictor learns the outcomes of a
// few thousand random points evaluated over and over, which would hide what
// a data-dependent branch costs.
constexpr std::size_t poolPoints = std::size_t{1} << 18;

struct Function {
  const char *name;
  const char *identifier;
  int argCount;
  plugin_eval_fn *plain;
  plugin_eval_fn *floor;
  plugin_eval_fn *memory = nullptr;
  std::vector<baseline::Path> (*paths)() = nullptr;
  std::vector<baseline::Path> (*vectorFloors)() = nullptr;
  std::vector<baseline::Path> (*callCosts)() = nullptr;
  plugin_eval_fn *plugin = nullptr; // set once the library is loaded
  plugin_eval_fn *before = nullptr; // the same library from PLUGIN_BEFORE_DIR, if given
};

Function helium{"helium",
                helium_heat_cap::Descriptor::identifier,
                helium_heat_cap::Descriptor::argCount,
                baseline::plainHeliumHeatCap,
                baseline::floorHeliumHeatCap,
                nullptr,
                nullptr,
                nullptr,
                baseline::heliumCallCosts};
Function ratioStep{"ratio_step",
                   ratio_step::Descriptor::identifier,
                   ratio_step::Descriptor::argCount,
                   baseline::plainRatioStep,
                   baseline::floorRatioStep,
                   baseline::memoryRatioStep,
                   baseline::ratioStepPaths,
                   baseline::ratioStepVectorFloors,
                   baseline::ratioStepCallCosts};
Function bandRelax{"band_relax",
                   band_relax::Descriptor::identifier,
                   band_relax::Descriptor::argCount,
                   baseline::plainBandRelax,
                   baseline::floorBandRelax,
                   baseline::memoryBandRelax,
                   baseline::bandRelaxPaths,
                   baseline::bandRelaxVectorFloors,
                   baseline::bandRelaxCallCosts};

double uniform(Rng &rng, double lo, double hi) {
  return std::uniform_real_distribution<double>(lo, hi)(rng);
}

// Temperatures spread evenly over (lo, hi].
std::function<Columns(std::size_t, Rng &)> temperaturesIn(double lo, double hi) {
  return [lo, hi](std::size_t points, Rng &rng) {
    Columns columns(1);
    for (std::size_t i = 0; i < points; ++i)
      columns[0].push_back(std::nextafter(uniform(rng, lo, hi), hi));
    return columns;
  };
}

// |value| / |reference| spread over [0, 2): half the points on the step, half
// beyond it, in random order, so the step's branches are coin tosses.
Columns randomRatios(std::size_t points, Rng &rng) {
  Columns columns(2);
  for (std::size_t i = 0; i < points; ++i) {
    const double reference = (i % 2 ? 1 : -1) * uniform(rng, 0.5, 2);
    columns[0].push_back(reference);
    columns[1].push_back(reference * uniform(rng, -2, 2));
  }
  return columns;
}

// The same ratios sorted: value sweeps from 0 to twice the reference, again
// and again, so each branch is taken in long runs.
Columns smoothRatios(std::size_t points, Rng &) {
  constexpr std::size_t sweep = 4096;
  Columns columns(2);
  for (std::size_t i = 0; i < points; ++i) {
    columns[0].push_back(1.5);
    columns[1].push_back(3.0 * static_cast<double>(i % sweep) / sweep);
  }
  return columns;
}

// Independent random points: about 40 % of them held, in random order.
Columns randomBands(std::size_t points, Rng &rng) {
  Columns columns(6);
  for (std::size_t i = 0; i < points; ++i) {
    const double args[] = {uniform(rng, -1, 1), uniform(rng, -1, 1),  uniform(rng, -1, 1),
                           uniform(rng, 0, 1),  uniform(rng, 0.1, 1), uniform(rng, 0.1, 1)};
    for (std::size_t k = 0; k < 6; ++k)
      columns[k].push_back(args[k]);
  }
  return columns;
}

// A host's time series: x follows a sine and prev is the band of the step
// before, so runs of held points (after each turn of x) alternate with runs
// of clamped ones.
Columns smoothBands(std::size_t points, Rng &) {
  Columns columns(6);
  constexpr double halfWidth = 0.25;
  double prev = 0;
  for (std::size_t i = 0; i < points; ++i) {
    const double x = std::sin(2 * std::numbers::pi * static_cast<double>(i) / 512);
    const double args[] = {x, 0.5 * x, prev, halfWidth, 0.2, 0.8};
    for (std::size_t k = 0; k < 6; ++k)
      columns[k].push_back(args[k]);
    prev = std::clamp(prev, x - halfWidth, x + halfWidth);
  }
  return columns;
}

struct Input {
  Function *function;
  const char *name;
  std::function<Columns(std::size_t, Rng &)> generate;
};

std::vector<Input> inputs() {
  return {
      {&helium, "0-2.17K", temperaturesIn(0, 2.17)},
      {&helium, "2.17-2.5K", temperaturesIn(2.17, 2.5)},
      {&helium, "2.5-4.3K", temperaturesIn(2.5, 4.3)},
      {&helium, "4.3-15K", temperaturesIn(4.3, 15)},
      {&helium, "15-300K", temperaturesIn(15, 300)},
      {&helium, "15-1e4K", temperaturesIn(15, 1e4)},
      {&helium, "mixed0-300K", temperaturesIn(0, 300)},
      {&ratioStep, "random", randomRatios},
      {&ratioStep, "smooth", smoothRatios},
      {&bandRelax, "random", randomBands},
      {&bandRelax, "smooth", smoothBands},
  };
}

std::vector<const double *> pointersAt(const Columns &columns, std::size_t offset) {
  std::vector<const double *> pointers;
  for (const auto &column : columns)
    pointers.push_back(column.data() + offset);
  return pointers;
}

// Whether `eval` (the plug-in or one of its paths) and the plain
// transcription agree bit for bit on the benchmark's own input, so that the
// columns time the same results.
bool sameBits(const Function &function, plugin_eval_fn *eval, const Columns &columns) {
  plughost::CallBlock fromPlugin(columns);
  plughost::CallBlock fromPlain(columns);
  const int pluginResult = fromPlugin.call(eval, function.identifier, function.argCount);
  const int plainResult = fromPlain.call(function.plain, function.identifier, function.argCount);
  return pluginResult == plainResult &&
         std::ranges::equal(fromPlugin.outputs(), fromPlain.outputs(), [](double a, double b) {
           return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
         });
}

// Generated input and the outcome of its check, made once per input, pool
// size and thread and kept for the repetitions of a run.
class InputCache {
public:
  const Columns &columns(const Input &input, std::size_t poolSize, int thread) {
    const std::lock_guard lock(mutex_);
    auto [entry, isNew] = columns_.try_emplace({&input, poolSize, thread});
    if (isNew) {
      Rng rng(20261218 + static_cast<std::uint64_t>(thread));
      entry->second = input.generate(poolSize, rng);
    }
    return entry->second;
  }

  bool matchesPlain(const Input &input, plugin_eval_fn *eval, const Columns &columns) {
    const std::lock_guard lock(mutex_);
    auto [entry, isNew] = checked_.try_emplace({&columns, eval});
    if (isNew)
      entry->second = sameBits(*input.function, eval, columns);
    return entry->second;
  }

private:
  std::mutex mutex_;
  std::map<std::tuple<const Input *, std::size_t, int>, Columns> columns_;
  std::map<std::pair<const Columns *, plugin_eval_fn *>, bool> checked_;
};

InputCache inputCache;

// Times eval over blocks of `points` points taken in turn from `poolSize`
// points of input.  With several threads, each thread evaluates blocks of
// its own.
void evaluateBlocks(benchmark::State &state, const Input &input, plugin_eval_fn *eval,
                    std::size_t points, std::size_t poolSize, bool computesTheFunction = true) {
  const Function &function = *input.function;
  const Columns &columns = inputCache.columns(input, poolSize, state.thread_index());
  if (computesTheFunction && eval != function.plain &&
      !inputCache.matchesPlain(input, eval, columns)) {
    state.SkipWithError("the plug-in and the plain transcription disagree on this input");
    return;
  }
  std::vector<double> outputs(points);
  std::vector<const double *> pointers = pointersAt(columns, 0);
  std::size_t offset = 0;
  int allEvaluated = 1;
  for (auto _ : state) {
    allEvaluated &= eval(function.identifier, function.argCount, pointers.data(), nullptr,
                         static_cast<int>(points), outputs.data());
    benchmark::ClobberMemory();
    offset = offset + 2 * points > poolSize ? 0 : offset + points;
    for (std::size_t k = 0; k < pointers.size(); ++k)
      pointers[k] = columns[k].data() + offset;
  }
  if (!allEvaluated)
    state.SkipWithError("a block failed part-way, so not all its points were evaluated");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(points));
}

// The block size of the in-cache cases: the vector kernels against their
// floors with the block's input in the core's L2 cache.
constexpr std::size_t cachedBlockSize = 4096;

void registerBenchmarks() {
  static const std::vector<Input> all = inputs();
  for (const Input &input : all) {
    const Function &function = *input.function;
    // The same block again and again, for the functions with vector kernels:
    // the kernels' own speed, which the walk through the pool hides behind
    // the memory's.
    const bool inCache = function.vectorFloors != nullptr;
    for (const bool cached : {false, true}) {
      if (cached && !inCache)
        continue;
      const std::string prefix =
          std::string(function.name) + "/" + input.name + (cached ? "-in-L2" : "") + "/";
      for (const std::size_t points : blockSizes) {
        if (cached && points != cachedBlockSize)
          continue;
        const std::size_t poolSize = cached ? points : std::max(points, poolPoints);
        struct Variant {
          const char *name;
          plugin_eval_fn *eval;
          bool computesTheFunction;
        };
        std::vector<Variant> variants = {{"plugin", function.plugin, true}};
        if (function.before)
          variants.push_back({"before", function.before, true});
        if (function.paths)
          for (const baseline::Path &path : function.paths())
            variants.push_back({path.name, path.eval, true});
        variants.push_back({"plain", function.plain, true});
        variants.push_back({"floor", function.floor, false});
        if (function.vectorFloors)
          for (const baseline::Path &floor : function.vectorFloors())
            variants.push_back({floor.name, floor.eval, false});
        if (function.memory)
          variants.push_back({"memory", function.memory, false});
        if (function.callCosts && points <= callCostLimit)
          for (const baseline::Path &cost : function.callCosts())
            variants.push_back({cost.name, cost.eval, false});
        for (const Variant &variant : variants)
          benchmark::RegisterBenchmark(
              (prefix + variant.name + "/" + std::to_string(points)).c_str(),
              [&input, variant, points, poolSize](benchmark::State &state) {
                evaluateBlocks(state, input, variant.eval, points, poolSize,
                               variant.computesTheFunction);
              });
      }
    }
  }
  // One input per function, the one a host is most likely to send.  Each
  // thread repeats one block of its own, which stays in its core's cache:
  // this measures how evaluation scales, not the memory bandwidth.
  for (const Input *input : {&all[6], &all[7], &all[9]}) {
    const std::string name = std::string("threads/") + input->function->name + "/" + input->name +
                             "/" + std::to_string(threadBlockSize);
    auto *benchmark = benchmark::RegisterBenchmark(name.c_str(), [input](benchmark::State &state) {
      evaluateBlocks(state, *input, input->function->plugin, threadBlockSize, threadBlockSize);
    });
    for (const int threads : threadCounts)
      benchmark->Threads(threads);
    // Long enough that starting the threads and waking idle cores, a fixed
    // cost of each run, does not count against the scaling.
    benchmark->UseRealTime()->MinTime(threadMinTime);
  }
}

} // namespace

int main(int argc, char **argv) {
  std::vector<plughost::Plugin> loaded;
  try {
    for (Function *function : {&helium, &ratioStep, &bandRelax}) {
      loaded.emplace_back(testing_support::pluginDirectory(PLUGIN_BUILD_DIR) /
                          plughost::pluginFileName(function->identifier));
      function->plugin = loaded.back().evalFunction();
    }
  } catch (const std::exception &error) {
    std::fprintf(stderr, "plugin_bench: %s (set PLUGIN_DIR to the built plug-ins)\n", error.what());
    return 1;
  }
  benchmark::AddCustomContext("plugin_dir",
                              testing_support::pluginDirectory(PLUGIN_BUILD_DIR).string());
  // Another build of the plug-ins (an earlier version, say), timed in the
  // same run as the column "before".
  if (const char *dir = std::getenv("PLUGIN_BEFORE_DIR"); dir && *dir) {
    try {
      for (Function *function : {&helium, &ratioStep, &bandRelax}) {
        loaded.emplace_back(std::filesystem::path(dir) /
                            plughost::pluginFileName(function->identifier));
        function->before = loaded.back().evalFunction();
      }
    } catch (const std::exception &error) {
      std::fprintf(stderr, "plugin_bench: %s (PLUGIN_BEFORE_DIR)\n", error.what());
      return 1;
    }
    benchmark::AddCustomContext("plugin_before_dir", dir);
  }
  registerBenchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
