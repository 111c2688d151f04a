#include "ordtest/tools/fit.h"

#include <algorithm>
#include <cmath>
#include <iterator>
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
  const double d = n * sxx - sx * sx;
  return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

// The two-sided 95% quantile of Student's t with dof degrees of freedom.
double studentT95(size_t dof) {
  static constexpr double kTable[] = {0,     12.71, 4.303, 3.182, 2.776, 2.571, 2.447,
                                      2.365, 2.306, 2.262, 2.228, 2.201, 2.179, 2.160,
                                      2.145, 2.131, 2.120, 2.110, 2.101, 2.093, 2.086};
  if (dof == 0) return 1e300;
  if (dof < std::size(kTable)) return kTable[dof];
  return dof < 30 ? 2.07 : dof < 60 ? 2.03 : 1.98;
}

struct OneFit {
  double intercept = 0;
  double coefficient = 0;
  double interval = 0;
  double rms = 0;
  bool counts = false;  // the coefficient is clearly above 0 (always, for O(1))
  double per_value = 0;
};

double meanOf(const std::vector<double>& v) {
  return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

// g(n) of a class at each of the sizes.
std::vector<double> growthAt(Growth growth, const std::vector<double>& sizes) {
  std::vector<double> g;
  g.reserve(sizes.size());
  for (const double n : sizes) g.push_back(growthOf(growth, n));
  return g;
}

// The least-squares slope of y (whose mean is y_mean) against g.
double slopeOf(const std::vector<double>& g, const std::vector<double>& y, double y_mean) {
  const double g_mean = meanOf(g);
  double sgg = 0;
  double sgy = 0;
  for (size_t i = 0; i < g.size(); ++i) {
    sgg += (g[i] - g_mean) * (g[i] - g_mean);
    sgy += (g[i] - g_mean) * (y[i] - y_mean);
  }
  return sgg == 0 ? 0 : sgy / sgg;
}

// The least-squares line intercept + coefficient * g through the medians
// (mean: theirs), or through 0 when the line would give a call a cost
// below nothing; whether it goes through 0.
bool fitLine(Growth growth, const std::vector<double>& g, const std::vector<double>& medians,
             double mean, OneFit& f) {
  f.coefficient = slopeOf(g, medians, mean);
  f.intercept = mean - f.coefficient * meanOf(g);
  // log n may start below 0: b log(n / n0) is a tree whose levels above n0
  // orders stay in the cache and only the levels below it miss.
  const bool through_zero =
      growth == Growth::kLog ? f.intercept + f.coefficient * g.front() <= 0 : f.intercept < 0;
  if (!through_zero) return false;
  double gt = 0;
  double gg = 0;
  for (size_t i = 0; i < g.size(); ++i) {
    gt += g[i] * medians[i];
    gg += g[i] * g[i];
  }
  f.intercept = 0;
  f.coefficient = gg == 0 ? 0 : gt / gg;
  return true;
}

// The 95% interval of the fit's coefficient, from every run's point about
// the line (the coefficient's standard error).
double coefficientInterval(const OneFit& f, const std::vector<double>& g, bool through_zero,
                           const std::vector<std::vector<double>>& runs) {
  const double g_mean = meanOf(g);
  double residuals = 0;
  double spread = 0;
  size_t points = 0;
  for (size_t i = 0; i < g.size(); ++i) {
    for (const double t : runs[i]) {
      const double e = t - f.intercept - f.coefficient * g[i];
      residuals += e * e;
      spread += through_zero ? g[i] * g[i] : (g[i] - g_mean) * (g[i] - g_mean);
      ++points;
    }
  }
  const size_t parameters = (through_zero ? 1 : 2) + (f.per_value > 0 ? 1 : 0);
  if (points <= parameters || spread <= 0) return std::abs(f.coefficient);
  const double variance = residuals / static_cast<double>(points - parameters);
  return studentT95(points - parameters) * std::sqrt(variance / spread);
}

// The times with the cost of the values returned taken off (to what the
// mean of the values costs, so that their mean stays), for one class.
struct Adjusted {
  double per_value = 0;    // 0: nothing taken off
  double values_cost = 0;  // per_value times the mean of the values
  std::vector<double> medians;
  std::vector<std::vector<double>> runs;
};

// What is left of y once the least-squares line through g explains it.
std::vector<double> residualsOn(const std::vector<double>& g, const std::vector<double>& y) {
  const double g_mean = meanOf(g);
  const double y_mean = meanOf(y);
  const double b = slopeOf(g, y, y_mean);
  std::vector<double> r;
  r.reserve(y.size());
  for (size_t i = 0; i < y.size(); ++i) r.push_back(y[i] - y_mean - b * (g[i] - g_mean));
  return r;
}

// Whether the values are (all but a trace) a line through g: then their
// cost cannot be told from g's. Values that do not vary follow anything.
bool followsSize(const std::vector<double>& g, const std::vector<double>& values) {
  constexpr double kApart = 1e-3;
  const double v_mean = meanOf(values);
  double spread = 0;
  double left = 0;
  const std::vector<double> rv = residualsOn(g, values);
  for (size_t i = 0; i < values.size(); ++i) {
    spread += (values[i] - v_mean) * (values[i] - v_mean);
    left += rv[i] * rv[i];
  }
  return spread <= 0 || left <= kApart * spread;
}

// The cost of a value for the class of g, by least squares of the times on
// 1, g(n) and the values together (the coefficient of the values is that of
// the times left over by 1 and g on the values left over by them). values,
// when not empty, are apart from every class's growth (see followsSize).
Adjusted adjustForValues(const std::vector<double>& g, const std::vector<double>& medians,
                         const std::vector<std::vector<double>>& runs,
                         const std::vector<double>& values) {
  Adjusted a{0, 0, medians, runs};
  if (values.size() != medians.size()) return a;
  const std::vector<double> rv = residualsOn(g, values);
  const std::vector<double> rt = residualsOn(g, medians);
  const double v_mean = meanOf(values);
  double svv = 0;
  double svt = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    svv += rv[i] * rv[i];
    svt += rv[i] * rt[i];
  }
  const double c = svt / svv;
  if (c <= 0) return a;
  for (size_t i = 0; i < values.size(); ++i) {
    const double off = c * (values[i] - v_mean);
    if (medians[i] - off <= 0) return {0, 0, medians, runs};
    a.medians[i] -= off;
    for (double& t : a.runs[i]) t = std::max(t - off, 0.0);
  }
  a.per_value = c;
  a.values_cost = c * v_mean;
  return a;
}

