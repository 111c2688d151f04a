// ordtest-record as a function: carries a test case out against the
// component and writes an answer file for it, one entry per check holding the
// result of the latest search, so that the same component passes every check
// of the case against it.
#pragma once

#include <cstddef>

#include "ordtest/core/output.h"
#include "ordtest/core/status.h"
#include "ordtest/core/token_reader.h"

namespace ordtest {

// ordtest-record's exit statuses.
enum RecordStatus : int {
  kRecordOk = kStatusOk,            // the answer file was written
  kRecordTrouble = kStatusTrouble,  // a usage error, a file that failed, or one not replaced
  kRecordComponentFailed =
      kStatusComponentFailed,  // the component crashed, threw or ran out of time
};

// Runs ordtest-record with the given command line (argv[0] is the program
// name). The answer file goes to out unless -o names a file; messages go to
// err. Returns the exit status.
int runRecord(int argc, const char* const* argv, Output& out, Output& err,
              size_t block_bytes = TokenReader::kDefaultBlockBytes);

}  // namespace ordtest
