/*
 * Turns the record of how a component's run ended into what the tool prints and acts on: a line of
 * text or JSON, an exit status, a Failure that can be compared with another, and limits for later
 * runs. Both writers switch on the outcome's kind and leave early where a stage and command would
 * say nothing; the other kinds go on to code that adds the place. outcomeStatus() folds an
 * interrupting signal into a status, and endAsInterrupted() takes it out again at the end of the
 * program. QuickLimits holds the only changing state: ran() raises longest_ and next() derives
 * limits from it, both under one mutex.
 */
#include "ordtest/run/outcome.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <iterator>
#include <sstream>

#include "ordtest/core/json.h"
#include "ordtest/core/report.h"
#include "ordtest/core/status.h"
#include "ordtest/core/summary.h"

namespace ordtest {

namespace {

struct SignalText {
  int signal;
  const char* name;
  const char* description;
};
constexpr SignalText kSignals[] = {
    {SIGSEGV, "SIGSEGV", "invalid memory access"},
    {SIGBUS, "SIGBUS", "bus error"},
    {SIGFPE, "SIGFPE", "arithmetic error"},
    {SIGILL, "SIGILL", "illegal instruction"},
    {SIGABRT, "SIGABRT", "aborted"},
    {SIGKILL, "SIGKILL", "killed: out of memory, or by another process"},
    {SIGTERM, "SIGTERM", "terminated"},
    {SIGINT, "SIGINT", "interrupted"},
    {SIGHUP, "SIGHUP", "hang-up"},
    {SIGQUIT, "SIGQUIT", "quit"},
    {SIGPIPE, "SIGPIPE", "broken pipe"},
    {SIGXCPU, "SIGXCPU", "CPU time limit exceeded"},
    {SIGXFSZ, "SIGXFSZ", "file size limit exceeded"},
    {SIGTRAP, "SIGTRAP", "trap"},
    {SIGSYS, "SIGSYS", "bad system call"},
    {SIGALRM, "SIGALRM", "alarm clock"},
    {SIGUSR1, "SIGUSR1", "user signal 1"},
    {SIGUSR2, "SIGUSR2", "user signal 2"},
};

// The pointer goes into a static table, so it stays valid for good; null means the signal is not
// listed, and both callers then fall back to the word "signal".
const SignalText* findSignal(int signal) {
  for (const SignalText& s : kSignals) {
    if (s.signal == signal) return &s;
  }
  return nullptr;
}

// Writes the place as a phrase that continues a sentence, with no space before it and no line end
// after it; the caller supplies both.
void writeWhere(Output& out, const Outcome& o) {
  switch (o.stage) {
    case Stage::kConstructor:
      out << "in the constructor (OrderMGMT())";
      return;
    case Stage::kDestructor:
      out << "in the destructor (~OrderMGMT())";
      return;
    case Stage::kCall:
      // A last command is set only when several were in flight and the failing one can't be known,
      // so the text names the range instead of blaming one command.
      if (o.command_last.keyword != Keyword::kNone) {
        out << "in one of the commands from ";
        writeCommandText(out, o.command);
        out << " to ";
        writeCommandText(out, o.command_last);
        return;
      }
      out << "in ";
      writeCommandText(out, o.command);
      return;
    case Stage::kStarting:
      out << "as the server started, before its hello (static initialisation)";
      return;
    case Stage::kDone:
      out << "after the destructor (as the server ended)";
      return;
    // Leaves the switch for the code below, which needs the command to tell "before the first
    // command" from "after" a given one.
    case Stage::kBetween:
      break;
  }
  out << "between calls, ";
  if (o.command.keyword == Keyword::kNone) {
    out << "before the first command";
  } else {
    out << "after ";
    writeCommandText(out, o.command);
  }
}

const char* stageName(Stage stage) {
  switch (stage) {
    case Stage::kConstructor:
      return "constructor";
    case Stage::kDestructor:
      return "destructor";
    case Stage::kCall:
      return "call";
    case Stage::kStarting:
      return "starting";
    case Stage::kDone:
      return "ending";
    case Stage::kBetween:
      break;
  }
  return "between";
}

// The overflow flag goes before the table: a stack overflow usually arrives as SIGSEGV, and
// "invalid memory access" would hide the real cause.
const char* signalDescription(const Outcome& o) {
  if (o.stack_overflow) return "stack overflow";
  const SignalText* s = findSignal(o.signal);
  return s != nullptr ? s->description : "signal";
}

// Whether a run that passed its real-time limit was blocked: none of its
// threads running then, or, where that could not be read, less CPU time
// than half the real time.
bool blocked(const Outcome& o) {
  // By the fallback, 0.3 s of CPU time in a 2 s run is blocked (0.3 < 1), while 1.5 s is not.
  return o.blocked.has_value() ? *o.blocked : o.cpu_seconds < o.wall_seconds / 2;
}

// Whether waiting for a CPU took a large part of a run that timed out.
bool busyMachine(const Outcome& o) {
  // The wait must be both at least 0.1 s and a quarter of the real time: 0.5 s of a 2 s run
  // counts, but 0.06 s of a 0.2 s run does not, though it is more than a quarter. A run ended at
  // its ceiling counts whatever its wait.
  return (o.kind == Outcome::Kind::kCpuTimeout || o.kind == Outcome::Kind::kWallTimeout) &&
         (o.at_ceiling || (o.cpu_wait_seconds >= 0.1 && o.cpu_wait_seconds >= o.wall_seconds / 4));
}

}  // namespace

const char* signalName(int signal) {
  const SignalText* s = findSignal(signal);
  return s != nullptr ? s->name : "signal";
}

namespace {

// Writes one object for every kind, a completed run included. The first four kinds end the object
// themselves and return; the others break, so that the fields after the switch follow, and must
// not call end() in their case.
void writeOutcomeJson(Output& out, const Outcome& o) {
  using Kind = Outcome::Kind;
  JsonLine line(out);
  switch (o.kind) {
    case Kind::kInterrupted:
      line.field("interrupted", signalName(o.signal)).end();
      return;
    case Kind::kNotStarted:
      line.field("error", o.error).field("kind", "not_started").end();
      return;
    case Kind::kReadTimeout:
      line.field("error", o.error).field("kind", "read_timeout").end();
      return;
    case Kind::kCompleted:
      line.field("completed", true).end();
      return;
    case Kind::kExited:
      line.field("failure", "exit").field("exit_code", o.exit_code);
      break;
    case Kind::kSignalled:
      line.field("failure", "signal")
          .field("signal", signalName(o.signal))
          .field("description", signalDescription(o))
          .field("stack_overflow", o.stack_overflow);
      break;
    case Kind::kException:
      line.field("failure", "exception").field("type", o.exception_type);
      // A null message marks a thrown value that is no std::exception, which keeps it apart from a
      // standard exception whose message is empty.
      if (o.standard_exception) {
        line.field("message", o.exception_message);
      } else {
        line.null("message");
      }
      break;
    case Kind::kProtocol:
      line.field("failure", "protocol").field("description", o.error);
      break;
    case Kind::kSignalledTool:
      line.field("failure", "signal_to_tool").field("signal", signalName(o.signal));
      break;
    case Kind::kMemory:
      line.field("failure", "memory").field("peak_kib", o.peak_rss_kib);
      break;
    case Kind::kCpuTimeout:
    case Kind::kWallTimeout:
      line.field("failure", "timeout")
          .field("clock", o.kind == Kind::kCpuTimeout ? "cpu" : "real")
          .field("limit_seconds",
                 o.kind == Kind::kCpuTimeout ? o.limits.cpu_seconds : o.limits.wall_seconds)
          .field("cpu_seconds", o.cpu_seconds)
          .field("cpu_wait_seconds", o.cpu_wait_seconds);
      // Only the real-time limit raises the question: a run that hit the CPU limit was plainly
      // running.
      if (o.kind == Kind::kWallTimeout) line.field("blocked", blocked(o));
      if (o.at_ceiling) line.field("ceiling_seconds", o.limits.wallCeiling());
      break;
  }
  if (o.memory_limit_reached) line.field("memory_limit_mib", o.limits.memory_mib);
  line.field("where", stageName(o.stage));
  // The command key is present even with no command, as null, whereas command_last appears only
  // for a range.
  if (o.command.keyword == Keyword::kNone) {
    line.null("command");
  } else {
    writeCommandJson(line, "command", o.command);
  }
  if (o.command_last.keyword != Keyword::kNone)
    writeCommandJson(line, "command_last", o.command_last);
  line.field("checks", o.counts.run).field("passed", o.counts.passed);
  addComponentOutput(line, o.output);
  line.end();
}

// What ended the run and where, the words after "component failed: ".
void writeFailureText(Output& out, const Outcome& o) {
  using Kind = Outcome::Kind;
  switch (o.kind) {
    case Kind::kInterrupted:
      out << "interrupted by " << signalName(o.signal);
      return;
    case Kind::kNotStarted:
    case Kind::kReadTimeout:
      out << o.error;
      return;
    case Kind::kCompleted:
      return;
    case Kind::kExited:
      out << "exit(" << o.exit_code << ") called";
      break;
    case Kind::kSignalled:
      out << signalName(o.signal) << " (" << signalDescription(o) << ')';
      break;
    case Kind::kException:
      // The type and message come from the component, so control characters are escaped to keep
      // them from breaking the one-line report.
      out << "exception " << escapeControls(o.exception_type);
      if (o.standard_exception) {
        out << " (\"" << escapeControls(o.exception_message) << "\")";
      } else {
        out << " (not a std::exception)";
      }
      break;
    case Kind::kProtocol:
      out << o.error;
      break;
    case Kind::kSignalledTool:
      out << "it sent " << signalName(o.signal) << " to the tool";
      break;
    // Returns without a place, because the figure is the peak of the whole run and belongs to no
    // single command.
    case Kind::kMemory:
      out << "memory limit of " << o.limits.memory_mib
          << " MiB passed: " << groupedNumber(o.peak_rss_kib)
          << " KiB held at the most in the run (its memory, and what its /tmp and /dev/shm held)";
      return;
    case Kind::kCpuTimeout:
      out << "timeout, " << o.limits.cpu_seconds << " s of CPU time used";
      break;
    case Kind::kWallTimeout:
      out << "timeout, " << o.limits.wall_seconds << " s of real time with " << o.cpu_seconds
          << " s of CPU time";
      if (blocked(o))
        out << " (the component is blocked: sleeping, or waiting for input or a lock)";
      break;
  }
  if (o.memory_limit_reached) out << ", memory limit of " << o.limits.memory_mib << " MiB reached";
  out << ' ';
  writeWhere(out, o);
  if (busyMachine(o)) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", o.cpu_wait_seconds);
    out << "; the machine was busy: " << seconds << " s spent waiting for a CPU";
    if (o.at_ceiling) {
      out << " (the run ended at its ceiling of " << o.limits.wallCeiling() << " s of real time)";
    }
  }
}

// A completed run writes nothing here, not even a line end, unlike in JSON. Ends that are not the
// component's fault go without the "component failed: " prefix and the check counts.
void writeOutcomeText(Output& out, const Outcome& o) {
  using Kind = Outcome::Kind;
  if (o.kind == Kind::kCompleted) return;
  if (o.kind == Kind::kInterrupted || o.kind == Kind::kNotStarted || o.kind == Kind::kReadTimeout) {
    writeFailureText(out, o);
    out.endLine();
    return;
  }
  out << "component failed: ";
  writeFailureText(out, o);
  out << "; " << o.counts.run << (o.counts.run == 1 ? " check" : " checks") << " run, "
      << o.counts.passed << " passed";
  out.endLine();
}

}  // namespace

