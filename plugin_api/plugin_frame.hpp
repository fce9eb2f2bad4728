// The eval frame shared by every plug-in of the family.
//
// A plug-in describes its function in a small struct, usually by deriving
// it from the function's descriptor (plugin_descriptor.hpp), and
// instantiates the exports with PLUGIN_DEFINE_EXPORTS:
//
//   struct Function : name::Descriptor {
//     // from the descriptor: identifier, argCount, unknownFunctionMessage,
//     // argCountMessage, checksOutput (NaN / inf reported), testYaml
//     static double compute(double arg0, ..., double argN_1);
//     // optional: a check that belongs to the computation; returns the
//     // message for a point that must not be computed, or null.
//     static const char *domainError(double arg0, ..., double argN_1);
//     // optional: a block kernel, int (*)(const double *const *columns,
//     // int pointCount, double *outputs), that computes the leading points
//     // of a block and returns how many; the point loop does the rest (this
//     // project's vector kernels choose theirs with vector_dispatch.hpp).
//     static constexpr plugin::BlockKernel computeBlock = ...;
//     // optional: blocks shorter than this go to the point loop alone.
//     static constexpr int smallestBlock = ...;
//     // optional: a kernel for the blocks shorter than smallestBlock,
//     // single points among them, inlined into eval; the point loop
//     // does the points it leaves.
//     static constexpr plugin::BlockKernel computeShortBlock = ...;
//   };
//   PLUGIN_DEFINE_EXPORTS(Function)
//
// PLUGIN_DEFINE_EXPORTS also writes the descriptor's facts into the
// library's .plugdsc section (plugin_description.hpp).
//
// The frame allocates nothing, throws nothing and keeps no state beyond the
// last-error slot, so it is safe inside any host process and from any thread.
#pragma once

#define PLUGIN_API_DECLARE_EXPORTS
#include "plugin_api.h"
#include "plugin_description.hpp"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

