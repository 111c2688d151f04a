// The /proc reader on a made-up /proc (what the kernel's files hold, a
// process name that holds ") R (", threads and children, a thread that ends
// while it is read), and on the real one for a process whose state is known.
#include "ordtest/process/proc.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "temp_dir.h"

namespace {

using ordtest::ProcStat;
using ordtest::readProcStat;
using ordtest::Scheduling;
using ordtest::schedulingOf;

// A stat line as the kernel writes it: pid (name) state ppid, then the
// fields up to utime, stime, cutime and cstime (in clock ticks).
std::string statLine(int pid, const std::string& name, char state, int parent, int utime, int stime,
                     int cutime = 0, int cstime = 0) {
  return std::to_string(pid) + " (" + name + ") " + state + " " + std::to_string(parent) +
         " 1 1 0 -1 4194560 100 0 0 0 " + std::to_string(utime) + " " + std::to_string(stime) +
         " " + std::to_string(cutime) + " " + std::to_string(cstime) + " 20 0 1 0 5 0 0\n";
}

class FakeProc {
 public:
  // A thread of process pid; schedstat holds ns run, ns queued, slices.
  void thread(int pid, int tid, char state, long long queued_ns, const std::string& children = "",
              const std::string& name = "serve") {
    const std::string task = "p/" + std::to_string(pid) + "/task/" + std::to_string(tid);
    std::filesystem::create_directories(dir_.path(task));
    dir_.write(task + "/stat", statLine(tid, name, state, 1, 1, 1));
    dir_.write(task + "/schedstat", "5000 " + std::to_string(queued_ns) + " 7\n");
    dir_.write(task + "/children", children);
  }
  void process(int pid, const std::string& stat) {
    std::filesystem::create_directories(dir_.path("p/" + std::to_string(pid)));
    dir_.write("p/" + std::to_string(pid) + "/stat", stat);
  }
  std::string root() const { return dir_.path("p"); }
  std::string path(const std::string& name) const { return dir_.path("p/" + name); }

 private:
  TempDir dir_;
};

TEST(Proc, ReadsTheFieldsAfterAnyName) {
  FakeProc proc;
  const long tick = ::sysconf(_SC_CLK_TCK);
  proc.process(7, statLine(7, "a) R (b", 'S', 42, static_cast<int>(tick), static_cast<int>(tick),
                           static_cast<int>(tick) / 2, static_cast<int>(tick) / 2));
  ProcStat stat;
  ASSERT_TRUE(readProcStat(proc.root(), 7, stat));
  EXPECT_EQ(stat.state, 'S');
  EXPECT_EQ(stat.parent, 42);
  EXPECT_DOUBLE_EQ(stat.cpu_seconds, 2.0);
  EXPECT_DOUBLE_EQ(stat.reaped_seconds, 1.0);
  EXPECT_FALSE(readProcStat(proc.root(), 8, stat));  // no such process
  proc.process(9, "9 (cut short");
  EXPECT_FALSE(readProcStat(proc.root(), 9, stat));
}

TEST(Proc, SchedulingAddsUpTheThreadsOfTheTree) {
  FakeProc proc;
  // The server waits for its child (the component), whose two threads
  // were queued for 1.5 s and 0.25 s; one of them is running.
  proc.thread(100, 100, 'S', 500'000'000, "200 ");
  proc.thread(200, 200, 'R', 1'500'000'000);
  proc.thread(200, 201, 'S', 250'000'000, "", "worker (x)");
  const Scheduling all = schedulingOf(proc.root(), 100);
  EXPECT_EQ(all.threads, 3);
  EXPECT_EQ(all.running, 1);
  EXPECT_DOUBLE_EQ(all.queued_seconds, 2.25);
  EXPECT_EQ(ordtest::childrenOf(proc.root(), 100), std::vector<pid_t>{200});

  // A thread that ended as it was read is left out, not counted as 0.
  std::filesystem::remove(proc.path("200/task/200/schedstat"));
  const Scheduling after = schedulingOf(proc.root(), 100);
  EXPECT_EQ(after.threads, 2);
  EXPECT_EQ(after.running, 0);
  EXPECT_DOUBLE_EQ(after.queued_seconds, 0.75);

  // A process that is gone has nothing to read.
  EXPECT_EQ(schedulingOf(proc.root(), 300).threads, 0);
}

TEST(Proc, ASleepingChildIsNotRunning) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  Scheduling got;
  for (int i = 0; i < 200; ++i) {
    got = schedulingOf("/proc", child);
    if (got.threads == 1 && got.running == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(got.threads, 1);
  EXPECT_EQ(got.running, 0);
}

}  // namespace
