// Sums and products whose operands stay in the written order.
//
// Of two NaN operands the CPU passes on the first (docs/floating_point.md),
// so the NaN that a + b or a * b gives depends on which operand comes first.
// The compiler sees both operations as commutative and may swap the operands
// of either, to save a register move; these keep them as written, for the
// sums and products of a formula in which both operands can be NaN.  Where at
// most one can be, or both are the same NaN, the plain operator serves.
#pragma once

namespace plugin {

inline double add(double left, double right) {
#if defined(__x86_64__)
  __asm__("addsd %1, %0" : "+x"(left) : "x"(right));
  return left;
#elif defined(__aarch64__)
  double sum;
  __asm__("fadd %d0, %d1, %d2" : "=w"(sum) : "w"(left), "w"(right));
  return sum;
#else
  return left + right;
#endif
}

inline double multiply(double left, double right) {
#if defined(__x86_64__)
  __asm__("mulsd %1, %0" : "+x"(left) : "x"(right));
  return left;
#elif defined(__aarch64__)
  double product;
  __asm__("fmul %d0, %d1, %d2" : "=w"(product) : "w"(left), "w"(right));
  return product;
#else
  return left * right;
#endif
}

} // namespace plugin
