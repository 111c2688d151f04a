// The tool's signals and standard descriptors, and its clock: what every
// program but ordtest needs from the operating system besides files. SIGINT,
// SIGTERM, SIGHUP and SIGXFSZ are caught for the whole of a tool's life by
// Interrupts, which notes the signal and its sender and wakes whatever
// waits, so that the tool can end its reports, remove its temporaries and
// exit by that signal. POSIX only.
#pragma once

#include <sys/time.h>
#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <ctime>

namespace ordtest {

// The seconds of the monotonic clock.
double monotonicSeconds();

// A clock's or a resource usage's time, in seconds.
inline double secondsOf(const timespec& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
inline double secondsOf(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

// The signals a tool ends on, caught for its whole life.
class Interrupts {
 public:
  // Installs the handlers (once; later calls do nothing) and ignores
  // SIGPIPE, so that a reader that has gone is a failed write.
  static void install();
  // The signal caught, or 0.
  static int signal();
  // Its sender's process id (0 when the kernel sent it).
  static pid_t sender();
  // A descriptor that becomes readable when a signal is caught.
  static int wakeFd();
  // Forgets a caught signal (tests, and a tool that took it as a failure).
  static void clear();
};

// Opens whichever of descriptors 0, 1 and 2 are closed, so that no file the
// tool opens later takes their place: 0 on /dev/null, 1 and 2 on /dev/full
// (writing to them fails, as it did).
void openStandardDescriptors();

}  // namespace ordtest
