// What the programs other than ordtest print besides their own reports: an
// error line (text, or a JSON object with a fixed "kind"), the peak memory of
// the process, and the options every one of them takes.
#pragma once

#include <cstdint>
#include <string_view>

#include "ordtest/output.h"
#include "ordtest/summary.h"

namespace ordtest {

// The kinds of error, as the "kind" of a JSON error object.
enum class ErrorKind : uint8_t { kUsage, kMissingFile, kReadError };

// Writes an error: in text the message (and the usage line after a usage
// error); in JSON {"error": message, "kind": ..., "usage": ...}.
void writeError(Output& out, bool json, ErrorKind kind, std::string_view message,
                std::string_view usage = {});

// Writes the JSON summary fields "checks", "passed", "failed" and "percent"
// (null when no check ran).
void writeJsonCounts(Output& out, const CheckCounts& counts);

// Returns the peak resident memory of the process so far, in KiB.
uint64_t peakResidentKiB();

// Writes the peak memory line "peak resident memory = <n> KiB".
void writePeakMemory(Output& out);

// Returns whether argv holds the exact flag before any "--" (so that a usage
// error can be written in the form the flag asks for).
bool hasFlag(int argc, const char* const* argv, std::string_view flag);

}  // namespace ordtest
