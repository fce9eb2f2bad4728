// What a plug-in gave at one point, evaluated on its own.
#pragma once

#include <string>

namespace plughost {

struct PointResult {
  bool ok = false;
  double value = 0.0;
  std::string message; // when it failed: the plug-in's text, control bytes escaped
};

} // namespace plughost
