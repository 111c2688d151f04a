/*
 * Turns a crash, an uncaught exception or an exhausted CPU-time limit of the component into one
 * Failure handed to a reporter. While a Guard lives, its handlers catch the fatal signals and the
 * timer signal and find it through active_guard. A signal or timeout is reported and ends the
 * process with _exit, whereas reportException returns to its caller. The handlers, the saved
 * actions and the alternate stack are shared by the whole process, so Guards must not overlap.
 * writeFailure is the matching formatter, giving a Failure as one line of JSON or plain text.
 */
#include "ordtest/guard.h"

#include <cxxabi.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <typeinfo>

namespace ordtest {

namespace {

// The constructor saves the former action of entry i in old_actions[i], and the destructor puts it
// back by the same index.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// The signal of the CPU-time limit (the one the kernel sends at RLIMIT_CPU).
constexpr int kTimerSignal = SIGXCPU;
// One slot more than the fatal signals: the last, index 5, keeps the former action of
// kTimerSignal.
constexpr size_t kSignalCount = std::size(kFatalSignals) + 1;

// A signal handler is given no context pointer, so onSignal finds its object here; null while no
// Guard lives.
Guard* active_guard = nullptr;

// The handlers' own stack: big enough for a reporter (sanitizers need more
// than the usual size).
alignas(64) char alternate_stack[size_t{256} << 10];
stack_t old_stack;
struct sigaction old_actions[kSignalCount];

// The JSON form is a bare "command" member without enclosing braces, so the caller must already be
// inside an object and write the commas around it.
void writeCommand(Output& out, const Command& command, bool json) {
  if (json) {
    out << "\"command\":{\"keyword\":";
    out.json(keywordName(command.keyword))
        << ",\"first\":" << command.first << ",\"second\":" << command.second
        << ",\"line\":" << command.line << '}';
    return;
  }
  out << keywordName(command.keyword) << ' ' << command.first << ' ' << command.second << " (line "
      << command.line << ')';
}

// Returns "SIGSEGV" and the like, and a short description of the signal.
const char* signalName(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    case SIGXCPU:
      return "SIGXCPU";
    default:
      return "signal";
  }
}

const char* signalDescription(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "invalid memory access";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "arithmetic error";
    case SIGILL:
      return "illegal instruction";
    case SIGABRT:
      return "aborted";
    case SIGXCPU:
      return "CPU time limit exceeded";
    default:
      return "unknown signal";
  }
}

}  // namespace

void writeFailure(Output& out, const Failure& failure, bool json) {
  if (json) {
    out << "{\"failure\":";
    switch (failure.kind) {
      case Failure::Kind::kSignal:
        out << "\"signal\",\"signal\":";
        out.json(signalName(failure.signal)) << ",\"description\":";
        out.json(signalDescription(failure.signal));
        break;
      case Failure::Kind::kException:
        out << "\"exception\",\"type\":";
        out.json(failure.type) << ",\"message\":";
        // A null message means that the thrown object was no std::exception; it becomes an
        // unquoted JSON null, distinct from any message text.
        if (failure.message != nullptr) {
          out.json(failure.message);
        } else {
          out << "null";
        }
        break;
      case Failure::Kind::kTimeout:
        out << "\"timeout\",\"limit_seconds\":" << failure.limit_seconds;
        break;
    }
    out << ',';
    writeCommand(out, failure.command, true);
    out << ",\"checks\":" << failure.counts.run << ",\"passed\":" << failure.counts.passed << '}';
    out.endLine();
    return;
  }
  out << "component failed: ";
  switch (failure.kind) {
    case Failure::Kind::kSignal:
      out << signalName(failure.signal) << " (" << signalDescription(failure.signal) << ')';
      break;
    case Failure::Kind::kException:
      out << "exception " << failure.type;
      if (failure.message != nullptr) {
        out << " (\"" << failure.message << "\")";
      } else {
        out << " (not a std::exception)";
      }
      break;
    case Failure::Kind::kTimeout:
      out << "timeout, " << failure.limit_seconds << " s of CPU time used";
      break;
  }
  out << " in ";
  writeCommand(out, failure.command, false);
  out << "; " << failure.counts.run << (failure.counts.run == 1 ? " check" : " checks") << " run, "
      << failure.counts.passed << " passed";
  out.endLine();
}

