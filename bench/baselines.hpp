// What the plug-ins are measured against, with the eval signature so that
// the benchmark times each of them exactly as it times a loaded plug-in.
//
//   plain: each function transcribed as written (every pow called where the
//          formula writes it, every branch as written) in a plain loop that
//          checks and stops like the plug-ins.
//   floor: only the work no implementation can avoid: for helium the pow
//          calls that cannot be shared plus the gas density's division, for
//          ratio step and band relax their divisions, point by point.  It
//          ignores the name and count and checks nothing.
//   floor_<unit>: the vector floor of ratio step and band relax, their
//          divisions with the loads and stores at the width of one vector
//          unit (sse2, avx2, neon), each that this CPU runs.
//   empty, identifier, inline: what a call costs beyond its points
//          (call_cost.cpp), on blocks of up to 16 points.
//   memory: only reads the inputs and writes the output (vectorised by the
//          compiler), the floor of a block too large for the caches.
//   paths:  the plug-in's frame compiled in, with the point loop alone
//          ("scalar") and with each vector kernel the CPU runs.
//
// All are compiled with the plug-ins' exact-math flags.
#pragma once

#include "plugin_api.h"

#include <vector>

namespace baseline {

plugin_eval_fn plainHeliumHeatCap;
plugin_eval_fn plainRatioStep;
plugin_eval_fn plainBandRelax;

plugin_eval_fn floorHeliumHeatCap;
plugin_eval_fn floorRatioStep;
plugin_eval_fn floorBandRelax;

plugin_eval_fn memoryRatioStep;
plugin_eval_fn memoryBandRelax;

struct Path {
  const char *name;
  plugin_eval_fn *eval;
};
std::vector<Path> ratioStepPaths();
std::vector<Path> bandRelaxPaths();
std::vector<Path> ratioStepVectorFloors();
std::vector<Path> bandRelaxVectorFloors();
// empty, identifier and inline (call_cost.cpp), timed on the small blocks.
std::vector<Path> heliumCallCosts();
std::vector<Path> ratioStepCallCosts();
std::vector<Path> bandRelaxCallCosts();

} // namespace baseline
