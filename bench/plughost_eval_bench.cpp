// Speed and memory of `plughost eval` on a one-column CSV through the helium
// plug-in, beside its floor: a bare loop that reads the same text, parses it
// with std::from_chars, evaluates in blocks of the same size and prints the
// same output rows with std::to_chars into a buffer.
#include "plugin.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int rows = 1'000'000;
constexpr std::size_t block = 1024;
const std::string heliumLibrary = std::string(PLUGIN_DIR) + "/PLUG_heliumHeatCap_v1.so";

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

// Runs `command` (a program and its arguments), standard input from
// `inputFd` (or /dev/null), standard output to /dev/null; returns the exit
// status.
int run(std::vector<std::string> command, int inputFd = -1) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  if (inputFd >= 0)
    posix_spawn_file_actions_adddup2(&files, inputFd, 0);
  else
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char *> argv;
  argv.reserve(command.size() + 1);
  for (std::string &word : command)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  int status = -1;
  if (posix_spawn(&child, argv[0], &files, nullptr, argv.data(), environ) == 0)
    waitpid(child, &status, 0);
  posix_spawn_file_actions_destroy(&files);
  return status;
}

void plughostEval(benchmark::State &state) {
  const std::string &file = inputFile();
  for (auto _ : state) {
    if (run({PLUGHOST_EXE, "eval", heliumLibrary, file, "-o", "/dev/null"}) != 0)
      state.SkipWithError("plughost eval failed");
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(plughostEval)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe failed");
      break;
    }
    std::thread feeder([&] {
      const std::string header = "T\n";
      bool ok = write(channel[1], header.data(), header.size()) > 0;
      for (int sent = 0; ok && sent < count; sent += 100'000) {
        for (std::size_t done = 0; ok && done < chunk.size();) {
          const ssize_t n = write(channel[1], chunk.data() + done, chunk.size() - done);
          ok = n > 0;
          done += ok ? static_cast<std::size_t>(n) : 0;
        }
      }
      close(channel[1]);
    });
    const std::string report = "/tmp/plughost_eval_bench_" + std::to_string(getpid()) + ".rss";
    const int status = run({"/usr/bin/time", "-f", "%M", "-o", report, PLUGHOST_EXE, "eval",
                            heliumLibrary, "-", "-o", "/dev/null"},
                           channel[0]);
    close(channel[0]);
    feeder.join();
    if (status != 0)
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
