// The supervised run: the component runs in a child process and the parent,
// which nothing the component does can reach, decides how the run ended.
//
// The child keeps what the parent needs to know in memory the two share
// (ChildState): the stage of the run (constructor, a call, between calls,
// destructor), the latest command that called the component, the check
// counts, an exception that escaped, and the buffer of the child's report
// lines. The child writes its report lines straight to the tool's output;
// what is still in the buffer when it dies (by exit(), _exit(), any signal,
// SIGKILL included) the parent writes out, whole lines only.
//
// The parent limits the child's CPU time and real time (and, with a memory
// limit, its address space), ends it with SIGKILL when a limit is passed, and
// turns SIGINT, SIGTERM, SIGHUP and SIGXFSZ sent to the tool into an
// Outcome too. The child's standard input is /dev/null and what it writes to
// standard output goes to standard error, so the component can neither read
// the tool's input nor write into its output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "ordtest/interpreter.h"
#include "ordtest/output.h"
#include "ordtest/summary.h"

namespace ordtest {

// Where the run stands.
enum class Stage : uint8_t {
  kStarting,     // before the component is constructed
  kConstructor,  // in OrderMGMT()
  kCall,         // in a call of an add, delete or search
  kBetween,      // in the driver: reading, checking, reporting
  kDestructor,   // in ~OrderMGMT()
  kDone,         // the child finished its work
};

// What the child keeps where the parent reads it. Lives in shared memory.
struct ChildState {
  volatile Stage stage = Stage::kStarting;
  Command command;  // the latest add, delete or search begun (kNone before)
  CheckCounts counts;
  // An exception that escaped, as the child saw it.
  volatile bool threw = false;
  bool standard_exception = false;  // a std::exception, with a message
  char exception_type[160] = {};
  char exception_message[480] = {};
  // A SIGSEGV, when the child's own handler saw it: was it in the stack's
  // guard area?
  volatile bool segv_seen = false;
  volatile bool stack_overflow = false;
  double run_cpu_seconds = 0;        // the CPU time of the commands, as ordtest times it
  volatile bool read_error = false;  // a read of an input file failed
  volatile bool output_failed = false;
  OutputBuffer output;
};

// The child's handle on the run: its report output and where it stands.
class Child {
 public:
  Child(ChildState& state, int output_fd) : state_(state), out_(output_fd, state.output) {}

  Output& out() { return out_; }
  CheckCounts& counts() { return state_.counts; }
  ChildState& state() { return state_; }
  void enter(Stage stage) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
    state_.stage = stage;
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
  // Records the command about to run: an add, delete or search calls the
  // component until end(); a check calls nothing.
  void begin(const Command& command) {
    if (command.keyword == Keyword::kCheckCorrectness) return;
    state_.command = command;
    enter(Stage::kCall);
  }
  void end(const Command& command) {
    if (command.keyword != Keyword::kCheckCorrectness) enter(Stage::kBetween);
  }

 private:
  ChildState& state_;
  Output out_;
};

// The limits of a supervised run; 0 is no limit.
struct Limits {
  double cpu_seconds = 0;
  double wall_seconds = 0;
  uint64_t memory_mib = 0;
};

// How a supervised run ended.
struct Outcome {
  enum class Kind : uint8_t {
    kCompleted,    // the child did all its work
    kExited,       // exit(N) or _exit(N) before that
    kSignalled,    // a signal ended the child
    kException,    // an exception escaped
    kCpuTimeout,   // the CPU-time limit was passed
    kWallTimeout,  // the real-time limit was passed
    kInterrupted,  // the tool was sent a signal
    kNotStarted,   // the child could not be started
  };
  Kind kind = Kind::kNotStarted;
  int exit_code = 0;  // kExited
  int signal = 0;     // kSignalled, kInterrupted
  bool stack_overflow = false;
  bool memory_limit_reached = false;
  Limits limits;
  double cpu_seconds = 0;   // the child's CPU time
  double wall_seconds = 0;  // the child's real time
  uint64_t peak_rss_kib = 0;
  Stage stage = Stage::kStarting;
  Command command;
  CheckCounts counts;
  bool standard_exception = false;
  std::string exception_type;
  std::string exception_message;
  std::string error;  // kNotStarted: why

  bool completed() const { return kind == Kind::kCompleted; }
};

// Shared memory for one run: the ChildState and size bytes for the tool
// (zeroed), mapped before the child starts.
class SharedRegion {
 public:
  explicit SharedRegion(size_t size);
  SharedRegion(const SharedRegion&) = delete;
  SharedRegion& operator=(const SharedRegion&) = delete;
  ~SharedRegion();

  bool ok() const { return base_ != nullptr; }
  ChildState& state() { return *static_cast<ChildState*>(base_); }
  void* payload();

 private:
  void* base_ = nullptr;
  size_t bytes_ = 0;
};

// Runs work in a child process under limits; its report lines go to out
// (which must have nothing buffered), those the child left buffered included.
// Returns how the run ended; the child's state stays in region.
Outcome supervise(SharedRegion& region, Output& out, const Limits& limits,
                  const std::function<void(Child&)>& work);

// Writes how a run that did not complete ended, as one line: text
// ("component failed: ... in AddOrder 1 2 (line 3); 0 checks run, 0 passed",
// "interrupted by SIGTERM"), or a JSON object.
void writeOutcome(Output& out, const Outcome& outcome, bool json);

// The exit status of a run that ended so: 128 + the signal for kInterrupted,
// 2 for kNotStarted, else component_failed.
int outcomeStatus(const Outcome& outcome, int component_failed);

// Returns "SIGSEGV" and the like.
const char* signalName(int signal);

// For a program's main: when status says the run was interrupted by a
// signal, ends the process by that signal; else returns status.
int endAsInterrupted(int status);

}  // namespace ordtest