void writeOutcome(Output& out, const Outcome& o, bool json) {
  if (json) {
    writeOutcomeJson(out, o);
  } else {
    writeOutcomeText(out, o);
  }
}

std::string failureText(const Outcome& outcome) {
  std::ostringstream text;
  {
    // The inner block flushes and destroys the Output before the string is taken from the stream,
    // so no text is left behind in it. A completed run gives an empty string.
    Output out(text);
    writeFailureText(out, outcome);
    out.flush();
  }
  return text.str();
}

Limits QuickLimits::next() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  // With the floor at 0.2 s and the factor at 4, a longest run of 0.03 s gives 0.2 s (0.12 is
  // under the floor), and one of 0.5 s gives 2 s.
  double cpu = std::max(kFloorSeconds, kFactor * longest_);
  // A full limit of zero or less sets no cap, here and for the real time below; the quick limit
  // still applies then.
  if (full_.cpu_seconds > 0) cpu = std::min(cpu, full_.cpu_seconds);
  Limits limits = full_;
  limits.cpu_seconds = cpu;
  limits.wall_seconds = Limits::wallFor(cpu);
  if (full_.wall_seconds > 0)
    limits.wall_seconds = std::min(limits.wall_seconds, full_.wall_seconds);
  return limits;
}

void QuickLimits::ran(const Outcome& outcome) {
  // A run that timed out would feed its own limit back, and 4 times that would grow with each
  // hang; an interrupted or unstarted run says nothing about how long a candidate needs. Crashes
  // and exits do count.
  if (outcome.kind == Outcome::Kind::kCpuTimeout || outcome.kind == Outcome::Kind::kWallTimeout ||
      outcome.kind == Outcome::Kind::kInterrupted || outcome.kind == Outcome::Kind::kNotStarted) {
    return;
  }
  const std::lock_guard<std::mutex> lock(mutex_);
  // The value only rises, so a short run never tightens the limits for later candidates.
  longest_ = std::max(longest_, outcome.cpu_seconds);
}

