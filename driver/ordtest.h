// The ordtest program as a function, so that tests can run it in-process.
#pragma once

#include <ostream>

// Runs ordtest with the given command line (argv[0] is the program name) and
// writes every line to out. Returns the exit status (exit_status.h).
int runOrdtest(int argc, const char* const* argv, std::ostream& out);
