// The plug-ins' own code compiled into the benchmark, one column per path:
// the frame with the point loop alone ("scalar", the plug-in as it was
// before its vector kernels) and with each vector kernel this CPU runs;
// and the memory floor, which only reads the inputs and writes the output.
#include "band_relax/band_relax.hpp"
#include "baselines.hpp"
#include "plugin_frame.hpp"
#include "ratio_step/ratio_step.hpp"

namespace baseline {

namespace {

template <typename Function, plugin::BlockKernel kernel> struct WithKernel : Function {
  static constexpr plugin::BlockKernel computeBlock = kernel;
};

template <typename Function>
int evalFrame(const char *functionName, int argCount, const double *const *inputs, void *,
              int pointCount, double *outputs) {
  return plugin::Frame<Function>::eval(functionName, argCount, inputs, pointCount, outputs);
}

template <typename Function, const plugin::VectorKernels &kernels> std::vector<Path> pathsOf() {
  std::vector<Path> paths = {{"scalar", evalFrame<Function>}};
#if defined(__x86_64__)
  paths.push_back({"sse2", evalFrame<WithKernel<Function, kernels.sse2>>});
  if (plugin::cpuSupports(plugin::VectorUnit::avx2))
    paths.push_back({"avx2", evalFrame<WithKernel<Function, kernels.avx2>>});
  if (plugin::cpuSupports(plugin::VectorUnit::avx512))
    paths.push_back({"avx512", evalFrame<WithKernel<Function, kernels.avx512>>});
#elif defined(__aarch64__)
  paths.push_back({"neon", evalFrame<WithKernel<Function, kernels.neon>>});
#endif
  return paths;
}

} // namespace

std::vector<Path> ratioStepPaths() { return pathsOf<ratio_step::Function, ratio_step::kernels>(); }
std::vector<Path> bandRelaxPaths() { return pathsOf<band_relax::Function, band_relax::kernels>(); }

int memoryRatioStep(const char *, int, const double *const *inputs, void *, int pointCount,
                    double *outputs) {
  const double *reference = inputs[0];
  const double *value = inputs[1];
  for (int i = 0; i < pointCount; ++i)
    outputs[i] = reference[i] + value[i];
  return 1;
}

int memoryBandRelax(const char *, int, const double *const *inputs, void *, int pointCount,
                    double *outputs) {
  const double *const x = inputs[0], *const target = inputs[1], *const prev = inputs[2],
                      *const halfWidth = inputs[3], *const wTarget = inputs[4],
                      *const wBand = inputs[5];
  for (int i = 0; i < pointCount; ++i)
    outputs[i] = x[i] + target[i] + prev[i] + halfWidth[i] + wTarget[i] + wBand[i];
  return 1;
}

} // namespace baseline