// Fits intercept + coefficient * g(n) to the medians; the interval of the
// coefficient from every run's residual.
// With values, medians are the times with their values' cost made the same
// at every size (values_cost, per_value as much a value); the constant part
// is given without it, and a growth is material beside the work beyond it.
OneFit fitOne(Growth growth, const std::vector<double>& sizes, const std::vector<double>& medians,
              const std::vector<std::vector<double>>& runs, double per_value, double values_cost) {
  OneFit f;
  f.per_value = per_value;
  const double mean = meanOf(medians);
  const auto n = static_cast<double>(sizes.size());
  if (growth == Growth::kConstant) {
    double squares = 0;
    for (const double t : medians) squares += (t - mean) * (t - mean);
    f.coefficient = mean - values_cost;  // t = coefficient * 1 + per_value * values
    f.rms = std::sqrt(squares / n) / mean;
    f.counts = true;
    return f;
  }
  const std::vector<double> g = growthAt(growth, sizes);
  const bool through_zero = fitLine(growth, g, medians, mean, f);
  double squares = 0;
  for (size_t i = 0; i < g.size(); ++i) {
    const double e = medians[i] - f.intercept - f.coefficient * g[i];
    squares += e * e;
  }
  f.rms = std::sqrt(squares / n) / mean;
  f.interval = coefficientInterval(f, g, through_zero, runs);
  // Growth that changes the time by less than kMaterial over the sizes is
  // not worth a class: drift, not cost.
  const double rise = f.coefficient * (g.back() - g.front());
  f.counts = f.coefficient - f.interval > 0 && rise >= kMaterial * (mean - values_cost);
  f.intercept -= values_cost;
  // A power of n whose term stays under the constant part even at the
  // largest size is a local slope (a cache filling up, say), not a growth.
  if (growth >= Growth::kLinear && f.coefficient * g.back() < f.intercept) f.counts = false;
  return f;
}

// The runs' scatter: the median over the sizes of each size's standard
// error of the mean, over its median.
double scatterOf(const std::vector<double>& medians, const std::vector<std::vector<double>>& runs) {
  std::vector<double> scatter;
  for (size_t i = 0; i < runs.size(); ++i) {
    const std::vector<double>& r = runs[i];
    if (r.size() < 2 || medians[i] <= 0) continue;
    const double m = meanOf(r);
    double squares = 0;
    for (const double t : r) squares += (t - m) * (t - m);
    const double sd = std::sqrt(squares / static_cast<double>(r.size() - 1));
    scatter.push_back(sd / std::sqrt(static_cast<double>(r.size())) / medians[i]);
  }
  if (scatter.empty()) return 0;
  std::sort(scatter.begin(), scatter.end());
  return scatter[scatter.size() / 2];
}

