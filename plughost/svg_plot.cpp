/*
 * Builds a line chart as one SVG string. The render function merges the data of all curves into
 * one range per axis, turns each range into an Axis that maps data values to page pixels, and
 * hands both to the draw functions together with a Page that collects the elements. SVG paints in
 * document order, so the order of the draw calls decides what covers what. Titles, labels and
 * messages pass through escapeText on their way to the page, and coordinates through number. The
 * failingStretches function works apart from this and produces the shaded intervals that a Chart
 * carries into render.
 */
#include "svg_plot.hpp"

#include "message_text.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <tuple>
#include <utility>

namespace plughost::svg {
namespace {

constexpr int width = 800, height = 500;
// SVG's y grows downward, so the top edge has the smaller number. The plot area is 690 by 390, and
// the margins around it hold titles, tick texts and axis labels.
constexpr double areaLeft = 90, areaRight = 780, areaTop = 50, areaBottom = 440;
constexpr std::array<const char *, 8> palette = {"#1f5fa8", "#c0392b", "#2e8b3a", "#8e44ad",
                                                 "#d35400", "#00838f", "#7f6000", "#555555"};
constexpr const char *shading = "#f6d6d2";

// Fixed notation with two decimals: 12.3456 becomes "12.35", so differences far below a pixel do
// not change the document.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// Six significant digits hide rounding noise in a tick: 0.30000000000000004 is written "0.3".
std::string tickText(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

double tenDigits(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.10g", value);
  return std::strtod(text, nullptr);
}

// Seventeen significant digits are enough to read back exactly the same double.
std::string exactText(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// One axis: its data range and where it lies on the page.
struct Axis {
  double low = 0.0, high = 1.0;
  bool log = false;
  // The pixels belonging to low and high; pixelLow may be the larger one, which is how the y axis
  // points upward.
  double pixelLow = 0.0, pixelHigh = 1.0;

  // Must hold before a curve's value goes to at(), since a logarithm needs a positive argument.
  bool shows(double v) const { return std::isfinite(v) && (!log || v > 0); }
  // Linear interpolation, on the logarithms for a log axis. With 0 to 10 on pixels 90 to 780, 2.5
  // gives t = 0.25 and pixel 262.5. The result is not clamped: a value outside the range lands
  // outside the plot area.
  double at(double v) const {
    const double t = log ? (std::log10(v) - std::log10(low)) / (std::log10(high) - std::log10(low))
                         : (v - low) / (high - low);
    return pixelLow + t * (pixelHigh - pixelLow);
  }
};

// The smallest and largest value an axis shows; a single value gets room
// around it, no value the range 0 to 1 (1 to 10 on a log axis).
std::pair<double, double> extent(const std::vector<double> &values, bool log, bool pad) {
  // The range starts inverted, so the first usable value replaces both ends, and low > high after
  // the loop means there was none.
  double low = std::numeric_limits<double>::infinity();
  double high = -low;
  for (const double v : values) {
    // The same condition as Axis::shows, so a value that leaves a gap in the curve does not
    // stretch the axis either.
    if (std::isfinite(v) && (!log || v > 0)) {
      low = std::min(low, v);
      high = std::max(high, v);
    }
  }
  if (low > high)
    return log ? std::pair{1.0, 10.0} : std::pair{0.0, 1.0};
  // Equal ends would make Axis::at divide by zero. On a linear axis 50 becomes 45 to 55, and 0
  // becomes -1 to 1 because a tenth of zero is no room; on a log axis 5 becomes 2.5 to 10.
  if (low == high) {
    if (log)
      return {low / 2, high * 2};
    const double room = low == 0 ? 1.0 : std::fabs(low) * 0.1;
    return {low - room, high + room};
  }
  if (!pad)
    return {low, high};
  if (log) {
    // On a log axis an even margin is a factor, not a difference: 1 to 100 gives about 1.26, so
    // the range becomes roughly 0.79 to 126.
    const double factor = std::pow(high / low, 0.05);
    return {low / factor, high * factor};
  }
  const double room = (high - low) * 0.05;
  return {low - room, high + room};
}

// Round values inside the axis range, in ascending order.
std::vector<double> ticks(const Axis &axis) {
  std::vector<double> result;
  if (axis.log) {
    const int first = static_cast<int>(std::floor(std::log10(axis.low)));
    const int last = static_cast<int>(std::ceil(std::log10(axis.high)));
    // Powers of ten alone would be sparse on a short range, so 2 and 5 join them there. For 3 to
    // 40, first is 0 and last is 2, and the range check leaves 5, 10 and 20.
    const bool few = last - first < 3;
    for (int k = first; k <= last; ++k) {
      for (const double m : {1.0, 2.0, 5.0}) {
        const double v = m * std::pow(10.0, k);
        if ((m == 1.0 || few) && v >= axis.low && v <= axis.high)
          result.push_back(v);
      }
    }
    return result;
  }
  // Aims at six intervals and rounds the step up to 1, 2 or 5 times a power of ten. For 0 to 10,
  // raw is 1.67 and magnitude 1, so the step is 2.
  const double raw = (axis.high - axis.low) / 6;
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  // Stays in force when raw exceeds five magnitudes: 7 gives a step of 10.
  double step = magnitude * 10;
  for (const double m : {1.0, 2.0, 5.0}) {
    if (m * magnitude >= raw) {
      step = m * magnitude;
      break;
    }
  }
  // Each tick is a multiple of the step, so rounding errors do not add up, and the small tolerance
  // keeps a last tick that lands just above the range. Values next to zero are set to 0.0;
  // otherwise a range from -0.5 with step 2 would start at ceil(-0.25), a negative zero labelled
  // "-0".
  for (double k = std::ceil(axis.low / step); k * step <= axis.high + step * 1e-9; k += 1)
    result.push_back(std::fabs(k * step) < step * 1e-9 ? 0.0 : k * step);
  return result;
}

void appendUtf8Reference(std::string &out, unsigned code) {
  char text[16];
  std::snprintf(text, sizeof text, "&#x%X;", code);
  out += text;
}

// The length of the UTF-8 sequence at `text` and its code point, or 0.
std::size_t decodeUtf8(std::string_view text, unsigned &code) {
  // Needs a non-empty text. An ASCII byte also yields 0 here; escapeText handles those itself.
  const auto byte = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  // The smallest code point that needs this length. Overlong forms fall below it: C0 80 decodes to
  // 0, under 0x80.
  unsigned minimum = 0;
  if ((byte & 0xE0) == 0xC0) {
    length = 2, code = byte & 0x1F, minimum = 0x80;
  } else if ((byte & 0xF0) == 0xE0) {
    length = 3, code = byte & 0x0F, minimum = 0x800;
  } else if ((byte & 0xF8) == 0xF0) {
    length = 4, code = byte & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length)
    return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0) != 0x80)
      return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    code = (code << 6) | (next & 0x3F);
  }
  const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  return code < minimum || code > 0x10FFFF || surrogate ? 0 : length;
}

class Page {
public:
  // Appends the element unescaped, so text from outside must be escaped before it gets here.
  void add(const std::string &element) { text_ += element + "\n"; }
  // Escapes the content but inserts the attributes as they are.
  void text(double x, double y, std::string_view content, const std::string &attributes = {}) {
    add("<text x=\"" + number(x) + "\" y=\"" + number(y) + "\"" +
        (attributes.empty() ? "" : " " + attributes) + ">" + escapeText(content) + "</text>");
  }
  void line(double x1, double y1, double x2, double y2, const char *colour) {
    add("<line x1=\"" + number(x1) + "\" y1=\"" + number(y1) + "\" x2=\"" + number(x2) +
        "\" y2=\"" + number(y2) + "\" stroke=\"" + colour + "\"/>");
  }
  // Moves the collected text out, so it belongs after the last add.
  std::string take() { return std::move(text_); }

private:
  std::string text_;
};

void drawAxes(Page &page, const Axis &x, const Axis &y, const Chart &chart) {
  for (const double t : ticks(x)) {
    const double at = x.at(t);
    page.line(at, areaTop, at, areaBottom, "#e6e6e6");
    page.line(at, areaBottom, at, areaBottom + 5, "#444444");
    page.text(at, areaBottom + 19, tickText(t), "text-anchor=\"middle\"");
  }
  for (const double t : ticks(y)) {
    const double at = y.at(t);
    page.line(areaLeft, at, areaRight, at, "#e6e6e6");
    page.line(areaLeft - 5, at, areaLeft, at, "#444444");
    // The text's y is its baseline; four pixels down puts the figures about level with the grid
    // line.
    page.text(areaLeft - 8, at + 4, tickText(t), "text-anchor=\"end\"");
  }
  page.text((areaLeft + areaRight) / 2, areaBottom + 42, chart.xLabel,
            "text-anchor=\"middle\" font-size=\"13\"");
  // The rotation centre (22, 245) is also the text's anchor, so the label turns in place.
  const double middle = (areaTop + areaBottom) / 2;
  page.text(22, middle, chart.yLabel,
            "text-anchor=\"middle\" font-size=\"13\" transform=\"rotate(-90 22 " + number(middle) +
                ")\"");
}

void drawFailures(Page &page, const Axis &x, const Chart &chart) {
  std::size_t n = 0;
  for (const Stretch &stretch : chart.failures) {
    // These rectangles are drawn outside the clipped group, so clamping is what keeps them within
    // the plot area. The minimum width of 1 below keeps an interval of no width visible.
    const double from = std::clamp(x.at(stretch.from), areaLeft, areaRight);
    const double to = std::clamp(x.at(stretch.to), areaLeft, areaRight);
    page.add("<rect class=\"failure\" x=\"" + number(from) + "\" y=\"" + number(areaTop) +
             "\" width=\"" + number(std::max(to - from, 1.0)) + "\" height=\"" +
             number(areaBottom - areaTop) + "\" fill=\"" + shading + "\"/>");
    // Labels are staggered so that those of neighbouring stretches do not
    // sit on each other.
    const double labelX = std::min(from + 4, areaRight - 4);
    // In the right half the label ends at the stretch's right edge and runs leftward, away from
    // the page's edge.
    const bool right = labelX > (areaLeft + areaRight) / 2;
    page.text(right ? std::min(to, areaRight) - 4 : labelX,
              areaTop + 16 + 15 * static_cast<double>(n % 4), stretch.message,
              std::string("fill=\"#8a1c12\" font-size=\"11\"") +
                  (right ? " text-anchor=\"end\"" : ""));
    ++n;
  }
}

void drawCurve(Page &page, const Axis &x, const Axis &y, const Curve &curve, const char *colour,
               bool markers) {
  const auto marker = [&](const std::string &cx, const std::string &cy) {
    page.add("<circle cx=\"" + cx + "\" cy=\"" + cy + "\" r=\"2.2\" fill=\"" + colour + "\"/>");
  };
  // A run of points between gaps is a line; a point alone, a dot.
  std::string points, lastX, lastY;
  std::size_t run = 0;
  // Draws the run collected so far and starts a new one. A polyline of a single point would show
  // nothing, hence the dot; an empty run draws nothing.
  const auto flush = [&] {
    if (run == 1)
      marker(lastX, lastY);
    else if (run > 1)
      page.add("<polyline fill=\"none\" stroke=\"" + std::string(colour) +
               "\" stroke-width=\"1.6\" stroke-linejoin=\"round\" points=\"" + points + "\"/>");
    points.clear();
    run = 0;
  };
  // Stops at the shorter of the two arrays.
  for (std::size_t i = 0; i < curve.x.size() && i < curve.y.size(); ++i) {
    if (!x.shows(curve.x[i]) || !y.shows(curve.y[i])) {
      flush();
      continue;
    }
    lastX = number(x.at(curve.x[i]));
    lastY = number(y.at(curve.y[i]));
    // Points are drawn at once and run stays 0, so flush has nothing to add in this mode.
    if (markers) {
      marker(lastX, lastY);
      continue;
    }
    if (!points.empty())
      points += ' ';
    points += lastX;
    points += ',';
    points += lastY;
    ++run;
  }
  // The last run has no gap after it to end it.
  flush();
}

void drawLegend(Page &page, const Chart &chart) {
  if (chart.curves.size() < 2)
    return;
  // Counts bytes, not characters, for an estimate of 7 pixels each. A longest label of 10 bytes
  // gives a box 110 wide starting at x = 662.
  std::size_t longest = 0;
  for (const Curve &curve : chart.curves)
    longest = std::max(longest, curve.label.size());
  const double boxWidth = 40 + 7 * static_cast<double>(longest);
  const double left = areaRight - boxWidth - 8;
  page.add("<rect x=\"" + number(left) + "\" y=\"" + number(areaTop + 8) + "\" width=\"" +
           number(boxWidth) + "\" height=\"" +
           number(8 + 18 * static_cast<double>(chart.curves.size())) +
           "\" fill=\"#ffffff\" fill-opacity=\"0.85\" stroke=\"#bbbbbb\"/>");
  for (std::size_t n = 0; n < chart.curves.size(); ++n) {
    const double at = areaTop + 25 + 18 * static_cast<double>(n);
    page.add("<line x1=\"" + number(left + 8) + "\" y1=\"" + number(at - 4) + "\" x2=\"" +
             number(left + 30) + "\" y2=\"" + number(at - 4) + "\" stroke=\"" + curveColour(n) +
             "\" stroke-width=\"2\"/>");
    page.text(left + 36, at, chart.curves[n].label);
  }
}

} // namespace

