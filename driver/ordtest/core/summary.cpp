/*
 * Turns check counts, times and other numbers into the text the programs print.
 */
#include "ordtest/core/summary.h"

#include <charconv>
#include <cstdio>

namespace ordtest {

char* formatNumberTo(char* text, double v) {
  // to_chars() adds no terminating null, so callers need the returned end. 1234567 becomes
  // "1.23457e+06".
  return std::to_chars(text, text + 32, v, std::chars_format::general, 6).ptr;
}

std::string formatNumber(double v) {
  char text[32];
  return {text, formatNumberTo(text, v)};
}

// Multiplying first keeps the fraction until the division: 2 of 3 gives 200 / 3 = 66.
uint64_t percentPassed(uint64_t passed, uint64_t run) { return passed * 100 / run; }

std::string timeLine(double seconds) { return "total CPU time = " + formatNumber(seconds); }

std::string correctnessLine(const CheckCounts& counts) {
  if (counts.run == 0) return "Correctness = n/a (no checks were run)";
  const double percent = static_cast<double>(percentPassed(counts.passed, counts.run));
  return "Correctness = " + formatNumber(percent) + "%";
}

std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, seconds < 10 ? "%.2f" : "%.0f", seconds);
  return text;
}

std::string groupedNumber(uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string text;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where a multiple of three digits remains: 16249 gets one at i = 2. The i > 0
    // test keeps 249 from starting with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
    text += digits[i];
  }
  return text;
}

}  // namespace ordtest
