// ordtest-explain as a function: carries a test case out exactly as ordtest
// does (same reader, interpreter, checker and component) and reports, for
// each failing check, where it stands and how the lists differ.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

// Runs ordtest-explain with the given command line (argv[0] is the program
// name) and writes every line to out. Returns 0 when every check passed (or
// none ran), 1 when a check failed, 2 for a usage error or a file that cannot
// be opened or read.
int runExplain(int argc, const char* const* argv, std::ostream& out);

// Returns how an expected list and a search result differ: "passed", or
// "expected N values, found M", or the first differing value with both lists
// shown around it (long lists shortened with "...").
std::string describeDifference(const std::vector<uint32_t>& expected,
                               const std::vector<uint32_t>& actual);
