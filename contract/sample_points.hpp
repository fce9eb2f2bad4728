// The points drawn from the ordinary ranges of a function's arguments: the
// same on every platform for a seed, so that a check or a comparison run
// on one system meets the points of a run on another.
#pragma once

#include "plugin_descriptor.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace contract {

using Point = std::vector<double>;

// A small portable generator, so that every platform draws the same points.
class Random {
public:
  explicit Random(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
  double uniform(double low, double high) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    const double unit = static_cast<double>(state_ >> 11) * 0x1.0p-53;
    return low + (high - low) * unit;
  }

private:
  std::uint64_t state_;
};

// Every argument at the middle of its range.
Point middlePoint(std::span<const plugin::Range> ranges);
// `count` points drawn uniformly from the ranges.
std::vector<Point> randomPoints(std::span<const plugin::Range> ranges, int count,
                                std::uint64_t seed);
// The ends of the ranges, all together and one argument at a time (with
// the values just inside them), the others at the middle.
std::vector<Point> edgePoints(std::span<const plugin::Range> ranges);

} // namespace contract
