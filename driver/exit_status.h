// The exit statuses of ordtest and ordtest-explain, in one place.
#pragma once

// ordtest: the run reached the end of the test case and printed its summary.
// ordtest-explain: also, every check passed (or none ran).
constexpr int kExitOk = 0;
// ordtest: the command line was wrong.
constexpr int kExitUsage = 1;
// ordtest-explain: some check failed.
constexpr int kExitChecksFailed = 1;
// A file could not be opened or could not be read.
constexpr int kExitFileError = 2;
// ordtest-explain: the command line was wrong (2, as diff has it).
constexpr int kExitExplainUsage = 2;
