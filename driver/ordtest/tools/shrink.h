// ordtest-shrink as a function: reduces a failing test case to the few
// commands that still fail the same way (see reduce.h), each candidate run
// against the component under supervision in a child forked from this
// process, which holds the case in memory.
#pragma once

#include "ordtest/core/output.h"
#include "ordtest/core/status.h"

namespace ordtest {

// ordtest-shrink's exit statuses.
enum ShrinkStatus : int {
  kShrinkDone = kStatusOk,             // OUT was written and fails the same way
  kShrinkNothingToDo = kStatusFailed,  // the case does not fail (or not always)
  kShrinkTrouble = kStatusTrouble,     // a usage error, a file error, or a case it cannot shrink
  kShrinkTrustedFailed = kStatusTrustedFailed,  // the trusted program failed
};

// Runs ordtest-shrink with the given command line (argv[0] is the program
// name); messages, progress and the summary go to err. Returns the status.
int runShrink(int argc, const char* const* argv, Output& err);

}  // namespace ordtest
