// The two summary lines of a run: the CPU time and the share of checks that
// passed, with the number formatting they use.
#pragma once

#include <cstdint>
#include <string>

namespace ordtest {

// How many checks a run carried out, and how many of them passed.
struct CheckCounts {
  uint64_t run = 0;
  uint64_t passed = 0;
  bool operator==(const CheckCounts&) const = default;
};

// Returns v as an output stream prints a double by default (six significant
// digits, %g style), whatever the locale.
std::string formatNumber(double v);

// Writes formatNumber(v) to text, which must hold 32 bytes, and returns the
// end; allocates nothing.
char* formatNumberTo(char* text, double v);

// Returns a duration as the tools' messages give it: two decimals under
// 10 s ("0.74"), whole seconds from there ("277").
std::string secondsText(double seconds);

// Returns n with a comma between groups of three digits: "16,249".
std::string groupedNumber(uint64_t n);

// Returns passed * 100 / run with the fraction discarded; run must not be 0.
uint64_t percentPassed(uint64_t passed, uint64_t run);

// Returns the CPU time line, without a line end.
std::string timeLine(double seconds);

// Returns the correctness line, without a line end: the percentage, or n/a
// when no check was run.
std::string correctnessLine(const CheckCounts& counts);

}  // namespace ordtest
