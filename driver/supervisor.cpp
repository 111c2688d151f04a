/*
 * Runs work in a forked child under CPU, real time and memory limits, and reports how it ended.
 * The child keeps its stage, command, counts and any exception in a ChildState in shared memory,
 * so the parent can read them even after a crash. supervise blocks the signals it waits for,
 * forks, sleeps until a signal or a limit is due, reaps the child and sorts the result into an
 * Outcome. writeOutcome then words it as text or JSON, outcomeStatus makes an exit status of it,
 * and endAsInterrupted turns a status that stands for a signal back into that signal.
 */
#include "ordtest/supervisor.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <new>
#include <string_view>
#include <typeinfo>

#include "ordtest/json.h"
#include "ordtest/report.h"

namespace ordtest {

namespace {

// These end the run as interrupted when the parent receives them. WaitSignals blocks them, and
// isInterrupt tells them from SIGCHLD.
constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};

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

// Returns null for a signal outside the table; signalName and signalDescription then fall back to
// "signal".
const SignalText* findSignal(int signal) {
  for (const SignalText& s : kSignals) {
    if (s.signal == signal) return &s;
  }
  return nullptr;
}

double secondsOf(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

double secondsOf(const timespec& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double monotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return secondsOf(now);
}

// ---- The child ----

// Where a stack overflow would fault: the stack's reserve below its top.
uintptr_t stack_top = 0;
// A signal handler gets no argument of its own, so runChild leaves what onSegv needs in these
// globals before it installs the handler.
uintptr_t stack_reserve = 0;
ChildState* child_state = nullptr;
// The SIGSEGV handler's own stack (sanitizers need more than the usual size).
alignas(64) char alternate_stack[size_t{256} << 10];

uintptr_t stackPointer(void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.sp);
#else
  (void)uc;
  // 0 means unknown, and onSegv then judges by the stack's reserve alone.
  return 0;
#endif
}

// Notes whether the fault lies where the stack grows, then lets the signal
// end the process as it would have.
void onSegv(int /*signal*/, siginfo_t* info, void* context) {
  // A positive si_code means the kernel raised the signal for a real fault. One sent by kill or
  // raise carries no fault address, so it is not judged.
  if (child_state != nullptr && info->si_code > 0) {
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    const uintptr_t sp = stackPointer(context);
    constexpr uintptr_t kNear = uintptr_t{64} << 10;
    // Adding the reserve to the address, instead of taking it from the top, avoids wrapping below
    // zero. With a reserve of 9 MiB, a fault 8 MiB below the top counts and one 10 MiB below does
    // not.
    const bool in_reserve = address < stack_top && address + stack_reserve >= stack_top;
    // A fault within 64 KiB of the stack pointer on either side also counts, which covers a stack
    // other than the main one.
    const bool near_sp = sp != 0 && address + kNear >= sp && address <= sp + kNear;
    // An address in the first 4096 bytes is taken for a null pointer access, not an overflow.
    child_state->stack_overflow = address >= 4096 && (in_reserve || near_sp);
    child_state->segv_seen = true;
  }
  // SA_RESETHAND restored the default action: the access faults again.
}

void copyText(char* to, size_t size, const char* from) {
  // Text that is too long is cut to size - 1 bytes to leave room for the terminator; size must be
  // at least 1, or the subtraction wraps.
  const size_t n = std::min(size - 1, std::strlen(from));
  std::memcpy(to, from, n);
  to[n] = '\0';
}

// Must run inside a catch handler. The type name comes from the C++ ABI, and the rethrow finds out
// whether the exception has a what(). The texts are copied into shared memory because the parent
// cannot follow pointers into the child's heap.
void recordException(ChildState& state) {
  const std::type_info* type = abi::__cxa_current_exception_type();
  int status = 0;
  char* demangled =
      type != nullptr ? abi::__cxa_demangle(type->name(), nullptr, nullptr, &status) : nullptr;
  copyText(state.exception_type, sizeof state.exception_type,
           demangled != nullptr ? demangled : (type != nullptr ? type->name() : "unknown type"));
  // free accepts the null pointer left when demangling failed or there was no type.
  std::free(demangled);
  try {
    // Called only inside a handler, so there is an exception to rethrow.
    // cppcheck-suppress rethrowNoCurrentException
    throw;
  } catch (const std::exception& e) {
    state.standard_exception = true;
    copyText(state.exception_message, sizeof state.exception_message, e.what());
  } catch (...) {
  }
  // Set last: if what() crashes, threw stays false and supervise reports the signal instead.
  state.threw = true;
}

[[noreturn]] void runChild(ChildState& state, int report_fd, const Limits& limits,
                           const sigset_t& old_mask, const std::function<void(Child&)>& work) {
  // The parent blocked its signals before the fork and the child inherited that mask; the work
  // must run with the mask the caller had.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  // The report descriptor out of the component's way, its standard
  // output onto standard error, its input empty.
  const int kept = ::fcntl(report_fd, F_DUPFD_CLOEXEC, 3);
  // If standard output cannot be redirected it is closed, so that what the component prints cannot
  // mix with the report.
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) ::close(STDOUT_FILENO);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // When standard input was closed, open may return descriptor 0 itself, which is then already in
  // place and must not be closed.
  if (null_fd >= 0 && null_fd != STDIN_FILENO) {
    ::dup2(null_fd, STDIN_FILENO);
    ::close(null_fd);
  }
  if (limits.memory_mib > 0) {
    rlimit limit{};
    // The limit is on address space, in bytes: 256 MiB becomes 268435456. An allocation beyond it
    // fails, which operator new turns into std::bad_alloc.
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(limits.memory_mib) << 20;
    ::setrlimit(RLIMIT_AS, &limit);
  }
  child_state = &state;
  // The stack grows down from about here.
  stack_top = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  rlimit stack_limit{};
  stack_reserve = uintptr_t{8} << 20;
  if (::getrlimit(RLIMIT_STACK, &stack_limit) == 0 && stack_limit.rlim_cur != RLIM_INFINITY) {
    // One MiB more than the limit leaves a margin for faults just past the end: a limit of 8 MiB
    // gives a reserve of 9. An unlimited or unreadable limit leaves the 8 MiB set above.
    stack_reserve = static_cast<uintptr_t>(stack_limit.rlim_cur) + (uintptr_t{1} << 20);
  }
  stack_t stack{};
  stack.ss_sp = alternate_stack;
  stack.ss_size = sizeof alternate_stack;
  ::sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_sigaction = onSegv;
  // An overflowed stack has no room for a handler, hence SA_ONSTACK. SA_RESETHAND makes the
  // repeated access end the process with SIGSEGV, so the parent still sees the true signal.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGSEGV, &action, nullptr);

