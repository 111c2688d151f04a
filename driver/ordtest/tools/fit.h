// How a cost grows: a series of per-call times t at sizes n fitted against
// a + b * g(n) for g in 1, log n, n, n log n and n^2 by least squares. a is
// the cost every call has whatever the size, never below 0 (but for log n,
// where b log(n / n0) is a tree whose top levels stay in the caches). Each
// fit is judged by its RMS error over the mean time. A class counts only
// when b is clearly above 0 (its 95% interval, from the scatter of the runs
// at each size about the fit, excludes 0) and its growth changes the time
// by a material share over the sizes; O(n) and above also only when their
// term outgrows the constant part by the largest size. Of the classes that
// count (and O(1)), the simplest whose error is within a clear margin of
// the least, or within the runs' scatter, wins. When even that one fits
// poorly (its error well above the runs' scatter) and the log-log slope of
// what grows (the times less that fit's constant part) lies clearly
// between two classes', or it is O(n) or more and beats the class below by
// less than a factor of kDecisive, the answer is "ambiguous" with both,
// rather than a guess.
//
// A search's cost also grows with the values it returns, which differ from
// size to size. Given the values returned per call at each size, each class
// is fitted as a + b * g(n) + c * values (c >= 0, the cost of a value), so
// that the class is that of the work beyond what the call returns; where
// the values follow the size so closely that the two cannot be told apart,
// the class is fitted without them.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

namespace ordtest {

enum class Growth : unsigned char { kConstant, kLog, kLinear, kLinearLog, kQuadratic };

inline constexpr std::array<Growth, 5> kGrowths = {Growth::kConstant, Growth::kLog, Growth::kLinear,
                                                   Growth::kLinearLog, Growth::kQuadratic};

// "O(1)", "O(log n)", "O(n)", "O(n log n)", "O(n^2)".
std::string_view growthName(Growth growth);

struct GrowthFit {
  Growth best = Growth::kConstant;
  double intercept = 0;  // of the best: t = intercept + coefficient * g(n)
  double coefficient = 0;
  double interval = 0;   // the half-width of the coefficient's 95% interval
  double rms = 0;        // the best's RMS error over the mean time
  double per_value = 0;  // of the best: the cost of a value returned (0: no such term)
  Growth runner_up = Growth::kConstant;
  double runner_up_rms = 0;
  double slope = 0;  // of log t against log n
  // The slope lies between two classes and away from the best's: the
  // growth is ambiguous, between low and high.
  bool ambiguous = false;
  Growth low = Growth::kConstant;
  Growth high = Growth::kConstant;
};

// The margin a more complex class must win by: its error under this share of
// the simpler one's.
inline constexpr double kClearGain = 0.7;
// A class whose growth changes the time by less than this share of the
// mean over the sizes measured does not count.
inline constexpr double kMaterial = 0.05;
// A poor fit of O(n) or more must lower the error of the class below it by
// this factor, or the two are ambiguous.
inline constexpr double kDecisive = 2;
// A best fit with an error under this (and under twice the runs' scatter)
// fits well, whatever the slope.
inline constexpr double kGoodFit = 0.03;

// Fits the runs' times (seconds per call: runs[i] holds each run's at
// sizes[i]) by their medians, with the runs' scatter for the intervals;
// needs at least three sizes, all above 0, and times above 0. values, when
// not empty, holds the values returned per call at each size.
GrowthFit fitGrowth(const std::vector<double>& sizes, const std::vector<std::vector<double>>& runs,
                    const std::vector<double>& values = {});
// The same with one run at each size.
GrowthFit fitGrowth(const std::vector<double>& sizes, const std::vector<double>& times);

// The median of values (not empty).
double median(std::vector<double> values);

// g(n) of a class.
double growthOf(Growth growth, double n);

}  // namespace ordtest
