/*
 * Carries out one case on one submission's server and turns the way the run ended into a verdict.
 * The case file feeds the run through a CaseSource, while the Checker takes each result, reads the
 * next entry of the answers file and compares the two. judgePair then maps the outcome to a
 * verdict, or to a reason why there is none. The two readers share one ReadingLimit with the run,
 * so it must be set on both before the run starts.
 */
#include "ordtest/grade/judge.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ordtest/core/answer_checker.h"
#include "ordtest/core/command_source.h"
#include "ordtest/core/input_file.h"
#include "ordtest/core/output.h"
#include "ordtest/core/report.h"
#include "ordtest/core/signals.h"
#include "ordtest/core/token_reader.h"
#include "ordtest/run/outcome.h"
#include "ordtest/run/server_run.h"
#include "ordtest/tools/explain.h"

namespace ordtest {
namespace grade {

namespace {

// The order must be that of Verdict's enumerators: verdictName indexes this array by the
// enumerator's value, and verdictOf casts the index back.
constexpr const char* kNames[] = {"AC", "WA", "TLE", "MLE", "RE", "CE"};

std::string commandText(const Command& command) {
  std::ostringstream text;
  {
    // The block ends out before text is read, so nothing out may still hold can be missed.
    Output out(text);
    writeCommandText(out, command);
  }
  return text.str();
}

// Checks each result against the answers, keeping the first failure's
// words.
class Checker final : public RunObserver {
 public:
  explicit Checker(TokenReader& answers) : answers_(answers) { answers_.trackLines(); }

  bool check(const Command& check, const Command& search,
             const std::vector<uint32_t>& result) override {
    // Counts from 1, so the failure text names the first check as check 1.
    ++checks_;
    uint64_t entry_line = 0;
    const bool found = readEntry(answers_, expected_, &entry_line);
    const bool passed = expected_ == result;
    // Later failures return false but leave the text alone; it is never empty once set, since it
    // starts with "check ".
    if (!passed && first_failure_.empty()) {
      first_failure_ =
          "check " + std::to_string(checks_) + " (line " + std::to_string(check.line) + "): " +
          (search.keyword == Keyword::kNone ? std::string("no search yet") : commandText(search)) +
          (found ? "" : ", no answer entry left") + ": " + describeDifference(expected_, result);
    }
    return passed;
  }
  const std::string& firstFailure() const { return first_failure_; }

 private:
  TokenReader& answers_;
  std::vector<uint32_t> expected_;
  uint64_t checks_ = 0;
  std::string first_failure_;
};

}  // namespace

const char* verdictName(Verdict verdict) { return kNames[static_cast<size_t>(verdict)]; }

bool verdictOf(std::string_view name, Verdict& verdict) {
  for (size_t i = 0; i < std::size(kNames); ++i) {
    if (name == kNames[i]) {
      verdict = static_cast<Verdict>(i);
      return true;
    }
  }
  return false;
}

bool judgePair(const std::string& server, const std::string& case_path,
               const std::string& answers_path, const Limits& limits, PairResult& result,
               Unjudged& unjudged) {
  const InputFile cases_file(case_path);
  const InputFile answers_file(answers_path);
  if (!cases_file.ok() || !answers_file.ok()) {
    unjudged.why = (cases_file.ok() ? answers_path : case_path) + " cannot be opened";
    return false;
  }
  TokenReader cases(cases_file.fd());
  TokenReader answers(answers_file.fd());
  ReadingLimit reading;
  limitReading(cases, reading);
  limitReading(answers, reading);
  RunSettings settings;
  settings.server = server;
  settings.limits = limits;
  settings.sandbox = SandboxMode::kRequired;
  settings.reading = &reading;
  CaseSource source(cases);
  Checker checker(answers);
  const Outcome outcome = runOnServer(settings, source, checker);
  // Filled in before the verdict is known, so a run cut off by a limit still shows its checks, CPU
  // time and peak memory.
  result.checks = outcome.counts.run;
  result.passed = outcome.counts.passed;
  result.cpu_seconds = outcome.cpu_seconds;
  result.peak_kib = outcome.peak_rss_kib;
  using Kind = Outcome::Kind;
  switch (outcome.kind) {
    case Kind::kCompleted:
      // A failed read can look like the end of the file, so a completed run may have seen only
      // part of the case; no verdict is given then.
      if (cases.failed() || answers.failed()) {
        unjudged.why = case_path + ": a read failed";
        return false;
      }
      // With 10 checks run and 9 passed this is WA; a case with no checks is AC, as 0 equals 0.
      result.verdict = outcome.counts.passed == outcome.counts.run ? Verdict::kAC : Verdict::kWA;
      result.detail = checker.firstFailure();
      return true;
    case Kind::kInterrupted:
      unjudged.interrupted = true;
      unjudged.why = "interrupted";
      return false;
    case Kind::kReadTimeout:
      unjudged.why = case_path + ": reading did not end within the real-time limit";
      return false;
    case Kind::kCpuTimeout:
    case Kind::kWallTimeout:
      result.verdict = Verdict::kTLE;
      break;
    case Kind::kMemory:
      result.verdict = Verdict::kMLE;
      break;
    case Kind::kNotStarted:
      // A signal can be why the server never started; without this test the submission would get
      // an RE for it.
      if (Interrupts::signal() != 0) {
        unjudged.interrupted = true;
        unjudged.why = "interrupted";
        return false;
      }
      result.verdict = Verdict::kRE;
      break;
    default:
      // For the other ways to end, the memory flag decides between MLE and RE.
      result.verdict = outcome.memory_limit_reached ? Verdict::kMLE : Verdict::kRE;
      break;
  }
  // Only the verdicts that left the switch by break come here; a completed run has returned with
  // the checker's words.
  result.detail = failureText(outcome);
  return true;
}

}  // namespace grade
}  // namespace ordtest
