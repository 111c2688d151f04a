// ordtest-explain as a function: carries a test case out exactly as ordtest
// does (same reader, interpreter, checker and component) and reports, for
// each failing check, where it stands and how the lists differ; a component
// that crashes, throws or runs out of time is reported with its command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ordtest/core/output.h"
#include "ordtest/core/status.h"
#include "ordtest/core/token_reader.h"

namespace ordtest {

// ordtest-explain's exit statuses.
enum ExplainStatus : int {
  kExplainPassed = kStatusOk,           // every check passed, or none ran
  kExplainCheckFailed = kStatusFailed,  // a check failed
  kExplainTrouble = kStatusTrouble,     // a usage error, or a file or the output failed
  kExplainComponentFailed =
      kStatusComponentFailed,  // the component crashed, threw or ran out of time
};

// Runs ordtest-explain with the given command line (argv[0] is the program
// name), writing every line to out, and returns its exit status. The files
// are read in blocks of block_bytes.
int runExplain(int argc, const char* const* argv, Output& out,
               size_t block_bytes = TokenReader::kDefaultBlockBytes);

// Writes how an expected list and a search result differ: "passed", or the
// lengths or the first differing value, with both lists shown around the
// first difference (long lists shortened with "..."), and whether the lists
// hold the same values in another order.
void describeDifference(Output& out, const std::vector<uint32_t>& expected,
                        const std::vector<uint32_t>& actual);
// The same, as a string.
std::string describeDifference(const std::vector<uint32_t>& expected,
                               const std::vector<uint32_t>& actual);

}  // namespace ordtest
