/*
 * Turns argument ranges into points with one coordinate per range, in range order. The middle
 * point is also the base of the edge points, which overwrite one coordinate at a time. No state
 * outlives a call, so equal arguments give equal points.
 */
#include "sample_points.hpp"

#include <cmath>

namespace contract {

Point middlePoint(std::span<const plugin::Range> ranges) {
  Point point;
  for (const plugin::Range &range : ranges)
    point.push_back(range.low + (range.high - range.low) / 2);
  return point;
}

std::vector<Point> randomPoints(std::span<const plugin::Range> ranges, int count,
                                std::uint64_t seed) {
  // One generator serves all points, so a larger count only extends the list a smaller one gives.
  Random random(seed);
  std::vector<Point> points;
  for (int i = 0; i < count; ++i) {
    Point point;
    for (const plugin::Range &range : ranges)
      point.push_back(random.uniform(range.low, range.high));
    points.push_back(point);
  }
  return points;
}

std::vector<Point> edgePoints(std::span<const plugin::Range> ranges) {
  std::vector<Point> points;
  Point low, high;
  for (const plugin::Range &range : ranges) {
    low.push_back(range.low);
    high.push_back(range.high);
  }
  points.push_back(low);
  points.push_back(high);
  for (std::size_t k = 0; k < ranges.size(); ++k) {
    const plugin::Range range = ranges[k];
    for (const double value : {range.low, range.high, std::nextafter(range.low, range.high),
                               std::nextafter(range.high, range.low)}) {
      Point point = middlePoint(ranges);
      point[k] = value;
      points.push_back(point);
    }
  }
  // Without ranges, low and high are both the empty point; one is enough.
  if (ranges.empty())
    points.resize(1);
  return points;
}

} // namespace contract
