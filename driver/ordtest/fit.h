// How a cost grows: a series of per-call times t at sizes n fitted against
// c * g(n) for g in 1, log n, n, n log n and n^2 (least squares, the
// coefficient by the normal equation), each fit judged by its RMS error over
// the mean time. The simpler class wins unless a more complex one lowers the
// error by a clear margin; and when the log-log slope of the series lies
// well away from the winner's own (or the winner fits poorly) and clearly
// between two classes', the answer is "ambiguous" with both, rather than a
// guess.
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
  double coefficient = 0;  // of the best: t = coefficient * g(n)
  double rms = 0;          // the best's RMS error over the mean time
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
// A best fit with an error above this fits poorly.
inline constexpr double kPoorFit = 0.25;

// Fits times (seconds per call) at sizes; needs at least three sizes, all
// above 0, and times above 0.
GrowthFit fitGrowth(const std::vector<double>& sizes, const std::vector<double>& times);

// g(n) of a class.
double growthOf(Growth growth, double n);

}  // namespace ordtest
