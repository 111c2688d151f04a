// The test case the fault tables run: three searches, a check after each,
// the third search on a line of its own after junk; against the shipped or
// the faulty component, check 2 fails and the others pass.
#pragma once

#include <string>

namespace faulty_case {

inline constexpr char kCommands[] =
    "AddOrder 1 2\n"
    "SearchByDate 10 20\n"
    "CheckCorrectness 0 0\n"
    "SearchByDate 30 -40\n"
    "CheckCorrectness 0 0\n"
    "junk SearchByDate\n"
    "50 60\n"
    "CheckCorrectness 0 0\n";
inline constexpr char kAnswers[] = "> ;\n> 5 ;\n> ;\n";

// The last line of text, its line end included.
inline std::string lastLine(const std::string& text) {
  const size_t end = !text.empty() && text.back() == '\n' ? text.size() - 1 : text.size();
  const size_t from = text.rfind('\n', end == 0 ? 0 : end - 1);
  return text.substr(from == std::string::npos || from >= end ? 0 : from + 1);
}

}  // namespace faulty_case
