/*
 * Turns a caught signal into process-wide state that a tool can poll or wait on: the handler
 * stores it in atomics and writes a byte to a pipe whose read end is wakeFd().
 * openStandardDescriptors() has to run before install(), or a pipe end could take a closed
 * descriptor's number, 0 to 2.
 */
#include "ordtest/core/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace ordtest {

namespace {

constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};

std::atomic<int> caught_signal{0};
std::atomic<pid_t> caught_sender{0};
int wake_pipe[2] = {-1, -1};

void onInterrupt(int signal, siginfo_t* info, void* /*context*/) {
  // The handler can run between a failed call and the caller's look at errno, so errno is put back
  // at the end.
  const int saved = errno;
  int expected = 0;
  // Only the first signal is kept until clear(): a SIGTERM after a SIGINT leaves SIGINT recorded.
  if (caught_signal.compare_exchange_strong(expected, signal)) {
    // An si_code of 0 or less means that a process sent the signal, as with kill(); only then is
    // si_pid used.
    caught_sender = info != nullptr && info->si_code <= 0 ? info->si_pid : 0;
  }
  if (wake_pipe[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_pipe[1], &byte, 1);
  }
  errno = saved;
}

}  // namespace

double monotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return secondsOf(now);
}

void Interrupts::install() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  if (::pipe(wake_pipe) == 0) {
    // Both ends are non-blocking: the handler must not hang on a full pipe, and the read loop in
    // clear() has to stop once the pipe is empty.
    for (const int fd : wake_pipe) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
  } else {
    wake_pipe[0] = wake_pipe[1] = -1;
  }
  struct sigaction action {};
  action.sa_sigaction = onInterrupt;
  action.sa_flags = SA_SIGINFO;  // no SA_RESTART: a blocked write or wait returns
  sigemptyset(&action.sa_mask);
  for (const int s : kInterruptSignals) ::sigaction(s, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // A blocked-signal mask survives exec, so one inherited from the parent could keep these signals
  // from arriving.
  sigset_t unblock;
  sigemptyset(&unblock);
  for (const int s : kInterruptSignals) sigaddset(&unblock, s);
  ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
}

int Interrupts::signal() { return caught_signal.load(); }
pid_t Interrupts::sender() { return caught_sender.load(); }
int Interrupts::wakeFd() { return wake_pipe[0]; }

void Interrupts::clear() {
  caught_signal = 0;
  caught_sender = 0;
  char drain[64];
  while (wake_pipe[0] >= 0 && ::read(wake_pipe[0], drain, sizeof drain) > 0) {
  }
}

void openStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // An input with nothing in it; outputs where every write fails, as it
    // would have on the closed descriptor.
    const int opened = fd == 0 ? ::open("/dev/null", O_RDONLY) : ::open("/dev/full", O_WRONLY);
    // open() returns the lowest free number, which is normally fd itself; dup2() covers the other
    // case.
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace ordtest
