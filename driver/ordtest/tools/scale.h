// ordtest-scale as a function: generates cases of doubling sizes, profiles
// each under supervision, and fits how the per-call CPU time of every
// keyword grows with the size (see fit.h); text or JSON, and a drawing.
#pragma once

#include "ordtest/core/output.h"
#include "ordtest/core/status.h"

namespace ordtest {

// ordtest-scale's exit statuses.
enum ScaleStatus : int {
  kScaleOk = kStatusOk,            // the growth of every keyword was fitted
  kScaleWorse = kStatusFailed,     // a class is worse than expected, or than the trusted one's
  kScaleTrouble = kStatusTrouble,  // a usage error, a file or output that failed, too few sizes
  kScaleComponentFailed = kStatusComponentFailed,  // the component crashed, threw or exited
  kScaleTrustedFailed = kStatusTrustedFailed,      // the trusted one (--against) did
};

// Runs ordtest-scale with the given command line (argv[0] is the program
// name), writing to out (messages to err), and returns its exit status.
int runScale(int argc, const char* const* argv, Output& out, Output& err);

}  // namespace ordtest