// Colours repeat after the palette's eight. Curves and legend entries use the same index, which
// keeps them matched.
const char *curveColour(std::size_t n) { return palette[n % palette.size()]; }

std::string escapeText(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    unsigned code = 0;
    if (byte >= 0x80) {
      const std::size_t length = decodeUtf8(text.substr(i), code);
      appendUtf8Reference(out, length == 0 ? 0xFFFD : code);
      // After an invalid byte only that byte is skipped, so decoding resumes at the very next one.
      i += length == 0 ? 1 : length;
      continue;
    }
    // XML 1.0 forbids most control characters even as references, so they become visible text; tab
    // and newline are treated alike.
    if (byte < 0x20 || byte == 0x7f) {
      out += hexEscape(byte);
    } else if (byte == '&') {
      out += "&amp;";
    } else if (byte == '<') {
      out += "&lt;";
    } else if (byte == '>') {
      out += "&gt;";
    } else if (byte == '"') {
      out += "&quot;";
    } else if (byte == '\'') {
      out += "&apos;";
    } else {
      out += static_cast<char>(byte);
    }
    ++i;
  }
  return out;
}

std::vector<Stretch> failingStretches(const std::vector<double> &x,
                                      const std::vector<const std::string *> &messages) {
  std::vector<Stretch> stretches;
  const std::size_t n = std::min(x.size(), messages.size());
  for (std::size_t i = 0; i < n;) {
    // A null message marks a point that succeeded.
    if (!messages[i]) {
      ++i;
      continue;
    }
    std::size_t end = i;
    // Compares the texts, not the pointers, so equal messages stored apart still form one run.
    while (end + 1 < n && messages[end + 1] && *messages[end + 1] == *messages[i])
      ++end;
    // For x = 1, 2, 3, 4 with the middle two failing alike, the stretch is 1.5 to 3.5, with first
    // and last x 2 and 3. Where only the message changes, both stretches meet at the same
    // midpoint.
    const double from = i == 0 ? x[0] : (x[i - 1] + x[i]) / 2;
    const double to = end + 1 == n ? x[end] : (x[end] + x[end + 1]) / 2;
    stretches.push_back({from, to, *messages[i], x[i], x[end]});
    i = end + 1;
  }
  return stretches;
}

