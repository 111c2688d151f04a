// One submission on one case: the case carried out on the submission's
// server, sandboxed, as ordtest-explain runs it (the same reader, run and
// checks), and the verdict in the words judges use.
#pragma once

#include <cstdint>
#include <string>

#include "ordtest/process/subprocess.h"

namespace ordtest {
namespace grade {

enum class Verdict : uint8_t { kAC, kWA, kTLE, kMLE, kRE, kCE };
// "AC", "WA", ...; verdictOf("AC") gives it back (false for no verdict).
const char* verdictName(Verdict verdict);
bool verdictOf(std::string_view name, Verdict& verdict);

// The verdict of one submission on one case.
struct PairResult {
  std::string submission;
  std::string case_name;
  bool visible = false;
  Verdict verdict = Verdict::kCE;
  uint64_t checks = 0;  // run
  uint64_t passed = 0;
  double cpu_seconds = 0;
  uint64_t peak_kib = 0;
  // One line: why it failed (the first failing check, its command and line,
  // expected and found; the signal, exception or exit and the command; the
  // limit passed; the first compile error), "" for AC.
  std::string detail;
};

// How a pair could not be judged at all (the tool's trouble, or it was
// interrupted): not a verdict, and never kept.
struct Unjudged {
  bool interrupted = false;
  std::string why;
};

// Runs the case at case_path against answers_path on server under limits;
// false, with why in unjudged, when no verdict could be had.
bool judgePair(const std::string& server, const std::string& case_path,
               const std::string& answers_path, const Limits& limits, PairResult& result,
               Unjudged& unjudged);

}  // namespace grade
}  // namespace ordtest
