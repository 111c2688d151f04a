// ordtest-grade as a function: grades a class. Every submission (a folder
// of .h and .cpp files) is built in a sandbox (submission.h) and run on
// every case through its sandboxed server (judge.h), --jobs at a time; the
// verdicts go to the output folder (results.h). A second run grades only
// what changed (a cache keyed by the submission's files, the case, its
// answers, the tool's version and the options); --shard grades a fixed part
// of the pairs, and "merge" joins the parts.
#pragma once

#include "ordtest/core/output.h"
#include "ordtest/core/status.h"

namespace ordtest {

// ordtest-grade's exit statuses.
enum GradeStatus : int {
  kGradeOk = kStatusOk,            // every pair was graded (whatever the verdicts)
  kGradeTrouble = kStatusTrouble,  // a usage error, a folder or file that failed, no sandbox
  // the trusted component does not build, or failed on a case it answers
  kGradeTrustedFailed = kStatusTrustedFailed,
};

// Runs ordtest-grade with the given command line (argv[0] is the program
// name): the summary to out, messages and progress to err. Returns the exit
// status (128 + N when ended by signal N, what was done written out).
int runGrade(int argc, const char* const* argv, Output& out, Output& err);

}  // namespace ordtest
