// The facts of one function, apart from its computation.
//
// Each function's folder holds a descriptor: a struct of constants that the
// plug-in is built from (through plugin_frame.hpp) and that tools read too,
// for argument names in CSV headers, units in documentation, and the values
// that test generators draw from:
//
//   namespace name {
//   struct Descriptor {
//     static constexpr const char *identifier = "PLUG_name_v1";
//     static constexpr std::array arguments = {
//         plugin::Argument{"x", "m", {0.0, 10.0}}, ...};
//     static constexpr int argCount = static_cast<int>(arguments.size());
//     static constexpr const char *resultUnit = "J";
//     static constexpr const char *unknownFunctionMessage = "Unknown function";
//     static constexpr const char *argCountMessage = "N arguments expected";
//     // the messages of the checks that belong to the computation
//     static constexpr std::array<const char *, M> domainMessages = {...};
//     static constexpr bool checksOutput = true; // NaN / inf reported
//     static constexpr const char *testYaml = "...";
//     // argument values where the computation changes branch
//     static constexpr std::array<double, B> branchBoundaries = {...};
//   };
//   }
//
// Everything here is constant data: no code runs in a plug-in because of
// it, and nothing of it changes what the plug-in exports.
#pragma once

#include <span>

namespace plugin {

// A closed range [low, high] of ordinary values of one argument: values a
// caller typically passes, from which generated test points are drawn.
struct Range {
  double low;
  double high;
};

struct Argument {
  const char *name; // as in CSV headers and options
  const char *unit; // for documentation; "1" for a dimensionless argument
  Range ordinary;
};

// A descriptor's facts as one value, for tools that go through every
// function of a list at run time.
struct FunctionFacts {
  const char *identifier;
  std::span<const Argument> arguments;
  const char *resultUnit;
  const char *unknownFunctionMessage;
  const char *argCountMessage;
  std::span<const char *const> domainMessages;
  bool checksOutput;
  const char *testYaml;
  std::span<const double> branchBoundaries;

  int argCount() const { return static_cast<int>(arguments.size()); }
};

template <typename Descriptor> constexpr FunctionFacts factsOf() {
  return {Descriptor::identifier,      Descriptor::arguments,
          Descriptor::resultUnit,      Descriptor::unknownFunctionMessage,
          Descriptor::argCountMessage, Descriptor::domainMessages,
          Descriptor::checksOutput,    Descriptor::testYaml,
          Descriptor::branchBoundaries};
}

} // namespace plugin
