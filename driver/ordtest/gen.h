// ordtest-gen as a function: writes a random test case, the same for the same
// options and seed.
#pragma once

#include "ordtest/output.h"

namespace ordtest {

// ordtest-gen's exit statuses.
enum GenStatus : int {
  kGenOk = 0,
  kGenTrouble = 2,  // a usage error, or a file or the output that failed
};

// Runs ordtest-gen with the given command line (argv[0] is the program
// name), writing the test case to out, and returns its exit status.
int runGen(int argc, const char* const* argv, Output& out);

}  // namespace ordtest
