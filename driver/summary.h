// The summary lines ordtest prints at the end of a run, the texts of its
// other messages, and --help and --version.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

// How many checks a run carried out, and how many of them passed.
struct CheckCounts {
  uint64_t run = 0;
  uint64_t passed = 0;
};

inline constexpr const char* kUsageLine = "usage: ./ordtest TestCase#";
inline constexpr const char* kMissingFileLine = "TestCase file or answer doesn't exist!";
inline constexpr const char* kReadErrorLine = "TestCase file or answer could not be read!";

// When the command line is exactly "--help" or "--version", prints the usage
// line and help, or "<program> <version>", and returns true; else returns
// false and prints nothing.
bool printInfo(int argc, const char* const* argv, std::ostream& out, const char* program,
               const char* usage, const char* help);

// Returns v as an output stream prints a double by default (six significant
// digits, %g style), whatever the locale.
std::string formatNumber(double v);

// Returns passed * 100 / run with the fraction discarded; run must not be 0.
uint64_t percentPassed(uint64_t passed, uint64_t run);

// Returns the CPU time line, without a line end.
std::string timeLine(double seconds);

// Returns the correctness line, without a line end: the percentage, or n/a
// when no check was run.
std::string correctnessLine(const CheckCounts& counts);
