// The facts of one function, apart from its computation.
//
// Each function's folder holds a descriptor: a struct of constants that the
// plug-in is built from (through plugin_frame.hpp), which writes them into
// the library's description for tools to read (argument names for CSV
// headers, units, the ranges that test points are drawn from):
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
//   };
//   }
//
// Everything here is constant data: no code runs in a plug-in because of
// it, and nothing of it changes what the plug-in exports.
#pragma once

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

} // namespace plugin
