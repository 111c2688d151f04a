// What the programs other than ordtest print besides their own reports: a
// command as text or JSON, an error line (text, or a JSON object with a fixed
// "kind"), the check counts of a JSON summary, and the note on the answer
// file's entries.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "ordtest/core/interpreter.h"
#include "ordtest/core/json.h"
#include "ordtest/core/output.h"
#include "ordtest/core/summary.h"

namespace ordtest {

// Writes a command as "AddOrder 777 1 (line 3)".
void writeCommandText(Output& out, const Command& command);
// Writes a command as the field key of line:
// {"keyword":"AddOrder","first":777,"second":1,"line":3}.
void writeCommandJson(JsonLine& line, std::string_view key, const Command& command);

// Writes the answer-file entry of check number check at line (from 1):
// "check N (line L)", then "> values ;", each on a line of its own.
void writeAnswerEntry(Output& out, uint64_t check, uint64_t line,
                      const std::vector<uint32_t>& values);

// The kinds of error, as the "kind" of a JSON error object.
enum class ErrorKind : uint8_t { kUsage, kMissingFile, kReadError };

// Writes an error: in text the message (and the usage line after a usage
// error); in JSON {"error": message, "kind": ..., "usage": ...}.
void writeError(Output& out, bool json, ErrorKind kind, std::string_view message,
                std::string_view usage = {});

// Writes "<program>: <message>" as a line of its own on err, flushed, and
// returns status: a tool's message before it ends.
int writeFailure(Output& err, std::string_view program, std::string_view message, int status);

// Adds the JSON summary fields "checks", "passed", "failed" and "percent"
// (null when no check ran).
void writeJsonCounts(JsonLine& line, const CheckCounts& counts);

// Returns whether argv holds the exact flag before any "--" (so that a usage
// error can be written in the form the flag asks for).
bool hasFlag(int argc, const char* const* argv, std::string_view flag);

}  // namespace ordtest
