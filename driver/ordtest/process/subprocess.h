// The run layer's processes: how the tools start the programs they do not
// trust (a component server, shrink's trusted program) and make sure that
// nothing those programs start outlives them.
//
// Theory of operation. A tool never runs the component's code itself. It
// spawns the program with fork and exec, no shell: in the child, before the
// exec, the program is put in a process group of its own (so that Ctrl-C at
// a terminal reaches the tool alone, and the tool decides), is given
// PR_SET_PDEATHSIG SIGKILL (so that it dies with the tool, even by SIGKILL),
// an RLIMIT_CPU backstop a second above the tool's CPU limit (so that it and
// its descendants stop at their limit even when the tool cannot act), and
// only the descriptors it is meant to have. The tool itself is a child
// subreaper: whatever the program forks and leaves behind, setsid() or not,
// becomes the tool's child when its parent dies, and ends() kills and reaps
// every descendant when a run is over. A descendant that only sleeps can
// outlive a tool that was killed by SIGKILL; nothing outlives a tool that
// ends by itself.
//
// The tool's own signals are caught for the whole of its life by Interrupts
// (signals.h). Linux only: prctl, close_range, /proc.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ordtest/core/signals.h"
#include "ordtest/process/sandbox.h"

namespace ordtest {

// The limits of a run; 0 is no limit.
struct Limits {
  double cpu_seconds = 0;
  double wall_seconds = 0;
  uint64_t memory_mib = 0;

  // The real-time limit that goes with a CPU-time limit when none is given.
  static double wallFor(double cpu_seconds) { return cpu_seconds > 0 ? 2 * cpu_seconds + 1 : 0; }
  // The real time a run may take however busy the machine (what waited for
  // a CPU is not charged up to it): a few times its real-time limit.
  double wallCeiling() const { return 4 * wall_seconds + 1; }
  // The RLIMIT_CPU that backs the CPU-time limit up in the server, so that
  // it stops even when the tool cannot act: whole seconds, a second above
  // the limit (0: none).
  uint32_t backstopSeconds() const {
    return cpu_seconds > 0 ? static_cast<uint32_t>(std::ceil(cpu_seconds)) + 1 : 0;
  }
};

// What to start.
struct SpawnRequest {
  std::string path;
  std::vector<std::string> arguments;  // after argv[0], which is path
  // Programs that the program runs (the server that valgrind runs): in a
  // sandbox, they are there too, with their libraries.
  std::vector<std::string> also_visible;
  bool search_path = false;  // a path without '/' is looked up on PATH
  // The child's descriptors: {the tool's descriptor, the child's}. The
  // tool's -1 is /dev/null. Every other descriptor is closed.
  std::vector<std::pair<int, int>> descriptors;
  Limits limits;  // CPU time (a backstop a second above) and address space
  // A component server's sandbox (sandbox.h); a program of the tool's own,
  // which reads the tool's files, runs without.
  SandboxMode sandbox = SandboxMode::kOff;
  // The program's whole environment, NAME=value each; unset: the tool's.
  std::optional<std::vector<std::string>> environment;
  // In the sandbox: no new process but threads (a timed run).
  bool refuse_processes = false;
  // In the sandbox: what it holds beyond the program's own files.
  SandboxFiles files;
  // Tests: this step of the sandbox fails with EPERM (kClone: as where the
  // kernel refuses new namespaces).
  SandboxStep fail_at = SandboxStep::kNone;
};

// How a spawn went.
enum class SpawnResult {
  kStarted,
  kProgramFailed,  // the program cannot be run (missing, not executable): the program's fault
  kNoNamespaces,   // the kernel refuses the sandbox's namespaces
  kSandboxFailed,  // a later step of the sandbox failed: the run cannot go on
};

struct SandboxPipes;

class Subprocess {
 public:
  Subprocess() = default;
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  // Kills the process group and reaps the process.
  ~Subprocess();

  // Starts the program; false with error() set ("<path>: No such file ...").
  bool spawn(const SpawnRequest& request);
  const std::string& error() const { return error_; }
  // The program's process (in a sandbox, the server beneath its init).
  pid_t pid() const { return program_ > 0 ? program_ : pid_; }
  bool running() const { return pid_ > 0 && !ended_; }
  bool sandboxed() const { return program_ > 0; }

  // The process's CPU time so far (its own, as its CPU clock counts it);
  // after it ended, its user and system time.
  double cpuSeconds() const;
  // The CPU time so far of the process and of everything beneath it, the
  // ones that ended and were reaped included.
  double treeCpuSeconds() const;
  // The most the sandbox's /tmp and /dev/shm held, in bytes, once it ended.
  uint64_t tmpPeakBytes() const { return tmp_peak_; }
  // Once it ended, in a sandbox: the CPU time of every process of the
  // sandbox (the server's and whatever it started), and whether its init
  // ended them at the memory limit.
  double sandboxCpuSeconds() const { return static_cast<double>(all_cpu_ns_) * 1e-9; }
  bool overMemory() const { return over_memory_; }

  // Reaps the process if it has ended; returns whether it has.
  bool poll();
  // Waits up to seconds (< 0: without end) for it to end; returns whether it
  // has.
  bool wait(double seconds);
  // SIGKILL to its process group, then reaps it.
  void kill();

  // After it ended: its wait status and resource use.
  int status() const { return status_; }
  const rusage& usage() const { return usage_; }

 private:
  bool spawnPlain(const SpawnRequest& request);
  // Anything but kStarted with error_ set.
  SpawnResult spawnSandboxed(const SpawnRequest& request);
  SpawnResult awaitSandbox(const SandboxPlan& plan, SandboxPipes& pipes, const std::string& path);
  void ended();

  pid_t pid_ = -1;      // the process waited for: the program, or its sandbox's init
  pid_t program_ = -1;  // in a sandbox, the program's process
  int report_fd_ = -1;  // in a sandbox, the init's reports
  uint64_t tmp_peak_ = 0;
  uint64_t all_cpu_ns_ = 0;
  bool over_memory_ = false;
  double killed_cpu_ = 0;  // its CPU time as kill() ended it
  bool ended_ = false;
  int status_ = 0;
  rusage usage_{};
  clockid_t clock_{};
  bool has_clock_ = false;
  std::string error_;
};

// A run of programs started by the tool (a server, a trusted program): when
// the last scope open in any thread ends, every descendant is killed and
// reaped (endDescendants), so that runs in parallel do not end each other's.
class DescendantScope {
 public:
  DescendantScope();
  DescendantScope(const DescendantScope&) = delete;
  DescendantScope& operator=(const DescendantScope&) = delete;
  ~DescendantScope();
};

// Makes this process a child subreaper (once).
void becomeSubreaper();
// Kills and reaps every child of this process and whatever they left behind,
// as a run ends.
void endDescendants();
// Whether pid is a descendant of this process (or was, as far as can be
// told: a process of group group).
bool isDescendant(pid_t pid, pid_t group);

// A pipe whose ends are close-on-exec; false with errno set.
bool makePipe(int fds[2]);

// A pipe made by makePipe(), whose ends close with it or before.
class Pipe {
 public:
  Pipe() { ok_ = makePipe(fds_); }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  bool ok() const { return ok_; }
  int read() const { return fds_[0]; }
  int write() const { return fds_[1]; }
  void closeRead() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    fds_[0] = -1;
  }
  void closeWrite() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
  bool ok_ = false;
};

// Makes fd non-blocking.
void setNonBlocking(int fd);

}  // namespace ordtest
