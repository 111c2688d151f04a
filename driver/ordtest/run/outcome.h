// How a run of the component ended, as the tool saw it from outside: the
// stage it was in (the constructor, a call, between calls, the destructor),
// the command that was running, or the range of commands in flight when no
// single one can be known, and what ended it. writeOutcome() says it in one
// line of text or one JSON object; outcomeStatus() turns it into a status.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "ordtest/core/interpreter.h"
#include "ordtest/core/output.h"
#include "ordtest/core/summary.h"
#include "ordtest/process/subprocess.h"
#include "ordtest/run/component_output.h"

namespace ordtest {

// Where the run stands.
enum class Stage : uint8_t {
  kStarting,     // the server starting: its static initialisation, its hello
  kConstructor,  // in OrderMGMT()
  kCall,         // in a call of an add, delete or search
  kBetween,      // between calls
  kDestructor,   // in ~OrderMGMT()
  kDone,         // the component destroyed, the server ending
};

// How a run ended.
struct Outcome {
  enum class Kind : uint8_t {
    kCompleted,      // the server did all its work
    kExited,         // exit(N) or _exit(N) before that
    kSignalled,      // a signal ended the server (or its component)
    kException,      // an exception escaped
    kCpuTimeout,     // the CPU-time limit was passed
    kWallTimeout,    // the real-time limit was passed
    kInterrupted,    // the tool was sent a signal
    kNotStarted,     // the server could not be started
    kProtocol,       // the server sent what it must not, or closed its pipe
    kSignalledTool,  // the component sent the tool a signal
    kReadTimeout,    // the tool's own reading of the case or answers passed the real-time limit
    kMemory,         // it ended, but what it held (memory, /tmp, /dev/shm) passed the memory limit
  };
  Kind kind = Kind::kNotStarted;
  int exit_code = 0;  // kExited
  int signal = 0;     // kSignalled, kInterrupted
  bool stack_overflow = false;
  bool memory_limit_reached = false;
  Limits limits;
  double cpu_seconds = 0;   // the component's CPU time (the server's, before it forks one)
  double wall_seconds = 0;  // the run's real time
  // At a timeout: the time the server's processes waited for a CPU (the
  // real-time limit does not count it), and, at the real-time limit,
  // whether none of its threads was running then (unknown where its /proc
  // could not be read).
  double cpu_wait_seconds = 0;
  std::optional<bool> blocked;
  bool at_ceiling = false;  // ended at the real-time ceiling of a busy machine
  uint64_t peak_rss_kib = 0;
  Stage stage = Stage::kStarting;
  Command command;       // the command of the failure (kNone: none)
  Command command_last;  // with a range of commands in flight: its last
  CheckCounts counts;
  bool standard_exception = false;
  std::string exception_type;
  std::string exception_message;
  std::string error;            // kNotStarted, kProtocol: why
  ComponentOutput output;       // what the server wrote to its standard output and error
  uint64_t tmp_peak_bytes = 0;  // the most its sandbox's /tmp and /dev/shm held
  // kNotStarted: the run was to go on from a snapshot that is gone (the
  // server is kept; the run may be made again from the start).
  bool snapshot_gone = false;

  bool completed() const { return kind == Kind::kCompleted; }
};

// How a run failed, as far as "the same way" goes: two runs fail the same
// way when they fail in the same stage and keyword, by the same kind of
// failure (the same signal, exception type or exit code).
struct Failure {
  enum class Kind : uint8_t {
    kNone,
    kCheck,
    kSignal,
    kException,
    kExit,
    kTimeout,
    kMemory,  // it held more than the memory limit (Outcome::Kind::kMemory)
    kOther,
  };
  Kind kind = Kind::kNone;
  int code = 0;  // the signal, or the exit code
  std::string type;
  Stage stage = Stage::kStarting;
  Keyword keyword = Keyword::kNone;
  size_t position = 0;  // of the failing command or check, from 0

  bool sameAs(const Failure& o) const {
    return kind == o.kind && code == o.code && type == o.type && stage == o.stage &&
           keyword == o.keyword;
  }
};

// The limits a shrink gives the candidates of a timeout: a few times the
// CPU time of the longest candidate that did not time out, at least
// kFloorSeconds, at most the full limits. A candidate that ends at them
// counts as the same timeout only for the while: the result is confirmed
// at the full limits (a busy machine, or a slow candidate, can make a
// quick limit look like a hang), and the shrink is done again at the full
// limits when it is not. Safe to use from several threads.
class QuickLimits {
 public:
  static constexpr double kFloorSeconds = 0.2;
  static constexpr double kFactor = 4;

  explicit QuickLimits(const Limits& full) : full_(full) {}
  QuickLimits(const QuickLimits&) = delete;
  QuickLimits& operator=(const QuickLimits&) = delete;

  // The limits of the next candidate.
  Limits next() const;
  // A candidate's outcome: one that did not time out teaches the limit.
  void ran(const Outcome& outcome);

 private:
  Limits full_;
  mutable std::mutex mutex_;
  double longest_ = 0;  // CPU seconds of the longest run that did not time out
};

// The failure of a run of a list of commands (kNone when it completed:
// whether a check failed is the caller's to say; kOther when the tool could
// not run it, or was interrupted). Its position is the failing command's
// place in the list, the last for the destructor.
Failure failureOf(const Outcome& outcome, size_t commands);

// Writes how a run that did not complete ended, as one line: text
// ("component failed: ... in AddOrder 1 2 (line 3); 0 checks run, 0 passed",
// "interrupted by SIGTERM"), or a JSON object.
void writeOutcome(Output& out, const Outcome& outcome, bool json);

// How a run that did not complete ended, without writeOutcome's
// "component failed: " and counts: "SIGSEGV (invalid memory access) in
// AddOrder 1 2 (line 3)", "interrupted by SIGINT".
std::string failureText(const Outcome& outcome);

// The exit status of a run that ended so: 128 + the signal for kInterrupted,
// 2 for kNotStarted, else component_failed.
int outcomeStatus(const Outcome& outcome, int component_failed);

// Returns "SIGSEGV" and the like.
const char* signalName(int signal);

// For a program's main: when status says the run was interrupted by a
// signal, ends the process by that signal; else returns status.
int endAsInterrupted(int status);

}  // namespace ordtest
