// Line charts as self-contained SVG, written by plughost itself: no
// script, no external font, image or style sheet, nothing but ASCII (every
// text from a library escaped).  The plot area carries its data ranges as
// attributes, so that a test can tell where a value must be drawn.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace plughost::svg {

// One curve: a value per point, in order of x; a value that is not finite
// (or not positive on a logarithmic axis) leaves a gap.
struct Curve {
  std::string label; // in the legend; none when the chart has one curve
  std::vector<double> x, y;
};

// A run of neighbouring points that failed with one message: the points
// themselves (first and last x), and the interval shaded for them, which
// reaches half-way to the neighbouring points that succeeded.
struct Stretch {
  double from = 0.0, to = 0.0;
  std::string message;
  double firstX = 0.0, lastX = 0.0;
};

struct Chart {
  std::string title, subtitle;
  std::string xLabel, yLabel;
  bool logX = false, logY = false;
  bool markers = false; // points instead of lines
  std::vector<Curve> curves;
  std::vector<Stretch> failures;
};

// The chart as an SVG document.
std::string render(const Chart &chart);

// `text` as XML character data: markup characters as entities, non-ASCII
// characters as character references (invalid UTF-8 as U+FFFD), control
// bytes as \xHH.
std::string escapeText(std::string_view text);

// The colour of the n-th curve, "#rrggbb".
const char *curveColour(std::size_t n);

// The failing stretches of a run of points: each run of failing points,
// from half-way to the point before it to half-way to the point after it
// (the ends of the range at the ends), with the message of its first
// point; a run ends where the message changes.
std::vector<Stretch> failingStretches(const std::vector<double> &x,
                                      const std::vector<const std::string *> &messages);

} // namespace plughost::svg
