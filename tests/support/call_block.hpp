// The arrays of eval calls over one block: one column per argument, the
// pointer array that eval takes, and outputs pre-filled with `untouched`, so
// that after a call the elements the plug-in wrote can be told from the rest.
#pragma once

#include "plugin_api.h"
#include "untouched.hpp"

#include <cstddef>
#include <span>
#include <vector>

namespace plughost {

class CallBlock {
public:
  // `columnCount` columns of `points` zeros, and `points` untouched outputs.
  CallBlock(std::size_t columnCount, std::size_t points);
  // The given columns (all of one length), and as many untouched outputs.
  explicit CallBlock(std::vector<std::vector<double>> columns);

  std::size_t columnCount() const { return columns_.size(); }
  std::size_t points() const { return outputs_.size(); }
  std::span<double> column(std::size_t k) { return columns_[k]; }
  std::span<const double> column(std::size_t k) const { return columns_[k]; }
  std::span<double> outputs() { return outputs_; }
  std::span<const double> outputs() const { return outputs_; }

  // The pointer array for a call from point `first` on: column k's element
  // `first` at index k.  Valid until the next call of inputs() or a copy.
  const double *const *inputs(std::size_t first = 0);

  // Calls `eval` for `count` points from `first` (all points by default),
  // with the outputs from `first` on.
  int call(plugin_eval_fn *eval, const char *functionName, int argCount);
  int call(plugin_eval_fn *eval, const char *functionName, int argCount, std::size_t first,
           std::size_t count);

  // Every output back to `untouched`.
  void resetOutputs();
  // The index of the first output still untouched, or points() if none is.
  std::size_t firstUntouched() const;
  bool allUntouched() const;

private:
  std::vector<std::vector<double>> columns_;
  std::vector<double> outputs_;
  std::vector<const double *> pointers_;
};

} // namespace plughost
