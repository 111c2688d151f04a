/*
 * Builds the summary lines as strings and answers --help and --version. correctnessLine deals with
 * zero checks before it calls percentPassed, which divides by run.
 */
#include "summary.h"

#include <charconv>
#include <string_view>

#include "version.h"

std::string formatNumber(double v) {
  char text[64];
  // Six significant digits need at most 13 characters, as in -1.23457e-308, so the buffer suffices
  // and the error code is not tested.
  const auto result = std::to_chars(text, text + sizeof text, v, std::chars_format::general, 6);
  return {text, result.ptr};
}

// Multiplying first keeps the integer division useful: 2 of 3 gives 200 / 3 = 66.
uint64_t percentPassed(uint64_t passed, uint64_t run) { return passed * 100 / run; }

std::string timeLine(double seconds) { return "total CPU time = " + formatNumber(seconds); }

std::string correctnessLine(const CheckCounts& counts) {
  if (counts.run == 0) return "Correctness = n/a (no checks were run)";
  const double percent = static_cast<double>(percentPassed(counts.passed, counts.run));
  return "Correctness = " + formatNumber(percent) + "%";
}

bool printInfo(int argc, const char* const* argv, std::ostream& out, const char* program,
               const char* usage, const char* help) {
  if (argc != 2) return false;
  const std::string_view arg = argv[1];
  if (arg == "--help") {
    out << usage << '\n' << help << std::endl;
  } else if (arg == "--version") {
    out << program << ' ' << kOrdtestVersion << std::endl;
  } else {
    return false;
  }
  return true;
}
