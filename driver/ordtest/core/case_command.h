// A test case's commands as the tools hold them in memory: a keyword and
// its two operands each, in the order of the case. The reducer, the hunt's
// streams, the lockstep run and a run on a server all pass these.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ordtest/core/keyword.h"

namespace ordtest {

struct CaseCommand {
  Keyword keyword = Keyword::kNone;
  uint32_t first = 0;
  uint32_t second = 0;
  bool operator==(const CaseCommand&) const = default;
};
using CaseCommands = std::vector<CaseCommand>;

// Writes commands as a test case, one a line.
std::string caseText(const CaseCommands& commands);

// The commands that call the component: every keyword but CheckCorrectness,
// as the tools count a case's commands.
uint64_t callsIn(const CaseCommands& commands);

}  // namespace ordtest
