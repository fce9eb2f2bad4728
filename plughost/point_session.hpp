// Evaluating a plug-in point by point in a child process of its own, for
// the commands that judge every point apart (compare, plot): each point is
// a call of its own, so a failing point hides none of the others, and each
// reply is checked against the interface contract here, in the parent.
#pragma once

#include "command_options.hpp"
#include "eval_channel.hpp"
#include "function_shape.hpp"
#include "isolation.hpp"
#include "point_result.hpp"

#include "plugin_descriptor.hpp"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace plughost {

// The ordinary range of each of `count` arguments, from the library's
// description where it gives one, else the range check's rules use.
std::vector<plugin::Range> ordinaryRanges(const std::string &library, int count);

// The child's side of a PointChild: loads `library`, says its shape, then
// evaluates every point of each request with a call of its own.
int servePoints(const LibraryOptions &library);

// The parent's side.  `task` is what the child's command finds in
// isolation::task() to know which library it serves ({"points", ...}).
class PointChild : public LibraryChild {
public:
  PointChild(std::string library, const isolation::Fields &task)
      : LibraryChild(std::move(library), task) {}

  // Evaluates `count` points (one array per argument); `firstRow` (from 0)
  // names the rows in a fault.  Throws PluginFault: the plug-in crashed,
  // hung, ended its process or broke the interface.
  std::vector<PointResult> evaluate(const std::vector<std::vector<double>> &arguments,
                                    std::size_t count, long long firstRow = 0);
};

} // namespace plughost
