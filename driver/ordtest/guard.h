// The guarded call: what the programs other than ordtest put around the
// component, so that a component that crashes, throws or hangs is reported
// with the command that did it instead of ending the run unexplained.
//
// A Guard records the command that is about to run (a copy of a few words
// before each command, nothing more), and while it exists it
//  - catches a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) on an
//    alternate stack, so that a stack overflow is caught too,
//  - ends the run after a given amount of processor time, and
//  - through run(), catches an exception that escapes the component.
// Each is handed to the program's reporter as a Failure. For a signal or a
// timeout the reporter runs in a signal handler and the process then ends
// with the given status: the reporter may only write to an Output (which
// allocates nothing) and compute.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "ordtest/interpreter.h"
#include "ordtest/output.h"
#include "ordtest/summary.h"

namespace ordtest {

// What went wrong with the component, and where.
struct Failure {
  enum class Kind : uint8_t { kSignal, kException, kTimeout };
  Kind kind = Kind::kSignal;
  int signal = 0;                 // kSignal: the signal number
  const char* type = "";          // kException: the exception's type, demangled
  const char* message = nullptr;  // kException: what() of a std::exception, else null
  double limit_seconds = 0;       // kTimeout: the limit
  Command command;                // the command that was running
  CheckCounts counts;             // the checks run (and passed) before it
};

// Writes the failure as one line: text, or a JSON object when json is set.
void writeFailure(Output& out, const Failure& failure, bool json);

class Guard {
 public:
  // Called with the failure; for a signal or timeout, inside the handler.
  using Reporter = void (*)(const Failure& failure, void* context);

  // Installs the handlers and, when timeout_seconds > 0, starts the clock of
  // the limit (the process's CPU time, the clock of the time line). counts
  // is read when a failure is reported. One Guard at a time.
  Guard(Reporter reporter, void* context, const CheckCounts& counts, double timeout_seconds,
        int exit_status);
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  // Restores the handlers that were there before.
  ~Guard();

  // Records the command about to run; for an add, delete or search the
  // component is called until end().
  void begin(const Command& command) {
    command_ = command;
    in_component_ = command.keyword != Keyword::kCheckCorrectness;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (timed_out_) [[unlikely]]
      timeout();
  }
  void end() {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    in_component_ = false;
    if (timed_out_) [[unlikely]]
      timeout();
  }

  // Calls run_commands(); returns false, having reported it, when an
  // exception escaped a call into the component (one thrown elsewhere goes
  // on).
  template <class F>
  bool run(F&& run_commands) {
    try {
      run_commands();
      return true;
    } catch (...) {
      if (!in_component_) throw;
      reportException();
      return false;
    }
  }

 private:
  static void onSignal(int signal);
  void reportException();
  [[noreturn]] void timeout();

  Reporter reporter_;
  void* context_;
  const CheckCounts& counts_;
  double timeout_seconds_;
  int exit_status_;
  Command command_;
  volatile bool in_component_ = false;
  volatile bool timed_out_ = false;
  void* timer_ = nullptr;
  bool has_timer_ = false;
};

}  // namespace ordtest