std::string render(const Chart &chart) {
  std::vector<double> xs, ys;
  for (const Curve &curve : chart.curves) {
    xs.insert(xs.end(), curve.x.begin(), curve.x.end());
    ys.insert(ys.end(), curve.y.begin(), curve.y.end());
  }
  // Failing stretches widen the x range, so they are visible even where no curve has a point.
  for (const Stretch &stretch : chart.failures)
    xs.insert(xs.end(), {stretch.from, stretch.to});
  Axis x, y;
  // Only y gets a margin; along x the data runs from edge to edge.
  std::tie(x.low, x.high) = extent(xs, chart.logX, false);
  std::tie(y.low, y.high) = extent(ys, chart.logY, true);
  // Ten digits: a last-bit difference of the values (another CPU's pow)
  // leaves the axes and so the whole document as they were.
  for (double *bound : {&x.low, &x.high, &y.low, &y.high})
    *bound = tenDigits(*bound);
  x.log = chart.logX, y.log = chart.logY;
  x.pixelLow = areaLeft, x.pixelHigh = areaRight;
  // Swapped ends: the low value sits at the bottom, pixel 440, and the high one at 50.
  y.pixelLow = areaBottom, y.pixelHigh = areaTop;

  Page page;
  page.add("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  page.add("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) +
           "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(width) +
           " " + std::to_string(height) +
           "\" font-family=\"sans-serif\" font-size=\"12\" fill=\"#222222\">");
  page.add("<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>");
  page.text(width / 2.0, 22, chart.title, "text-anchor=\"middle\" font-size=\"15\"");
  page.text(width / 2.0, 39, chart.subtitle, "text-anchor=\"middle\" fill=\"#555555\"");
  page.add("<defs><clipPath id=\"plot-clip\"><rect x=\"" + number(areaLeft) + "\" y=\"" +
           number(areaTop) + "\" width=\"" + number(areaRight - areaLeft) + "\" height=\"" +
           number(areaBottom - areaTop) + "\"/></clipPath></defs>");
  // Shading comes first so that grid lines and curves stay visible on top of it.
  drawFailures(page, x, chart);
  drawAxes(page, x, y, chart);
  // Cuts off whatever part of a curve falls outside the plot area, as can happen when rounding a
  // bound moves it just inside the data.
  page.add("<g clip-path=\"url(#plot-clip)\">");
  for (std::size_t n = 0; n < chart.curves.size(); ++n)
    drawCurve(page, x, y, chart.curves[n], curveColour(n), chart.markers);
  page.add("</g>");
  // The data ranges of the plot area, for a reader that checks the picture.
  page.add("<rect id=\"plot-area\" x=\"" + number(areaLeft) + "\" y=\"" + number(areaTop) +
           "\" width=\"" + number(areaRight - areaLeft) + "\" height=\"" +
           number(areaBottom - areaTop) + "\" fill=\"none\" stroke=\"#444444\" data-x-low=\"" +
           exactText(x.low) + "\" data-x-high=\"" + exactText(x.high) + "\" data-y-low=\"" +
           exactText(y.low) + "\" data-y-high=\"" + exactText(y.high) + "\" data-x-log=\"" +
           (x.log ? "1" : "0") + "\" data-y-log=\"" + (y.log ? "1" : "0") + "\"/>");
  // Drawn after the curves so that its nearly opaque box covers them.
  drawLegend(page, chart);
  page.add("</svg>");
  return page.take();
}

} // namespace plughost::svg
