/*
 * Writes error reports, check counts and peak memory to an Output, and looks for flags on the
 * command line. writeError gives plain lines or one JSON object from the same arguments, leaving
 * the usage out when it is empty.
 */
#include "ordtest/report.h"

#include <sys/resource.h>

namespace ordtest {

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
  const char* name = kind == ErrorKind::kUsage         ? "usage"
                     : kind == ErrorKind::kMissingFile ? "missing_file"
                                                       : "read_error";
  out << "{\"error\":";
  out.json(message) << ",\"kind\":";
  out.json(name);
  if (!usage.empty()) {
    out << ",\"usage\":";
    out.json(usage);
  }
  out << '}';
  out.endLine();
}

void writeJsonCounts(Output& out, const CheckCounts& counts) {
  out << "\"checks\":" << counts.run << ",\"passed\":" << counts.passed
      << ",\"failed\":" << counts.run - counts.passed << ",\"percent\":";
  // percentPassed divides by run, so zero checks give a JSON null instead of a number.
  if (counts.run == 0) {
    out << "null";
  } else {
    out << percentPassed(counts.passed, counts.run);
  }
}

uint64_t peakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux counts ru_maxrss in KiB, so the value needs no scaling.
  return static_cast<uint64_t>(usage.ru_maxrss);
}

void writePeakMemory(Output& out) {
  out << "peak resident memory = " << peakResidentKiB() << " KiB";
  out.endLine();
}

bool hasFlag(int argc, const char* const* argv, std::string_view flag) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // What follows "--" is an operand, even when it is spelled like the flag.
    if (arg == "--") return false;
    if (arg == flag) return true;
  }
  return false;
}

}  // namespace ordtest
