// ordtest-hunt as a function: runs a trusted component's server and the
// user's in lockstep (see lockstep.h) on the cases kept in a folder, on a
// test case or on generated streams (see hunt_stream.h), and shrinks the
// first divergence or failure at once (see reduce.h) to a case kept in the
// folder, with the trusted answers beside it.
#pragma once

#include "ordtest/core/output.h"
#include "ordtest/core/status.h"

namespace ordtest {

// ordtest-hunt's exit statuses (128 + N: ended by signal N).
enum HuntStatus : int {
  kHuntNothing = kStatusOk,       // nothing diverged within the budget
  kHuntDiverged = kStatusFailed,  // a search's results differ
  kHuntTrouble = kStatusTrouble,  // a usage error, or a file or folder that failed
  kHuntMineFailed =
      kStatusComponentFailed,  // the user's component crashed, threw, exited or ran out
  kHuntTrustedFailed = kStatusTrustedFailed,  // the trusted component did
};

// Runs ordtest-hunt with the given command line (argv[0] is the program
// name): reports to out, messages and the progress line to err. Returns
// the status.
int runHunt(int argc, const char* const* argv, Output& out, Output& err);

}  // namespace ordtest
