// Many threads calling every library at once, each on its own arrays: the
// outputs must be exactly those of a single-threaded run, and the shared
// last-error slot must only ever hold null or one of the library's own
// messages.  Built with ThreadSanitizer this also proves the slot race-free.
#include "function_list.hpp"
#include "plugin_fixture.hpp"
#include "reference.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace testing_support;

namespace {

constexpr int threadCount = 16;
constexpr int callsPerThread = 10000;
constexpr int casesPerLibrary = 64;
constexpr int maxPoints = 24;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Every message a library may leave in its slot.
std::vector<std::string> messagesOf(const reference::Row &row) {
  std::vector<std::string> messages{row.unknownFunction, row.wrongCount};
  messages.insert(messages.end(), row.pointMessages.begin(), row.pointMessages.end());
  if (row.checksOutput) {
    messages.emplace_back("Output is nan");
    messages.emplace_back("Output is inf");
  }
  return messages;
}

// One prepared call and what a single-threaded transcription says of it.
struct Call {
  std::string functionName;
  int argCount = 0;
  std::vector<std::vector<double>> columns;
  int pointCount = 0;
  int expectedResult = 1;
  std::vector<double> expectedOutputs; // sentinel where untouched
};

struct Library {
  const reference::Row *row;
  plughost::Plugin plugin;
  std::vector<std::string> messages;
  std::vector<Call> calls;
};

// Ordinary arguments, from the function's descriptor, on which it succeeds.
double ordinaryArgument(const reference::Row &row, std::size_t k, std::mt19937_64 &rng) {
  const functions::Facts *facts = functions::find(row.identifier);
  if (!facts)
    throw std::logic_error(std::string("no descriptor for ") + row.identifier);
  const plugin::Range range = facts->arguments[k].ordinary;
  return std::uniform_real_distribution<double>(range.low, range.high)(rng);
}

// A mix of calls: plain blocks, blocks with a value that stops them part-way
// (for the libraries with point failures), a wrong identifier and a wrong
// argument count.
std::vector<Call> prepareCalls(const reference::Row &row, std::mt19937_64 &rng) {
  const double stoppers[] = {-1.0, nan, -inf, inf, -0.5};
  std::vector<Call> calls;
  for (int c = 0; c < casesPerLibrary; ++c) {
    Call call;
    call.functionName = row.identifier;
    call.argCount = row.argCount;
    call.pointCount = 1 + static_cast<int>(rng() % maxPoints);
    const auto points = static_cast<std::size_t>(call.pointCount);
    call.columns.assign(static_cast<std::size_t>(row.argCount), std::vector<double>(points));
    for (std::size_t k = 0; k < call.columns.size(); ++k)
      for (double &value : call.columns[k])
        value = ordinaryArgument(row, k, rng);
    switch (c % 4) {
    case 1: // a stopping value somewhere in the block
      call.columns[0][rng() % points] = stoppers[rng() % std::size(stoppers)];
      break;
    case 2:
      call.functionName = c % 8 == 2 ? "PLUG_other_v1" : reference::rows[c % 3]->identifier;
      break;
    case 3:
      call.argCount = row.argCount + 1 + c % 3;
      break;
    default:
      break;
    }
    call.expectedOutputs.assign(points, sentinel);
    call.expectedResult =
        reference::eval(row, call.functionName.c_str(), call.argCount, call.columns,
                        call.pointCount, call.expectedOutputs.data())
            .result;
    calls.push_back(std::move(call));
  }
  return calls;
}

bool isMessageOf(const Library &library, const char *message) {
  for (const std::string &known : library.messages)
    if (message == known)
      return true;
  return false;
}

// One thread's run over its own copies of every call; returns the first
// difference found, or an empty string.
std::string runThread(const std::vector<Library> &libraries, int thread) {
  std::vector<std::vector<Call>> own;
  own.reserve(libraries.size());
  for (const Library &library : libraries)
    own.push_back(library.calls); // the thread's own input arrays
  std::array<double, maxPoints> outputs{};
  std::vector<const double *> inputs;
  for (int n = 0; n < callsPerThread; ++n) {
    const std::size_t which = static_cast<std::size_t>(n + thread) % libraries.size();
    const Library &library = libraries[which];
    const Call &call =
        own[which][static_cast<std::size_t>(n * 7 + thread * 13) % own[which].size()];
    inputs.clear();
    for (const auto &column : call.columns)
      inputs.push_back(column.data());
    outputs.fill(sentinel);
    const int result =
        library.plugin.evalFunction()(call.functionName.c_str(), call.argCount, inputs.data(),
                                      nullptr, call.pointCount, outputs.data());
    const char *message = library.plugin.lastError();
    const auto where = [&] {
      return std::string(library.row->identifier) + " thread " + std::to_string(thread) + " call " +
             std::to_string(n);
    };
    if (result != call.expectedResult)
      return where() + ": result " + std::to_string(result);
    if (result == 0 && message == nullptr)
      return where() + ": failed with an empty slot";
    if (message != nullptr && !isMessageOf(library, message))
      return where() + ": foreign message \"" + message + "\"";
    for (std::size_t i = 0; i < outputs.size(); ++i) {
      const double expected = i < call.expectedOutputs.size() ? call.expectedOutputs[i] : sentinel;
      if (!reference::sameBits(outputs[i], expected))
        return where() + ": element " + std::to_string(i) + " differs";
    }
  }
  return {};
}

TEST(Concurrency, ManyThreadsGetExactOutputsAndOwnMessages) {
  std::mt19937_64 rng(20261218);
  std::vector<Library> libraries;
  for (const reference::Row *row : reference::rows)
    libraries.push_back(
        {row, loadPlugin(row->identifier), messagesOf(*row), prepareCalls(*row, rng)});
  for (const Library &library : libraries) {
    int failing = 0;
    for (const Call &call : library.calls)
      failing += call.expectedResult == 0;
    ASSERT_GT(failing, 0) << library.row->identifier;
    ASSERT_LT(failing, casesPerLibrary) << library.row->identifier;
  }

  std::vector<std::string> differences(threadCount);
  std::vector<std::thread> threads;
  threads.reserve(threadCount);
  for (int t = 0; t < threadCount; ++t)
    threads.emplace_back(
        [&, t] { differences[static_cast<std::size_t>(t)] = runThread(libraries, t); });
  for (std::thread &thread : threads)
    thread.join();
  for (const std::string &difference : differences)
    EXPECT_EQ(difference, "");
  for (const Library &library : libraries) {
    ASSERT_NE(library.plugin.lastError(), nullptr) << library.row->identifier;
    EXPECT_TRUE(isMessageOf(library, library.plugin.lastError()));
  }
}

} // namespace
