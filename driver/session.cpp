/*
 * Turns the limit options into parser rules and then into Limits, and words the message for an
 * input file that did not open.
 */
#include "ordtest/session.h"

#include <cerrno>
#include <cstring>

namespace ordtest {

void LimitOptions::addTo(std::vector<OptionRule>& options) {
  options.push_back(secondsOption("timeout", timeout));
  options.push_back(secondsOption("wall-timeout", wall_timeout));
  options.push_back(wholeOption("memory-limit", memory_mib, 1, uint64_t{1} << 24));
}

Limits LimitOptions::limits() const {
  Limits limits;
  limits.cpu_seconds = timeout;
  // Without a wall limit, a timeout of 10 gives 2 * 10 + 1 = 21 seconds; with neither, 0 means no
  // limit.
  limits.wall_seconds = wall_timeout > 0 ? wall_timeout : timeout > 0 ? 2 * timeout + 1 : 0;
  limits.memory_mib = memory_mib;
  return limits;
}

std::string openErrorLine(const CaseFiles& files) {
  // When both files failed, the cases file is the one named.
  const InputFile& bad = files.cases.ok() ? files.answers : files.cases;
  const int error = bad.error();
  const char* why = error == ENOENT   ? "no such file"
                    : error == EISDIR ? "is a directory"
                                      : std::strerror(error);
  return bad.path() + ": " + why;
}

}  // namespace ordtest
