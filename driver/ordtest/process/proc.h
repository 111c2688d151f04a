// What the kernel's /proc tells of a process: its state, parent and CPU time
// (the stat line), its children, and how its threads were scheduled. The
// run layer reads it of the servers it starts; each reader takes the root
// of the file system to read (normally "/proc"), so that tests can give a
// made-up one. Linux only.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ordtest {

// The fields of a stat line the tools use.
struct ProcStat {
  char state = '?';           // R running or runnable, S sleeping, D waiting for a disk, ...
  pid_t parent = 0;           // its parent's pid
  double cpu_seconds = 0;     // user and system time
  double reaped_seconds = 0;  // the user and system time of the children it reaped
  long threads = 0;           // its threads
};

// The first bytes (up to 4 KiB) of a small file, or "" when it cannot be
// read. A file of /proc gives what it holds to one read: open, read, close,
// and nothing else (the runs of a kept server read a few of them each).
std::string readSmall(const std::string& path);

// Reads <root>/<pid>/stat (or <root>/<pid>/task/<tid>/stat with a tid).
// False when there is no such process or the line cannot be read.
bool readProcStat(const std::string& root, pid_t pid, ProcStat& stat, pid_t tid = 0);

// The threads of pid (from <root>/<pid>/task); empty when it is gone.
std::vector<pid_t> threadsOf(const std::string& root, pid_t pid);
// The children of pid, from every one of its threads' lists.
std::vector<pid_t> childrenOf(const std::string& root, pid_t pid);
// The children that thread tid of pid made (the main thread's: tid = pid);
// one file read, where childrenOf() lists the threads first.
std::vector<pid_t> childrenOfThread(const std::string& root, pid_t pid, pid_t tid);

// How the threads of a process, or of a process and everything beneath
// it, were scheduled.
struct Scheduling {
  int threads = 0;            // the threads read
  int running = 0;            // of them, running or waiting for a CPU (state R)
  double queued_seconds = 0;  // the time they waited for a CPU, added up
};

// The scheduling of pid and of up to `most` processes beneath it, from each
// thread's schedstat (its second field: nanoseconds spent waiting on a run
// queue) and stat.
Scheduling schedulingOf(const std::string& root, pid_t pid, size_t most = 64);

}  // namespace ordtest