// An interruption by SIGINT (2) gives 128 + 2 = 130. The caller picks the status for the
// component's own failures, which all reach the default case.
int outcomeStatus(const Outcome& outcome, int component_failed) {
  switch (outcome.kind) {
    case Outcome::Kind::kInterrupted:
      return kStatusSignalled + outcome.signal;
    case Outcome::Kind::kNotStarted:
    case Outcome::Kind::kReadTimeout:
      return 2;
    case Outcome::Kind::kCompleted:
      return 0;
    default:
      return component_failed;
  }
}

int endAsInterrupted(int status) {
  // Only statuses strictly between kStatusSignalled and kStatusSignalled + NSIG stand for a
  // signal, so signal below is at least 1 and under NSIG. Other statuses pass through unchanged.
  if (status <= kStatusSignalled || status >= kStatusSignalled + NSIG) return status;
  const int signal = status - kStatusSignalled;
  struct sigaction dfl {};
  // The default action comes back before the signal is unblocked: one already pending is delivered
  // at the unblocking, and would otherwise run the tool's old handler. Dying by the signal lets a
  // parent, such as a shell, see a real interruption and not a plain exit code.
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(signal, &dfl, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signal);
  // Reached when the default action does not end the process, as for a signal ignored by default;
  // the caller then exits with the status.
  return status;
}

