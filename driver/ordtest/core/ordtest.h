// The ordtest program as a function, so that tests can run it in-process.
#pragma once

#include <string_view>

#include "ordtest/core/output.h"

namespace ordtest {

// ordtest's exit statuses.
enum OrdtestStatus : int {
  kOrdtestOk = 0,         // the run reached the end of the test case and printed its summary
  kOrdtestUsage = 1,      // the command line was not one argument
  kOrdtestFileError = 2,  // a file could not be opened or read, or the output could not be written
};

inline constexpr std::string_view kOrdtestUsageLine = "usage: ./ordtest TestCase#";

// Runs ordtest with the given command line (argv[0] is the program name),
// writing every line to out, and returns its exit status.
int runOrdtest(int argc, const char* const* argv, Output& out);

}  // namespace ordtest
