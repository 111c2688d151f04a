// ordtest-profile as a function: carries a test case out as ordtest does and
// times every call into the component: per keyword the calls, total, mean,
// median, 99th percentile and maximum, the slowest commands, and how each
// keyword's time spreads over the ten tenths of the run. Memory stays flat on
// any length of case.
#pragma once

#include <cstddef>

#include "ordtest/core/output.h"
#include "ordtest/core/status.h"
#include "ordtest/core/token_reader.h"

namespace ordtest {

// ordtest-profile's exit statuses.
enum ProfileStatus : int {
  kProfileOk = kStatusOk,            // the run completed
  kProfileTrouble = kStatusTrouble,  // a usage error, or a file or the output failed
  kProfileComponentFailed =
      kStatusComponentFailed,  // the component crashed, threw or ran out of time
};

// Runs ordtest-profile with the given command line (argv[0] is the program
// name), writing every line to out, and returns its exit status.
int runProfile(int argc, const char* const* argv, Output& out,
               size_t block_bytes = TokenReader::kDefaultBlockBytes);

}  // namespace ordtest