Failure failureOf(const Outcome& outcome, size_t commands) {
  Failure f;
  f.stage = outcome.stage;
  using Kind = Outcome::Kind;
  switch (outcome.kind) {
    case Kind::kCompleted:
      // Drops the stage the run ended in, so that all completed runs give the same default
      // Failure.
      f.stage = Stage::kStarting;
      return f;
    case Kind::kSignalled:
      f.kind = Failure::Kind::kSignal;
      f.code = outcome.signal;
      break;
    case Kind::kException:
      f.kind = Failure::Kind::kException;
      // The message is left out, so two exceptions of one type count as the same failure even when
      // their texts differ.
      f.type = outcome.exception_type;
      break;
    case Kind::kExited:
      f.kind = Failure::Kind::kExit;
      f.code = outcome.exit_code;
      break;
    case Kind::kCpuTimeout:
    case Kind::kWallTimeout:
      // Both clocks give one kind, so a hang that hits the CPU limit once and the real-time limit
      // another time still compares as the same.
      f.kind = Failure::Kind::kTimeout;
      break;
    case Kind::kInterrupted:
    case Kind::kNotStarted:
    case Kind::kReadTimeout:
    case Kind::kMemory:
      f.kind = Failure::Kind::kMemory;
      break;
    case Kind::kProtocol:
    case Kind::kSignalledTool:
      f.kind = Failure::Kind::kOther;
      return f;
  }
  // Outside a call the keyword stays kNone; a command recorded there is merely the one before, and
  // would make equal failures look different.
  if (outcome.stage == Stage::kCall) f.keyword = outcome.command.keyword;
  // The test for zero keeps the unsigned subtraction from wrapping round to a huge index.
  const size_t last = commands == 0 ? 0 : commands - 1;
  f.position = outcome.stage == Stage::kDestructor || outcome.command.line == 0
                   ? last
                   : std::min<size_t>(last, outcome.command.line - 1);
  return f;
}

}  // namespace ordtest