// The order matters: active_guard and the alternate stack are in place before the first handler
// that relies on them, and the timer starts only once its signal is handled.
Guard::Guard(Reporter reporter, void* context, const CheckCounts& counts, double timeout_seconds,
             int exit_status)
    : reporter_(reporter),
      context_(context),
      counts_(counts),
      timeout_seconds_(timeout_seconds),
      exit_status_(exit_status) {
  active_guard = this;
  stack_t stack{};
  // After a stack overflow the ordinary stack has no room for a handler; SA_ONSTACK makes the
  // handlers run here instead.
  stack.ss_sp = alternate_stack;
  stack.ss_size = sizeof alternate_stack;
  sigaltstack(&stack, &old_stack);

  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
    // A second fault inside the handler ends the process the usual way.
    action.sa_flags = SA_ONSTACK | SA_RESETHAND | SA_NODEFER;
    sigaction(kFatalSignals[i], &action, &old_actions[i]);
  }
  // This handler can return to the interrupted code, so it stays installed, and SA_RESTART lets an
  // interrupted read or write resume instead of failing with EINTR.
  action.sa_flags = SA_ONSTACK | SA_RESTART;
  sigaction(kTimerSignal, &action, &old_actions[kSignalCount - 1]);

  if (timeout_seconds > 0) {
    sigevent event{};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = kTimerSignal;
    timer_t timer{};
    // This clock counts the CPU time of the whole process, so waiting for input uses up none of
    // the limit. If no timer can be made, the run goes on without a limit.
    if (timer_create(CLOCK_PROCESS_CPUTIME_ID, &event, &timer) == 0) {
      has_timer_ = true;
      timer_ = timer;
      itimerspec limit{};
      // Splits the limit into seconds and nanoseconds: 2.5 gives tv_sec 2 and tv_nsec 500000000.
      // The interval stays zero, so the timer fires once.
      const auto whole = static_cast<time_t>(timeout_seconds);
      limit.it_value.tv_sec = whole;
      limit.it_value.tv_nsec =
          static_cast<long>((timeout_seconds - static_cast<double>(whole)) * 1e9);
      // An all-zero it_value would disarm the timer, so a positive limit below one nanosecond is
      // raised to one.
      if (limit.it_value.tv_sec == 0 && limit.it_value.tv_nsec == 0) limit.it_value.tv_nsec = 1;
      timer_settime(timer, 0, &limit, nullptr);
    }
  }
}

// Undoes the constructor. The timer goes first, so that it does not expire once the former SIGXCPU
// action is back, whose default ends the process; active_guard is cleared last, since the handlers
// need it until they are replaced.
Guard::~Guard() {
  if (has_timer_) timer_delete(static_cast<timer_t>(timer_));
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
    sigaction(kFatalSignals[i], &old_actions[i], nullptr);
  }
  sigaction(kTimerSignal, &old_actions[kSignalCount - 1], nullptr);
  sigaltstack(&old_stack, nullptr);
  active_guard = nullptr;
}

void Guard::onSignal(int signal) {
  Guard* guard = active_guard;
  if (guard == nullptr) return;
  if (signal == kTimerSignal) {
    // Outside the component the run goes on to the next begin() or end(),
    // which report it: the reporter must not cut into a line being written.
    guard->timed_out_ = true;
    if (!guard->in_component_) return;
    // Does not return: timeout() ends in _exit, so the code below sees only fatal signals.
    guard->timeout();
  }
  Failure failure;
  failure.kind = Failure::Kind::kSignal;
  failure.signal = signal;
  failure.command = guard->command_;
  failure.counts = guard->counts_;
  guard->reporter_(failure, guard->context_);
  // _exit skips destructors, atexit handlers and stdio flushing, none of which may run inside a
  // signal handler; the reporter must have written out its text by now.
  _exit(guard->exit_status_);
}

void Guard::timeout() {
  Failure failure;
  failure.kind = Failure::Kind::kTimeout;
  failure.limit_seconds = timeout_seconds_;
  failure.command = command_;
  failure.counts = counts_;
  reporter_(failure, context_);
  _exit(exit_status_);
}

// Must be called inside a catch handler: the bare throw below would otherwise call std::terminate.
void Guard::reportException() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  int status = 0;
  // __cxa_demangle returns memory from malloc, hence the free deleter. When it gives null, the
  // mangled name is used below.
  const std::unique_ptr<char, decltype(&std::free)> demangled(
      type != nullptr ? abi::__cxa_demangle(type->name(), nullptr, nullptr, &status) : nullptr,
      &std::free);
  std::string message;
  bool standard = false;
  try {
    // Called only inside a handler, so there is an exception to rethrow.
    // cppcheck-suppress rethrowNoCurrentException
    throw;
  } catch (const std::exception& e) {
    message = e.what();
    standard = true;
  } catch (...) {
  }
  Failure failure;
  failure.kind = Failure::Kind::kException;
  failure.type = demangled ? demangled.get() : (type != nullptr ? type->name() : "unknown type");
  // Points into the local string message, so it is valid only until this method returns.
  failure.message = standard ? message.c_str() : nullptr;
  failure.command = command_;
  failure.counts = counts_;
  // Cleared before reporting, so that a timer signal arriving now only sets timed_out_ and does
  // not cut into the line being written.
  in_component_ = false;
  reporter_(failure, context_);
}

}  // namespace ordtest