  if (kept < 0) _exit(0);  // state.stage stays kStarting: reported as a failed start
  Child child(state, kept);
  try {
    work(child);
    // The flush comes before failed() so that a late write error is counted too. kDone comes last:
    // a component that calls exit(0) leaves another stage, which is how supervise tells the two
    // apart.
    child.out().flush();
    state.output_failed = child.out().failed();
    child.enter(Stage::kDone);
  } catch (...) {
    recordException(state);
  }
  // _exit skips the exit handlers and stdio buffers copied from the parent, which would otherwise
  // run or be written twice.
  _exit(0);
}

// ---- The parent ----

// Blocks the signals the parent waits for, and restores the mask and the
// disposition of SIGCHLD when it goes (an inherited SIG_IGN would reap the
// child before the parent could see how it ended).
class WaitSignals {
 public:
  // Must be constructed before the fork. A blocked SIGCHLD stays pending, so a child that ends
  // before the parent starts waiting is still noticed.
  WaitSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGCHLD);
    for (const int s : kInterruptSignals) sigaddset(&set_, s);
    pthread_sigmask(SIG_BLOCK, &set_, &old_mask_);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGCHLD, &dfl, &old_chld_);
  }
  WaitSignals(const WaitSignals&) = delete;
  WaitSignals& operator=(const WaitSignals&) = delete;
  ~WaitSignals() {
    ::sigaction(SIGCHLD, &old_chld_, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

  const sigset_t& oldMask() const { return old_mask_; }

  // Waits up to seconds (< 0: without end) for a signal; returns it, or 0.
  int wait(double seconds) {
    siginfo_t info{};
    int got = 0;
    if (seconds < 0) {
      got = sigwaitinfo(&set_, &info);
    } else {
      timespec t{};
      // 2.5 seconds become tv_sec 2 and tv_nsec 500000000.
      t.tv_sec = static_cast<time_t>(seconds);
      t.tv_nsec = static_cast<long>((seconds - static_cast<double>(t.tv_sec)) * 1e9);
      got = sigtimedwait(&set_, &info, &t);
    }
    // A timeout and an interrupted wait both give 0; the caller checks the child and the limits
    // again either way.
    return got < 0 ? 0 : got;
  }

  // Returns an interrupting signal that is pending, or 0.
  int pendingInterrupt() {
    sigset_t interrupts;
    sigemptyset(&interrupts);
    for (const int s : kInterruptSignals) sigaddset(&interrupts, s);
    siginfo_t info{};
    const timespec zero{};
    // The zero timeout makes this a check that does not block. It also takes the signal off the
    // pending set, so it does not strike when the old mask comes back.
    const int got = sigtimedwait(&interrupts, &info, &zero);
    return got < 0 ? 0 : got;
  }

 private:
  sigset_t set_;
  sigset_t old_mask_;
  struct sigaction old_chld_ {};
};

bool isInterrupt(int signal) {
  return std::find(std::begin(kInterruptSignals), std::end(kInterruptSignals), signal) !=
         std::end(kInterruptSignals);
}

// Copies what the child wrote into a memory file to out.
void copyFile(int fd, Output& out) {
  char block[16 << 10];
  // The child shares the file offset and its writes have moved it, so pread is given an offset of
  // its own, starting at 0.
  off_t at = 0;
  for (;;) {
    const ssize_t got = ::pread(fd, block, sizeof block, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    out << std::string_view(block, static_cast<size_t>(got));
    at += got;
  }
}

// During a call, o.command is the call itself; between calls it is the last one made, or kNone
// when there was none yet.
void writeWhere(Output& out, const Outcome& o) {
  switch (o.stage) {
    case Stage::kConstructor:
      out << "in the constructor (OrderMGMT())";
      return;
    case Stage::kDestructor:
      out << "in the destructor (~OrderMGMT())";
      return;
    case Stage::kCall:
      out << "in ";
      writeCommandText(out, o.command);
      return;
    case Stage::kStarting:
    case Stage::kBetween:
    case Stage::kDone:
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
    case Stage::kBetween:
    case Stage::kDone:
      break;
  }
  return "between";
}

const char* signalDescription(const Outcome& o) {
  if (o.stack_overflow) return "stack overflow";
  const SignalText* s = findSignal(o.signal);
  return s != nullptr ? s->description : "signal";
}

// Less than half the real time spent on the CPU counts as blocked: 1 s of CPU in 10 s does, 6 s
// does not.
bool blocked(const Outcome& o) { return o.cpu_seconds < o.wall_seconds / 2; }

}  // namespace

const char* signalName(int signal) {
  const SignalText* s = findSignal(signal);
  return s != nullptr ? s->name : "signal";
}

SharedRegion::SharedRegion(size_t size) {
  // Rounds the head up to a multiple of 64, so that the payload starts on such a boundary: 200
  // bytes become 256. payload() repeats the formula, and the two must agree.
  const size_t head = (sizeof(ChildState) + 63) & ~size_t{63};
  bytes_ = head + size;
  // The mapping is shared, so what the child writes after the fork is seen by the parent; ordinary
  // memory would be copied instead.
  void* p = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  base_ = p;
  new (base_) ChildState();
}

SharedRegion::~SharedRegion() {
  if (base_ != nullptr) ::munmap(base_, bytes_);
}

void* SharedRegion::payload() {
  return static_cast<char*>(base_) + ((sizeof(ChildState) + 63) & ~size_t{63});
}

// Forks, watches and reaps one child, then fills in the Outcome. A failure before the child exists
// returns early with error set. The region's state is read as it stands, without being reset here.
Outcome supervise(SharedRegion& region, Output& out, const Limits& limits,
                  const std::function<void(Child&)>& work) {
  Outcome outcome;
  outcome.limits = limits;
  if (!region.ok()) {
    outcome.error = std::string("cannot map shared memory: ") + std::strerror(errno);
    return outcome;
  }
  ChildState& state = region.state();
  // Earlier output must leave the buffer now, because the child writes to the same descriptor and
  // would otherwise get ahead of it.
  out.flush();
  int report_fd = out.fd();
  int memory_file = -1;
  // An Output without a descriptor gives the child nothing to write to, so a memory file stands in
  // and is copied to out at the end.
  if (report_fd < 0) {
    memory_file = ::memfd_create("ordtest-report", MFD_CLOEXEC);
    report_fd = memory_file;
    if (report_fd < 0) {
      outcome.error = std::string("cannot create the report file: ") + std::strerror(errno);
      return outcome;
    }
  }

  int status = 0;
  rusage usage{};
  bool cpu_timeout = false;
  bool wall_timeout = false;
  int interrupted = 0;
  {
    WaitSignals signals;
    const double start = monotonicSeconds();
    const pid_t pid = ::fork();
    if (pid < 0) {
      outcome.error = std::string("cannot start the run: ") + std::strerror(errno);
      if (memory_file >= 0) ::close(memory_file);
      return outcome;
    }
    if (pid == 0) runChild(state, report_fd, limits, signals.oldMask(), work);

    clockid_t child_clock{};
    const bool has_clock = ::clock_getcpuclockid(pid, &child_clock) == 0;
    // sysconf may return -1, and the count is a divisor below, so it is at least 1.
    const long cpus = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
    bool reaped = false;
    while (!reaped) {
      double wait_for = -1;
      const double elapsed = monotonicSeconds() - start;
      if (limits.wall_seconds > 0) wait_for = std::max(0.0, limits.wall_seconds - elapsed);
      timespec cpu{};
      if (limits.cpu_seconds > 0 && has_clock && ::clock_gettime(child_clock, &cpu) == 0) {
        // The child's CPU time grows at most cpus times as fast as real time.
        const double left = (limits.cpu_seconds - secondsOf(cpu)) / static_cast<double>(cpus);
        wait_for = wait_for < 0 ? std::max(0.0, left) : std::min(wait_for, std::max(0.0, left));
      }
      // As the time left shrinks towards 0 the waits would turn into a busy loop; 1 ms is the
      // least.
      if (wait_for >= 0) wait_for = std::max(wait_for, 0.001);
      const int got = signals.wait(wait_for);
      if (got != 0 && isInterrupt(got)) interrupted = got;
      // Asked after each wake-up, whatever the signal, because SIGCHLD may concern another child.
      // It comes before the limits, so a child that has already ended is not reported as timed
      // out.
      if (::wait4(pid, &status, WNOHANG, &usage) == pid) {
        reaped = true;
        break;
      }
      if (interrupted != 0) {
        // ended below
      } else if (limits.wall_seconds > 0 && monotonicSeconds() - start >= limits.wall_seconds) {
        // Real time is tested first, so at most one of the two timeout flags is set.
        wall_timeout = true;
      } else if (limits.cpu_seconds > 0 && has_clock && ::clock_gettime(child_clock, &cpu) == 0 &&
                 secondsOf(cpu) >= limits.cpu_seconds) {
        cpu_timeout = true;
      } else {
        continue;
      }
      ::kill(pid, SIGKILL);
      // The blocking wait4 after the kill also fills usage, from which the CPU time and peak
      // memory below are taken.
      while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
      }
      reaped = true;
    }
    outcome.wall_seconds = monotonicSeconds() - start;
    // An interrupt may arrive together with the child's end. It is taken here, before the signals
    // are unblocked, or it would end this process without a report.
    if (interrupted == 0) interrupted = signals.pendingInterrupt();
  }

  outcome.cpu_seconds = secondsOf(usage.ru_utime) + secondsOf(usage.ru_stime);
  outcome.peak_rss_kib = static_cast<uint64_t>(usage.ru_maxrss);
  outcome.stage = state.stage;
  outcome.command = state.command;
  outcome.counts = state.counts;
  // The order decides what is reported when several apply: an interrupt first, then a timeout,
  // then an exception. A child killed here also looks signalled, so the flags must be tested
  // before status.
  if (interrupted != 0) {
    outcome.kind = Outcome::Kind::kInterrupted;
    outcome.signal = interrupted;
  } else if (cpu_timeout) {
    outcome.kind = Outcome::Kind::kCpuTimeout;
  } else if (wall_timeout) {
    outcome.kind = Outcome::Kind::kWallTimeout;
  } else if (state.threw) {
    outcome.kind = Outcome::Kind::kException;
    outcome.standard_exception = state.standard_exception;
    outcome.exception_type = state.exception_type;
    outcome.exception_message = state.exception_message;
  } else if (WIFEXITED(status)) {
    outcome.exit_code = WEXITSTATUS(status);
    // Status 0 alone is not success: the stage must be kDone as well, otherwise the component
    // called exit itself.
    outcome.kind = state.stage == Stage::kDone && outcome.exit_code == 0 ? Outcome::Kind::kCompleted
                                                                         : Outcome::Kind::kExited;
    // This pair is what runChild leaves when it could not copy the report descriptor.
    if (state.stage == Stage::kStarting && outcome.exit_code == 0) {
      outcome.kind = Outcome::Kind::kNotStarted;
      outcome.error = "cannot start the run: no descriptor for the report";
    }
  } else if (WIFSIGNALED(status)) {
    outcome.kind = Outcome::Kind::kSignalled;
    outcome.signal = WTERMSIG(status);
    outcome.stack_overflow = outcome.signal == SIGSEGV && state.segv_seen && state.stack_overflow;
  }
  if (limits.memory_mib > 0) {
    const bool bad_alloc =
        outcome.kind == Outcome::Kind::kException && outcome.exception_type == "std::bad_alloc";
    // A crash with at least nine tenths of the limit resident is put down to memory: for 100 MiB,
    // from 92160 KiB up.
    const bool near_limit = outcome.kind == Outcome::Kind::kSignalled &&
                            outcome.peak_rss_kib * 10 >= limits.memory_mib * 1024 * 9;
    outcome.memory_limit_reached = bad_alloc || near_limit;
  }

  // What the child wrote, then the whole lines it left in its buffer.
  if (memory_file >= 0) {
    copyFile(memory_file, out);
    ::close(memory_file);
  }
  // A child that was killed or crashed did not reach its flush, so its last lines are still in the
  // shared buffer. They follow what it wrote itself, which keeps the order.
  const std::string_view tail = state.output.wholeLines();
  if (!tail.empty()) out << tail;
  out.flush();
  return outcome;
}

