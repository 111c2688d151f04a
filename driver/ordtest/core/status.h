// The exit statuses of the programs, one meaning each: every tool's own
// list is made of these, so that a status means the same from any of them.
#pragma once

namespace ordtest {

enum ExitStatus : int {
  kStatusOk = 0,       // the run completed (and every check passed)
  kStatusFailed = 1,   // a check failed, the results diverged (shrink: no failure to shrink)
  kStatusTrouble = 2,  // a usage error, or a file or the output that failed
  kStatusComponentFailed = 3,  // the component crashed, threw, exited or ran out of time
  kStatusTrustedFailed = 4,    // the trusted component (or program) did
  kStatusSignalled = 128,      // ended by signal N: 128 + N
};

}  // namespace ordtest
