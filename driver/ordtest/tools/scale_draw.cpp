// ordtest-scale's drawing: each keyword's cost per call and its fit, log-log.
#include "ordtest/tools/scale_parts.h"

namespace ordtest {
namespace scale_parts {

// ---- The drawing ----

constexpr const char* kColours[] = {"#1b6ac9", "#d1495b", "#2e933c", "#8f5bd7"};

// The frame of the drawing: its size, the plot's margins, and the log-log
// scales of the sizes (x) and of what was fitted (y, whole decades).
struct Plot {
  static constexpr double kFontSize = 12;
  // Only an estimate for a sans-serif font: 7.2 units a character, from which the legend's room is
  // worked out without measuring text.
  static constexpr double kCharWidth = 0.6 * kFontSize;
  static constexpr double kPlotWidth = 470;
  static constexpr double kH = 460;
  static constexpr double kLeft = 80;
  static constexpr double kTop = 30;
  static constexpr double kBottom = 60;
  double right = 0;  // the legend's room
  double width = 0;
  // The extremes start inverted, so that the first point replaces both ends of each range.
  double xmin = 1e300;
  double xmax = 0;
  double ymin = 1e300;
  double ymax = 0;

  // The legend is as wide as its longest text, at 0.6 em a character.
  Plot(const std::vector<Series>& series, size_t longest) {
    // 50 is where writeSeries starts the legend's text, right of the plot, and 20 is the margin
    // after it. A longest text of 24 characters gives 50 + 172.8 + 20 = 242.8, and a width of
    // 792.8.
    right = 50 + static_cast<double>(longest) * kCharWidth + 20;
    width = kLeft + kPlotWidth + right;
    for (const Series& s : series) {
      for (size_t i = 0; i < s.sizes.size(); ++i) {
        xmin = std::min(xmin, s.sizes[i]);
        xmax = std::max(xmax, s.sizes[i]);
        ymin = std::min(ymin, s.fitted()[i]);
        ymax = std::max(ymax, s.fitted()[i]);
      }
    }
    // With a single size both ends are equal and x() would divide by log 1 = 0.
    if (xmax <= xmin) xmax = xmin * 2;
    // Widens the range to whole decades: costs from 30 to 4500 give an axis from 10 to 10000.
    ymin = std::pow(10, std::floor(std::log10(ymin)));
    ymax = std::pow(10, std::ceil(std::log10(ymax)));
    // Costs that all equal one power of ten, say 100, round to the same decade both ways, and y()
    // would then divide by zero.
    if (ymax <= ymin) ymax = ymin * 10;
  }
  double x(double n) const {
    // Equal ratios of sizes take equal distances: between 4000 and 64000, 16000 falls halfway, at
    // 80 + 0.5 * 470 = 315.
    return kLeft + (std::log(n) - std::log(xmin)) / (std::log(xmax) - std::log(xmin)) *
                       (width - kLeft - right);
  }
  double y(double t) const {
    // The measured points lie within the decades, but the fitted curve can leave them, or even
    // drop to zero or below, where the logarithm has no finite value.
    t = std::clamp(t, ymin, ymax);
    // SVG's y grows downwards, hence the subtraction: ymin lands at 400, ymax at 30.
    return kH - kBottom -
           (std::log(t) - std::log(ymin)) / (std::log(ymax) - std::log(ymin)) *
               (kH - kTop - kBottom);
  }
};

// The axes: the sizes on x, the decades on y, and their titles.
void writeAxes(std::ostringstream& svg, const Plot& p, const std::vector<Series>& series,
               bool counted) {
  const double bottom = Plot::kH - Plot::kBottom;
  svg << "<g stroke=\"#999\" stroke-width=\"1\">\n";
  svg << "<line x1=\"" << Plot::kLeft << "\" y1=\"" << bottom << "\" x2=\"" << p.width - p.right
      << "\" y2=\"" << bottom << "\"/>\n<line x1=\"" << Plot::kLeft << "\" y1=\"" << Plot::kTop
      << "\" x2=\"" << Plot::kLeft << "\" y2=\"" << bottom << "\"/>\n</g>\n";
  if (!series.empty()) {
    // The labels come from the first series alone, while the scale spans the sizes of every
    // series.
    for (const double n : series.front().sizes) {
      svg << "<text x=\"" << p.x(n) << "\" y=\"" << bottom + 18 << "\" text-anchor=\"middle\">" << n
          << "</text>\n";
    }
  }
  // The slack keeps the top decade when repeated multiplication by ten has rounded t slightly
  // above ymax; y() clamps such a t to the top of the plot.
  for (double t = p.ymin; t <= p.ymax * 1.0001; t *= 10) {
    svg << "<line x1=\"" << Plot::kLeft - 4 << "\" y1=\"" << p.y(t) << "\" x2=\""
        << p.width - p.right << "\" y2=\"" << p.y(t) << "\" stroke=\"#eee\"/>\n<text x=\""
        << Plot::kLeft - 8 << "\" y=\"" << p.y(t) + 4 << "\" text-anchor=\"end\">" << t
        << (counted ? "" : " s") << "</text>\n";
  }
  const double middle = (Plot::kTop + bottom) / 2;
  svg << "<text x=\"" << (Plot::kLeft + p.width - p.right) / 2 << "\" y=\"" << Plot::kH - 15
      << "\" text-anchor=\"middle\">commands in the case (n)</text>\n"
      << "<text x=\"16\" y=\"" << middle << "\" text-anchor=\"middle\" transform=\"rotate(-90 16 "
      << middle << ")\">" << (counted ? "instructions per call" : "CPU seconds per call")
      << "</text>\n";
}

// One keyword's series: its points joined, the fitted curve dashed, and its
// line of the legend (the k-th).
void writeSeries(std::ostringstream& svg, const Plot& p, const Series& s, size_t k,
                 const std::string& legend) {
  // The colours repeat from the fifth series on.
  const char* colour = kColours[k % std::size(kColours)];
  svg << "<polyline fill=\"none\" stroke=\"" << colour << "\" stroke-width=\"2\" points=\"";
  for (size_t i = 0; i < s.sizes.size(); ++i)
    svg << p.x(s.sizes[i]) << ',' << p.y(s.fitted()[i]) << ' ';
  svg << "\"/>\n";
  for (size_t i = 0; i < s.sizes.size(); ++i) {
    svg << "<circle cx=\"" << p.x(s.sizes[i]) << "\" cy=\"" << p.y(s.fitted()[i])
        << "\" r=\"3\" fill=\"" << colour << "\"/>\n";
  }
  // Below three sizes there is no curve, and the legend says "no fit"; the check also makes
  // front() and back() below valid.
  if (s.fitted_class()) {
    svg << "<polyline fill=\"none\" stroke=\"" << colour
        << "\" stroke-width=\"1\" stroke-dasharray=\"5,4\" points=\"";
    const double a = std::log(s.sizes.front());
    const double b = std::log(s.sizes.back());
    // 25 points evenly spaced in log n, so evenly spaced across the plot too.
    for (int i = 0; i <= 24; ++i) {
      const double n = std::exp(a + (b - a) * i / 24);
      // An ambiguous fit is still drawn as its best class alone, though the legend names two.
      svg << p.x(n) << ',' << p.y(s.fit.intercept + s.fit.coefficient * growthOf(s.fit.best, n))
          << ' ';
    }
    svg << "\"/>\n";
  }
  const double ly = Plot::kTop + 10 + 22 * static_cast<double>(k);
  const double lx = p.width - p.right;
  svg << "<line x1=\"" << lx + 20 << "\" y1=\"" << ly << "\" x2=\"" << lx + 44 << "\" y2=\"" << ly
      << "\" stroke=\"" << colour << "\" stroke-width=\"2\"/>\n<text x=\"" << lx + 50 << "\" y=\""
      << ly + 4 << "\">" << legend << "</text>\n";
}

// The legend's texts are made before the Plot, whose width depends on the longest. A series' index
// sets its colour and its legend row.
std::string svgOf(const std::vector<Series>& series, bool counted) {
  std::vector<std::string> legend;
  // The closing note shares the legend's column, so its length counts even when every keyword's
  // text is shorter.
  size_t longest = std::string_view("dashed: the fitted curve").size();
  for (const Series& s : series) {
    legend.push_back(std::string(keywordName(s.keyword)) + ": " +
                     (s.fitted_class() ? className(s.fit) : "no fit"));
    longest = std::max(longest, legend.back().size());
  }
  const Plot plot(series, longest);
  std::ostringstream svg;
  svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << plot.width << "\" height=\""
      << Plot::kH << "\" viewBox=\"0 0 " << plot.width << ' ' << Plot::kH
      << "\" font-family=\"sans-serif\" font-size=\"" << Plot::kFontSize
      << "\">\n<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  // SVG paints in document order: the axes go first so that the curves lie over the grid lines.
  writeAxes(svg, plot, series, counted);
  for (size_t k = 0; k < series.size(); ++k) writeSeries(svg, plot, series[k], k, legend[k]);
  svg << "<text x=\"" << plot.width - plot.right + 20 << "\" y=\""
      << Plot::kTop + 10 + 22 * static_cast<double>(series.size())
      << "\" fill=\"#666\">dashed: the fitted curve</text>\n</svg>\n";
  return svg.str();
}

}  // namespace scale_parts
}  // namespace ordtest
