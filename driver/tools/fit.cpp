/*
 * Fits measured times to a set of growth classes and picks one, preferring those listed earlier.
 * Each class's curve is scaled to the times by least squares and ranked by its relative error. The
 * slope of the times on log-log axes then serves as a second check, which can mark the result
 * ambiguous but never changes the class picked. Sizes and times must be positive, since their
 * logarithms are taken.
 */
#include "ordtest/fit.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace ordtest {

namespace {

// The slope of log y against log x by least squares.
double logLogSlope(const std::vector<double>& x, const std::vector<double>& y) {
  const auto n = static_cast<double>(x.size());
  double sx = 0;
  double sy = 0;
  double sxx = 0;
  double sxy = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double lx = std::log(x[i]);
    const double ly = std::log(y[i]);
    sx += lx;
    sy += ly;
    sxx += lx * lx;
    sxy += lx * ly;
  }
  // Zero when every x is the same, which leaves the slope undefined; 0 is returned then instead of
  // dividing by it.
  const double d = n * sxx - sx * sx;
  return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

struct OneFit {
  double coefficient;
  double rms;
};

OneFit fitOne(Growth growth, const std::vector<double>& sizes, const std::vector<double>& times) {
  double sgt = 0;
  double sgg = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const double g = growthOf(growth, sizes[i]);
    sgt += g * times[i];
    sgg += g * g;
  }
  // This c minimises the sum of (time - c * g)^2. For g = 1, 2 and times 2, 4 it is 10 / 5 = 2.
  const double c = sgg == 0 ? 0 : sgt / sgg;
  double squares = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const double e = times[i] - c * growthOf(growth, sizes[i]);
    squares += e * e;
  }
  const double mean =
      std::accumulate(times.begin(), times.end(), 0.0) / static_cast<double>(times.size());
  // Dividing by the mean time makes the error independent of the time unit, so it can be held
  // against a fixed limit such as kPoorFit.
  return {c, std::sqrt(squares / static_cast<double>(times.size())) / mean};
}

}  // namespace

std::string_view growthName(Growth growth) {
  switch (growth) {
    case Growth::kConstant:
      return "O(1)";
    case Growth::kLog:
      return "O(log n)";
    case Growth::kLinear:
      return "O(n)";
    case Growth::kLinearLog:
      return "O(n log n)";
    case Growth::kQuadratic:
      return "O(n^2)";
  }
  return "O(?)";
}

double growthOf(Growth growth, double n) {
  switch (growth) {
    case Growth::kConstant:
      return 1;
    case Growth::kLog:
      return std::log2(n);
    case Growth::kLinear:
      return n;
    case Growth::kLinearLog:
      return n * std::log2(n);
    case Growth::kQuadratic:
      return n * n;
  }
  return 1;
}

GrowthFit fitGrowth(const std::vector<double>& sizes, const std::vector<double>& times) {
  GrowthFit fit;
  if (sizes.size() < 3 || sizes.size() != times.size()) return fit;
  std::array<OneFit, kGrowths.size()> fits{};
  for (size_t k = 0; k < kGrowths.size(); ++k) fits[k] = fitOne(kGrowths[k], sizes, times);
  // The simplest class, unless a more complex one is clearly better.
  size_t best = 0;
  // Each candidate must beat the best so far, not the first class, so the order of kGrowths
  // affects the result.
  for (size_t k = 1; k < kGrowths.size(); ++k) {
    if (fits[k].rms < fits[best].rms * kClearGain) best = k;
  }
  // Starts from a class other than the best, or the search below could never replace it.
  size_t runner_up = best == 0 ? 1 : 0;
  for (size_t k = 0; k < kGrowths.size(); ++k) {
    if (k != best && fits[k].rms < fits[runner_up].rms) runner_up = k;
  }
  fit.best = kGrowths[best];
  fit.coefficient = fits[best].coefficient;
  fit.rms = fits[best].rms;
  fit.runner_up = kGrowths[runner_up];
  fit.runner_up_rms = fits[runner_up].rms;
  fit.slope = logLogSlope(sizes, times);

  // Each class's own slope over these sizes; a measured slope far from the
  // best's and between two classes' is ambiguous.
  std::array<double, kGrowths.size()> own{};
  for (size_t k = 0; k < kGrowths.size(); ++k) {
    std::vector<double> g;
    g.reserve(sizes.size());
    for (const double n : sizes) g.push_back(growthOf(kGrowths[k], n));
    own[k] = logLogSlope(sizes, g);
  }
  // Away from the best's slope, or no class fits well: then a slope that
  // lies clearly between two classes' makes the growth ambiguous.
  constexpr double kNear = 0.2;
  constexpr double kBetween = 0.1;
  if (std::abs(fit.slope - own[best]) > kNear || fit.rms > kPoorFit) {
    for (size_t k = 0; k + 1 < kGrowths.size(); ++k) {
      // Own slopes must lie more than 0.2 apart to leave room here: between 1 and 1.15, a slope
      // would have to be above 1.1 and below 1.05.
      if (fit.slope > own[k] + kBetween && fit.slope < own[k + 1] - kBetween) {
        fit.ambiguous = true;
        fit.low = kGrowths[k];
        fit.high = kGrowths[k + 1];
      }
    }
  }
  return fit;
}

}  // namespace ordtest
