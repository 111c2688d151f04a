/*
 * Turns the text of /proc files into pids, CPU times and scheduling counts, opening files afresh
 * on each call. The readers rest on two primitives, one that lists numbered folders and one that
 * reads a small file, and the scheduling walk combines them over a process and its descendants.
 * Processes may end between two reads, so a failed open yields an empty result or false, and a
 * walk over many files is not one consistent snapshot.
 */
#include "ordtest/process/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ordtest {

namespace {

std::string processPath(const std::string& root, pid_t pid) {
  return root + "/" + std::to_string(pid);
}

// The entries of a folder whose names are numbers, read with getdents64
// straight into a buffer of the stack.
std::vector<pid_t> numberedEntries(const std::string& path) {
  std::vector<pid_t> pids;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return pids;
  alignas(dirent64) char buffer[4096];
  for (;;) {
    // The call fills the buffer with whole records and returns their bytes: 0 ends the folder, and
    // an error keeps the pids gathered so far.
    const long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      char* end = nullptr;
      const long value = std::strtol(entry->d_name, &end, 10);
      // "." and ".." parse as 0 and are dropped; a name such as "12a" stops at the 'a' and is
      // dropped too.
      if (value > 0 && *end == '\0') pids.push_back(static_cast<pid_t>(value));
      at += entry->d_reclen;
    }
  }
  ::close(fd);
  return pids;
}

}  // namespace

std::string readSmall(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char text[4096];
  ssize_t n = 0;
  do {
    n = ::read(fd, text, sizeof text);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
}

bool readProcStat(const std::string& root, pid_t pid, ProcStat& stat, pid_t tid) {
  std::string path = processPath(root, pid);
  if (tid > 0) path += "/task/" + std::to_string(tid);
  const std::string text = readSmall(path + "/stat");
  // The name, in parentheses, may hold anything: the fields follow its last ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return false;
  char state = 0;
  long parent = 0;
  long threads = 0;
  unsigned long long times[4] = {};
  // Starting after the name, this takes the state and parent, skips nine fields, takes four times,
  // skips two, then takes the thread count. Skipped fields do not count towards the 7, and stat
  // stays untouched unless all are found.
  if (std::sscanf(text.c_str() + close + 1,
                  " %c %ld %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %llu %llu %*d %*d %ld",
                  &state, &parent, &times[0], &times[1], &times[2], &times[3], &threads) != 7) {
    return false;
  }
  // Times come in clock ticks: at 100 a second, 250 user and 50 system ticks make 3.0 seconds.
  static const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  stat.state = state;
  stat.parent = static_cast<pid_t>(parent);
  stat.cpu_seconds = static_cast<double>(times[0] + times[1]) * tick;
  stat.reaped_seconds = static_cast<double>(times[2] + times[3]) * tick;
  stat.threads = threads;
  return true;
}

std::vector<pid_t> threadsOf(const std::string& root, pid_t pid) {
  return numberedEntries(processPath(root, pid) + "/task");
}

namespace {

void addChildren(const std::string& file, std::vector<pid_t>& pids) {
  const std::string text = readSmall(file);
  const char* at = text.c_str();
  char* end = nullptr;
  // When strtol finds no number it leaves end at its start, which ends the loop: "12 15 " gives
  // 12, then 15, then stops, and an empty text stops at once.
  for (long child = std::strtol(at, &end, 10); end != at; child = std::strtol(at, &end, 10)) {
    if (child > 0) pids.push_back(static_cast<pid_t>(child));
    at = end;
  }
}

}  // namespace

std::vector<pid_t> childrenOf(const std::string& root, pid_t pid) {
  std::vector<pid_t> pids;
  const std::string tasks = processPath(root, pid) + "/task/";
  for (const pid_t tid : threadsOf(root, pid))
    addChildren(tasks + std::to_string(tid) + "/children", pids);
  return pids;
}

std::vector<pid_t> childrenOfThread(const std::string& root, pid_t pid, pid_t tid) {
  std::vector<pid_t> pids;
  addChildren(processPath(root, pid) + "/task/" + std::to_string(tid) + "/children", pids);
  return pids;
}

Scheduling schedulingOf(const std::string& root, pid_t pid, size_t most) {
  Scheduling scheduling;
  std::vector<pid_t> todo = {pid};
  for (size_t i = 0; i < todo.size() && i <= most; ++i) {
    const std::string tasks = processPath(root, todo[i]) + "/task/";
    for (const pid_t tid : threadsOf(root, todo[i])) {
      const std::string text = readSmall(tasks + std::to_string(tid) + "/schedstat");
      unsigned long long running_ns = 0;
      unsigned long long queued_ns = 0;
      ProcStat stat;
      // Both files must parse before anything is added, so the three totals cover the same
      // threads.
      if (std::sscanf(text.c_str(), "%llu %llu", &running_ns, &queued_ns) != 2 ||
          !readProcStat(root, todo[i], stat, tid)) {
        continue;  // a thread that ended as it was read
      }
      ++scheduling.threads;
      if (stat.state == 'R') ++scheduling.running;
      scheduling.queued_seconds += static_cast<double>(queued_ns) * 1e-9;
    }
    if (i == most) break;  // what lies beneath is not asked for
    for (const pid_t child : childrenOf(root, todo[i])) todo.push_back(child);
  }
  return scheduling;
}

}  // namespace ordtest