// For a best fit that fits poorly: ambiguous when the slope of what grows
// lies clearly between two classes' own slopes over these sizes, or when
// it is O(n) or more and beats the class below it by less than kDecisive.
void markAmbiguous(GrowthFit& fit, const std::array<OneFit, kGrowths.size()>& fits, size_t best,
                   const std::vector<double>& sizes, const std::vector<double>& medians) {
  std::array<double, kGrowths.size()> own{};
  for (size_t k = 0; k < kGrowths.size(); ++k) {
    own[k] = logLogSlope(sizes, growthAt(kGrowths[k], sizes));
  }
  // The slope of what grows: the times less the best's constant part.
  double slope = fit.slope;
  if (fit.best != Growth::kConstant && fit.intercept > 0) {
    std::vector<double> growing;
    for (const double t : medians) {
      if (t <= fit.intercept) break;
      growing.push_back(t - fit.intercept);
    }
    if (growing.size() == medians.size()) slope = logLogSlope(sizes, growing);
  }
  constexpr double kBetween = 0.1;
  for (size_t k = 0; k + 1 < kGrowths.size(); ++k) {
    if (slope > own[k] + kBetween && slope < own[k + 1] - kBetween) {
      fit.ambiguous = true;
      fit.low = kGrowths[k];
      fit.high = kGrowths[k + 1];
    }
  }
  // A poor fit of O(n) or more that beats the class below it by less than
  // kDecisive is no verdict between the two (a scan whose data outgrows
  // the caches fits O(n log n) poorly, and O(n) nearly as poorly).
  if (!fit.ambiguous && best >= 2 && fits[best - 1].rms < fits[best].rms * kDecisive) {
    fit.ambiguous = true;
    fit.low = kGrowths[best - 1];
    fit.high = kGrowths[best];
  }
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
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
  std::vector<std::vector<double>> runs;
  runs.reserve(times.size());
  for (const double t : times) runs.push_back({t});
  return fitGrowth(sizes, runs);
}

GrowthFit fitGrowth(const std::vector<double>& sizes, const std::vector<std::vector<double>>& runs,
                    const std::vector<double>& values) {
  GrowthFit fit;
  if (sizes.size() < 3 || sizes.size() != runs.size()) return fit;
  std::vector<double> medians;
  medians.reserve(runs.size());
  for (const std::vector<double>& r : runs) {
    if (r.empty()) return fit;
    medians.push_back(median(r));
  }
  // Values that grow with the size as one of the classes does (or do not
  // vary) are no term of their own for any class.
  bool apart = values.size() == sizes.size();
  for (const Growth growth : kGrowths) {
    if (apart && growth != Growth::kConstant) apart = !followsSize(growthAt(growth, sizes), values);
  }
  std::array<OneFit, kGrowths.size()> fits{};
  std::array<Adjusted, kGrowths.size()> adjusted{};
  for (size_t k = 0; k < kGrowths.size(); ++k) {
    adjusted[k] = adjustForValues(growthAt(kGrowths[k], sizes), medians, runs,
                                  apart ? values : std::vector<double>());
    fits[k] = fitOne(kGrowths[k], sizes, adjusted[k].medians, adjusted[k].runs,
                     adjusted[k].per_value, adjusted[k].values_cost);
  }
  // Of the classes that count, the simplest within the margin of the least
  // error.
  double least = fits[0].rms;
  for (size_t k = 1; k < kGrowths.size(); ++k) {
    if (fits[k].counts) least = std::min(least, fits[k].rms);
  }
  // A class that fits within the runs' scatter needs nothing more complex.
  const double scatter = scatterOf(medians, runs);  // the values change no size's scatter
  size_t best = 0;
  while (best < kGrowths.size() && !(fits[best].counts && (fits[best].rms * kClearGain <= least ||
                                                           fits[best].rms <= 2 * scatter))) {
    ++best;
  }
  if (best == kGrowths.size()) best = 0;
  size_t runner_up = best == 0 ? 1 : 0;
  for (size_t k = 0; k < kGrowths.size(); ++k) {
    if (k != best && fits[k].counts &&
        (fits[k].rms < fits[runner_up].rms || !fits[runner_up].counts)) {
      runner_up = k;
    }
  }
  fit.best = kGrowths[best];
  fit.intercept = fits[best].intercept;
  fit.coefficient = fits[best].coefficient;
  fit.interval = fits[best].interval;
  fit.rms = fits[best].rms;
  fit.per_value = fits[best].per_value;
  fit.runner_up = kGrowths[runner_up];
  fit.runner_up_rms = fits[runner_up].rms;
  // The slope and the ambiguity of what is left once the values are paid for.
  std::vector<double> left = adjusted[best].medians;
  for (double& t : left) t -= adjusted[best].values_cost;
  if (std::any_of(left.begin(), left.end(), [](double t) { return t <= 0; })) left = medians;
  fit.slope = logLogSlope(sizes, left);

  // A best that fits poorly may be no verdict.
  if (fit.rms > std::max(kGoodFit, 2 * scatter)) markAmbiguous(fit, fits, best, sizes, left);
  return fit;
}

}  // namespace ordtest