// Interrupted, not started and completed runs return early, and a completed one writes nothing as
// text. The failures go on to a common ending with the memory limit, the place and the counts.
void writeOutcome(Output& out, const Outcome& o, bool json) {
  using Kind = Outcome::Kind;
  if (json) {
    JsonLine line(out);
    switch (o.kind) {
      case Kind::kInterrupted:
        line.field("interrupted", signalName(o.signal)).end();
        return;
      case Kind::kNotStarted:
        line.field("error", o.error).field("kind", "not_started").end();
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
        if (o.standard_exception) {
          line.field("message", o.exception_message);
        } else {
          line.null("message");
        }
        break;
      case Kind::kCpuTimeout:
      case Kind::kWallTimeout:
        line.field("failure", "timeout")
            .field("clock", o.kind == Kind::kCpuTimeout ? "cpu" : "real")
            .field("limit_seconds",
                   o.kind == Kind::kCpuTimeout ? o.limits.cpu_seconds : o.limits.wall_seconds)
            .field("cpu_seconds", o.cpu_seconds);
        break;
    }
    if (o.memory_limit_reached) line.field("memory_limit_mib", o.limits.memory_mib);
    line.field("where", stageName(o.stage));
    if (o.command.keyword == Keyword::kNone) {
      line.null("command");
    } else {
      writeCommandJson(line, "command", o.command);
    }
    line.field("checks", o.counts.run).field("passed", o.counts.passed).end();
    return;
  }
  switch (o.kind) {
    case Kind::kInterrupted:
      out << "interrupted by " << signalName(o.signal);
      out.endLine();
      return;
    case Kind::kNotStarted:
      out << o.error;
      out.endLine();
      return;
    case Kind::kCompleted:
      return;
    case Kind::kExited:
      out << "component failed: exit(" << o.exit_code << ") called";
      break;
    case Kind::kSignalled:
      out << "component failed: " << signalName(o.signal) << " (" << signalDescription(o) << ')';
      break;
    case Kind::kException:
      out << "component failed: exception " << o.exception_type;
      if (o.standard_exception) {
        out << " (\"" << o.exception_message << "\")";
      } else {
        out << " (not a std::exception)";
      }
      break;
    case Kind::kCpuTimeout:
      out << "component failed: timeout, " << o.limits.cpu_seconds << " s of CPU time used";
      break;
    case Kind::kWallTimeout:
      out << "component failed: timeout, " << o.limits.wall_seconds << " s of real time with "
          << o.cpu_seconds << " s of CPU time";
      if (blocked(o))
        out << " (the component is blocked: sleeping, or waiting for input or a lock)";
      break;
  }
  if (o.memory_limit_reached) out << ", memory limit of " << o.limits.memory_mib << " MiB reached";
  out << ' ';
  writeWhere(out, o);
  out << "; " << o.counts.run << (o.counts.run == 1 ? " check" : " checks") << " run, "
      << o.counts.passed << " passed";
  out.endLine();
}

int outcomeStatus(const Outcome& outcome, int component_failed) {
  switch (outcome.kind) {
    case Outcome::Kind::kInterrupted:
      // The shell's convention: SIGINT, which is 2, gives 130. endAsInterrupted reverses it.
      return 128 + outcome.signal;
    case Outcome::Kind::kNotStarted:
      return 2;
    case Outcome::Kind::kCompleted:
      return 0;
    default:
      return component_failed;
  }
}

int endAsInterrupted(int status) {
  // Only 129 up to 127 + NSIG can stand for a signal; other statuses are returned unchanged.
  if (status <= 128 || status >= 128 + NSIG) return status;
  const int signal = status - 128;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(signal, &dfl, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  // A blocked signal would merely stay pending, so it is unblocked, with the default action
  // already set, before the raise. The process then ends by the signal itself, and whoever started
  // it can see that.
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signal);
  // Reached when the signal's default action does not end the process.
  return status;
}

}  // namespace ordtest
