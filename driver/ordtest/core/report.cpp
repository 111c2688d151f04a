/*
 * Formats the pieces that several reports share, as text on an Output or as fields added to a
 * JsonLine. The command and count helpers leave ending the line to the caller, while
 * writeAnswerEntry(), writeError() and writeFailure() end their own.
 */
#include "ordtest/core/report.h"

namespace ordtest {

void writeCommandText(Output& out, const Command& command) {
  out << keywordName(command.keyword) << ' ' << command.first << ' ' << command.second << " (line "
      << command.line << ')';
}

void writeAnswerEntry(Output& out, uint64_t check, uint64_t line,
                      const std::vector<uint32_t>& values) {
  out << "check " << check << " (line " << line << ')';
  // endLine() returns the Output, so '>' opens the second line. Values 3 and 5 give "> 3 5 ;", and
  // an empty list gives "> ;".
  out.endLine() << '>';
  for (const uint32_t v : values) out << ' ' << v;
  out << " ;";
  out.endLine();
}

void writeCommandJson(JsonLine& line, std::string_view key, const Command& command) {
  line.beginObject(key)
      .field("keyword", keywordName(command.keyword))
      .field("first", command.first)
      .field("second", command.second)
      .field("line", command.line)
      .endObject();
}

void writeError(Output& out, bool json, ErrorKind kind, std::string_view message,
                std::string_view usage) {
  if (!json) {
    out << message;
    out.endLine();
    if (!usage.empty()) {
      out << usage;
      out.endLine();
    }
    return;
  }
  // Any kind but the first two falls through to "read_error", so a new ErrorKind needs its own
  // branch here.
  const char* name = kind == ErrorKind::kUsage         ? "usage"
                     : kind == ErrorKind::kMissingFile ? "missing_file"
                                                       : "read_error";
  JsonLine line(out);
  line.field("error", message).field("kind", name);
  if (!usage.empty()) line.field("usage", usage);
  line.end();
}

void writeJsonCounts(JsonLine& line, const CheckCounts& counts) {
  line.field("checks", counts.run)
      .field("passed", counts.passed)
      .field("failed", counts.run - counts.passed);
  // percentPassed() divides by run, so zero is handled here. With 2 of 3 checks passed, failed is
  // 1 and percent is 66.
  if (counts.run == 0) {
    line.null("percent");
  } else {
    line.field("percent", percentPassed(counts.passed, counts.run));
  }
}

// Looks at the raw arguments, so it works even when the command line as a whole is wrong. For the
// flag --json, the arguments "-- --json" give false, because "--" is met first.
bool hasFlag(int argc, const char* const* argv, std::string_view flag) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") return false;
    if (arg == flag) return true;
  }
  return false;
}

int writeFailure(Output& err, std::string_view program, std::string_view message, int status) {
  err << program << ": " << message;
  err.endLine();
  err.flush();
  return status;
}

}  // namespace ordtest
