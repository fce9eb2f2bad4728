// What a call costs beyond its points, for the benchmark's small blocks:
//   empty:      an eval that returns at once (the cost of calling at all);
//   identifier: an eval that only compares the identifier with strcmp, as
//               the interface asks of every call;
//   inline:     the formula in the host's own loop, point by point with the
//               output check, no identifier or count checked (the points'
//               own cost).
// So a plug-in's fixed cost beyond the identifier check is
// plugin - inline - (identifier - empty).
#include "band_relax/band_relax.hpp"
#include "baselines.hpp"
#include "helium_heat_cap/helium_heat_cap.hpp"
#include "ratio_step/ratio_step.hpp"

#include <cmath>
#include <cstring>
#include <utility>

namespace baseline {

namespace {

template <typename Function, std::size_t... Arg>
int formulaInLine(const double *const *inputs, int pointCount, double *outputs,
                  std::index_sequence<Arg...>) {
  for (int i = 0; i < pointCount; ++i) {
    if constexpr (requires { Function::domainError(inputs[Arg][i]...); }) {
      if (Function::domainError(inputs[Arg][i]...))
        return 0;
    }
    outputs[i] = Function::compute(inputs[Arg][i]...);
    if constexpr (Function::checksOutput) {
      if (!std::isfinite(outputs[i]))
        return 0;
    }
  }
  return 1;
}

template <typename Function>
int inlineEval(const char *, int, const double *const *inputs, void *, int pointCount,
               double *outputs) {
  return formulaInLine<Function>(inputs, pointCount, outputs,
                                 std::make_index_sequence<Function::argCount>{});
}

template <typename Function>
int identifierEval(const char *functionName, int, const double *const *, void *, int, double *) {
  return std::strcmp(functionName, Function::identifier) == 0 ? 1 : 0;
}

[[gnu::noinline]] int emptyEval(const char *, int, const double *const *, void *, int, double *) {
  return 1;
}

template <typename Function> std::vector<Path> callCostsOf() {
  return {{"empty", emptyEval},
          {"identifier", identifierEval<Function>},
          {"inline", inlineEval<Function>}};
}

} // namespace

std::vector<Path> heliumCallCosts() { return callCostsOf<helium_heat_cap::Function>(); }
std::vector<Path> ratioStepCallCosts() { return callCostsOf<ratio_step::Function>(); }
std::vector<Path> bandRelaxCallCosts() { return callCostsOf<band_relax::Function>(); }

} // namespace baseline