namespace plugin {

inline constexpr const char *outputIsNan = "Output is nan";
inline constexpr const char *outputIsInf = "Output is inf";

template <typename Function> class Frame {
public:
  static const char *lastError() { return slot.load(std::memory_order_acquire); }

  static int eval(const char *functionName, int argCount, const double *const *inputs,
                  int pointCount, double *outputs) {
    if constexpr (requires { Function::computeShortBlock; }) {
      // A short block is told from the counts before the name is
      // compared, so that across strcmp the call keeps only what the block
      // needs; a wrong name still fails first.  Every other call takes the
      // checks in their order, out of line.
      constexpr auto args = std::make_index_sequence<Function::argCount>{};
      if (argCount == Function::argCount && pointCount > 0 && pointCount < smallestBlock()) {
        if (!namesTheFunction(functionName))
          return fail(Function::unknownFunctionMessage);
        if (pointCount == 1)
          return evalSinglePoint(inputs, outputs, args);
        return evalShort(inputs, pointCount, outputs, args);
      }
      return evalAnyOutOfLine(functionName, argCount, inputs, pointCount, outputs);
    }
    return evalAny(functionName, argCount, inputs, pointCount, outputs);
  }

private:
  static bool namesTheFunction(const char *name) {
    return std::strcmp(name, Function::identifier) == 0;
  }

  static int evalAny(const char *functionName, int argCount, const double *const *inputs,
                     int pointCount, double *outputs) {
    if (!namesTheFunction(functionName))
      return fail(Function::unknownFunctionMessage);
    return evalNamed(argCount, inputs, pointCount, outputs);
  }

  [[gnu::noinline]] static int evalAnyOutOfLine(const char *functionName, int argCount,
                                                const double *const *inputs, int pointCount,
                                                double *outputs) {
    return evalAny(functionName, argCount, inputs, pointCount, outputs);
  }

  static_assert(std::atomic<const char *>::is_always_lock_free);
  static inline std::atomic<const char *> slot{nullptr};

  static int fail(const char *message) {
    slot.store(message, std::memory_order_release);
    return PLUGIN_FAILED;
  }

  static int evalNamed(int argCount, const double *const *inputs, int pointCount, double *outputs) {
    if (argCount != Function::argCount)
      return fail(Function::argCountMessage);
    if (pointCount <= 0)
      return PLUGIN_OK;
    return evalPoints(inputs, pointCount, outputs, std::make_index_sequence<Function::argCount>{});
  }

  template <std::size_t... Arg>
  static int evalPoints(const double *const *inputs, int pointCount, double *outputs,
                        std::index_sequence<Arg...> args) {
    if constexpr (requires { Function::computeBlock; }) {
      // A single point skips the kernel, and so does any block shorter than
      // the function's smallestBlock where it names one; the kernel's path
      // is out of line, so that the plain loop keeps its cost.
      if (pointCount >= smallestBlock())
        return evalWithKernel(inputs, pointCount, outputs, args);
      if constexpr (requires { Function::computeShortBlock; })
        return evalShort(inputs, pointCount, outputs, args);
      // The count is hidden from the optimiser, which would otherwise turn
      // the loop for the one point into straight-line code that loads each
      // column's pointer and then its value in turn: measured on AMD Zen 3,
      // that took twice the time of the loop (28 against 13 ns a call for
      // band relax).
      __asm__("" : "+r"(pointCount));
    }
    return pointLoop(0, inputs, pointCount, outputs, args);
  }

  static constexpr int smallestBlock() {
    if constexpr (requires { Function::smallestBlock; })
      return Function::smallestBlock > 2 ? Function::smallestBlock : 2;
    return 2;
  }

  template <std::size_t... Arg>
  [[gnu::noinline]] static int evalWithKernel(const double *const *inputs, int pointCount,
                                              double *outputs, std::index_sequence<Arg...> args) {
    const int first = Function::computeBlock(inputs, pointCount, outputs);
    return pointLoop(first, inputs, pointCount, outputs, args);
  }

  // Out of line, so that eval itself saves no registers: a call the
  // compiler makes as a jump.
  template <std::size_t... Arg>
  [[gnu::noinline]] static int evalShort(const double *const *inputs, int pointCount,
                                         double *outputs, std::index_sequence<Arg...> args) {
    const int first = Function::computeShortBlock(inputs, pointCount, outputs);
    if (first == pointCount) [[likely]]
      return PLUGIN_OK;
    return pointLoop(first, inputs, pointCount, outputs, args);
  }

  // The same for one point, with the count known: no loop, and only the
  // output's address to keep across the calls the point makes; in eval
  // itself, whose single point takes no other path.
  template <std::size_t... Arg>
  [[gnu::always_inline]] static int evalSinglePoint(const double *const *inputs, double *outputs,
                                                    std::index_sequence<Arg...> args) {
    if (Function::computeShortBlock(inputs, 1, outputs) == 1) [[likely]]
      return PLUGIN_OK;
    return pointLoop(0, inputs, 1, outputs, args);
  }

  template <std::size_t... Arg>
  [[gnu::always_inline]] static int pointLoop(int first, const double *const *inputs,
                                              int pointCount, double *outputs,
                                              std::index_sequence<Arg...>) {
    const double *const columns[] = {inputs[Arg]...};
    for (int i = first; i < pointCount; ++i) {
      if constexpr (requires { Function::domainError(columns[Arg][i]...); }) {
        if (const char *message = Function::domainError(columns[Arg][i]...))
          return fail(message);
      }
      outputs[i] = Function::compute(columns[Arg][i]...);
      if constexpr (Function::checksOutput) {
        // One integer test for both (all exponent bits set), which raises
        // no flag; which of the two only once a point fails.
        const double stored = outputs[i];
        constexpr std::uint64_t exponent = 0x7ff0000000000000;
        if ((std::bit_cast<std::uint64_t>(stored) & exponent) == exponent) [[unlikely]]
          return fail(std::isnan(stored) ? outputIsNan : outputIsInf);
      }
    }
    return PLUGIN_OK;
  }
};

} // namespace plugin

// Defines the four C exports of a plug-in in terms of its function struct,
// and the description the library carries in its file (plugin_description.hpp).
#define PLUGIN_DEFINE_EXPORTS(Function)                                                            \
  PLUGIN_DEFINE_DESCRIPTION(Function)                                                              \
  extern "C" {                                                                                     \
  PLUGIN_API_EXPORT int init(void *) { return PLUGIN_OK; }                                         \
  PLUGIN_API_EXPORT int eval(const char *functionName, int argCount, const double *const *inputs,  \
                             void *, int pointCount, double *outputs) {                            \
    return ::plugin::Frame<Function>::eval(functionName, argCount, inputs, pointCount, outputs);   \
  }                                                                                                \
  PLUGIN_API_EXPORT const char *getLastError(void) {                                               \
    return ::plugin::Frame<Function>::lastError();                                                 \
  }                                                                                                \
  PLUGIN_API_EXPORT const char *return_test_yaml(void) { return Function::testYaml; }              \
  }
