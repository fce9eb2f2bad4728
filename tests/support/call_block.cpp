/*
 * Each eval call reads its arguments through a pointer array rebuilt from the columns and writes
 * into one output vector, which keeps earlier results until resetOutputs().
 */
#include "call_block.hpp"

#include <algorithm>
#include <utility>

namespace plughost {

CallBlock::CallBlock(std::size_t columnCount, std::size_t points)
    : columns_(columnCount, std::vector<double>(points)), outputs_(points, untouched) {}

// columns_ is declared before outputs_, so it is already filled when its first column gives the
// output size; the moved-from parameter must not be read here.
CallBlock::CallBlock(std::vector<std::vector<double>> columns)
    : columns_(std::move(columns)), outputs_(columns_.empty() ? 0 : columns_[0].size(), untouched) {
}

const double *const *CallBlock::inputs(std::size_t first) {
  pointers_.clear();
  for (std::vector<double> &column : columns_)
    pointers_.push_back(column.data() + first);
  return pointers_.data();
}

int CallBlock::call(plugin_eval_fn *eval, const char *functionName, int argCount) {
  return call(eval, functionName, argCount, 0, points());
}

int CallBlock::call(plugin_eval_fn *eval, const char *functionName, int argCount, std::size_t first,
                    std::size_t count) {
  // Inputs and outputs shift together: with first = 2, the plug-in's point 0 is element 2 of each
  // column and of outputs_. first + count must not exceed points().
  const double *const *pointers = inputs(first);
  return eval(functionName, argCount, pointers, nullptr, static_cast<int>(count),
              outputs_.data() + first);
}

void CallBlock::resetOutputs() { std::fill(outputs_.begin(), outputs_.end(), untouched); }

std::size_t CallBlock::firstUntouched() const {
  return static_cast<std::size_t>(std::find_if(outputs_.begin(), outputs_.end(), isUntouched) -
                                  outputs_.begin());
}

bool CallBlock::allUntouched() const {
  return std::all_of(outputs_.begin(), outputs_.end(), isUntouched);
}

} // namespace plughost
