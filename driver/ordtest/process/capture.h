// A program run to its end, what it writes read as it comes: the output
// capture. A program of the tool's own (a trusted -record, say) runs
// outside the sandbox; one that is not (a compiler on a submission), in it.
#pragma once

#include <string>
#include <vector>

#include "ordtest/process/subprocess.h"

namespace ordtest {

// A program of the tool's own run to its end: what it wrote and how it
// ended.
struct CapturedRun {
  bool spawned = false;
  std::string error;     // why it could not be run
  std::string out;       // its standard output, whole
  std::string messages;  // the first 64 KiB of its standard error
  bool timed_out = false;
  bool interrupted = false;  // the tool was sent SIGINT, SIGTERM or SIGHUP
  bool over_memory = false;  // its sandbox ended it at the memory limit
  int status = 0;            // as waitpid gives it
  double cpu_seconds = 0;
};

// Runs path (looked up on PATH without a '/') with arguments, without a
// shell and outside the sandbox, its standard input /dev/null, in a process
// group of its own, under limits (CPU and real time, and its address
// space), reading its standard output and error as they come. When
// interruptible, a signal to the tool ends it at once.
CapturedRun runCapturing(const std::string& path, const std::vector<std::string>& arguments,
                         const Limits& limits, bool interruptible);

// Runs request (its sandbox required, standard input /dev/null) to its end
// as above, but for these: its limits hold for all its processes (the CPU
// time of the whole tree), and at most keep_bytes of its standard output
// and of its error are kept.
CapturedRun runSandboxedCapturing(SpawnRequest request, size_t keep_bytes, bool interruptible);

}  // namespace ordtest
