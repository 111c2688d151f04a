// The exit statuses of ordtest and ordtest-explain, in one place.
#pragma once

// The run reached the end of the test case and printed its summary; for
// ordtest-explain, also: every check passed (or none ran).
constexpr int kExitOk = 0;
// ordtest: the command line was wrong. ordtest-explain: some check failed.
constexpr int kExitUsage = 1;
constexpr int kExitChecksFailed = 1;
// A file could not be opened or could not be read (ordtest-explain: also a
// command-line error, as diff does).
constexpr int kExitFileError = 2;
