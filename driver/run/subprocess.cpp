/*
 * Starts a program in its own process group, watches it until it is reaped, and clears away
 * processes left behind. spawn forks, startChild sets up limits and descriptors and execs, and a
 * close-on-exec pipe reports back: end of file means the exec worked, an int is the errno of the
 * step that failed. poll and wait reap the child and set ended_, after which its pid is not
 * signalled again. This process becomes a subreaper before the fork, so orphaned grandchildren
 * become its own children, where endDescendants finds them.
 */
#include "ordtest/subprocess.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace ordtest {

namespace {

double secondsOf(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

// In the child, between fork and exec: async-signal-safe calls only.
[[noreturn]] void startChild(const SpawnRequest& request, pid_t parent, char* const* argv,
                             const std::vector<int>& from, int error_fd) {
  const auto fail = [error_fd](int error) {
    [[maybe_unused]] const ssize_t n = ::write(error_fd, &error, sizeof error);
    _exit(127);
  };
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The death signal covers only a parent that dies after the prctl. One that died earlier shows
  // here, because the child has been given another parent.
  if (::getppid() != parent) _exit(127);  // the tool is gone already
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Ignored signals, like the blocked mask cleared above, survive exec, so the new program would
  // otherwise inherit this process's choices.
  for (const int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGXFSZ, SIGCHLD}) ::signal(s, SIG_DFL);
  ::signal(SIGTTOU, SIG_IGN);
  if (request.limits.cpu_seconds > 0) {
    rlimit cpu{};
    // The cast drops a fraction, so a second is added: a limit of 2 gives a soft limit of 3, which
    // sends SIGXCPU, and a hard limit of 4, which kills.
    cpu.rlim_cur = static_cast<rlim_t>(request.limits.cpu_seconds) + 1;
    cpu.rlim_max = cpu.rlim_cur + 1;
    ::setrlimit(RLIMIT_CPU, &cpu);
  }
  if (request.limits.memory_mib > 0) {
    rlimit as{};
    as.rlim_cur = as.rlim_max = static_cast<rlim_t>(request.limits.memory_mib) << 20;
    ::setrlimit(RLIMIT_AS, &as);
  }
  // Every descriptor to give moved above the targets first, so that no
  // dup2 overwrites one still to be moved.
  int top = 0;
  for (const auto& d : request.descriptors) top = std::max(top, d.second);
  const size_t count = request.descriptors.size();
  int moved[16];
  for (size_t i = 0; i < count; ++i) {
    int fd = from[i];
    if (fd < 0) fd = ::open("/dev/null", O_RDWR);
    if (fd < 0) fail(errno);
    // With targets 0, 1 and 5, top is 5 and the copies start at 22, clear of the targets. F_DUPFD
    // leaves close-on-exec off, and so does dup2 below, so the targets stay open across the exec.
    moved[i] = ::fcntl(fd, F_DUPFD, top + 1 + 16);
    if (moved[i] < 0) fail(errno);
  }
  for (size_t i = 0; i < count; ++i) {
    if (::dup2(moved[i], request.descriptors[i].second) < 0) fail(errno);
  }
  // The error pipe is copied above the targets, and the two close_range calls then close what lies
  // above top on either side of the copy. Close-on-exec on the copy is what gives the parent its
  // end of file.
  const int keep_error = ::fcntl(error_fd, F_DUPFD_CLOEXEC, top + 1);
  ::close_range(static_cast<unsigned>(top) + 1, keep_error > 0 ? keep_error - 1 : ~0U, 0);
  if (keep_error > 0) ::close_range(static_cast<unsigned>(keep_error) + 1, ~0U, 0);
  const int report = keep_error > 0 ? keep_error : error_fd;
  if (request.search_path) {
    ::execvp(argv[0], argv);
  } else {
    ::execve(argv[0], argv, environ);
  }
  const int error = errno;
  [[maybe_unused]] const ssize_t n = ::write(report, &error, sizeof error);
  _exit(127);
}

}  // namespace

bool makePipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

Subprocess::~Subprocess() {
  if (running()) kill();
}

bool Subprocess::spawn(const SpawnRequest& request) {
  // startChild holds the moved descriptors in an array of 16, so this check must stay in step with
  // its size.
  if (request.descriptors.size() > 16) {
    error_ = "too many descriptors";
    return false;
  }
  becomeSubreaper();
  std::vector<std::string> words = {request.path};
  words.insert(words.end(), request.arguments.begin(), request.arguments.end());
  // The argument array is built before the fork because the child may not allocate. It points into
  // words, which must not change or go away before the exec, and ends with the null pointer exec
  // requires.
  std::vector<char*> argv(words.size() + 1, nullptr);
  for (size_t i = 0; i < words.size(); ++i) argv[i] = words[i].data();
  std::vector<int> from(request.descriptors.size());
  for (size_t i = 0; i < from.size(); ++i) from[i] = request.descriptors[i].first;
  int error_pipe[2];
  if (!makePipe(error_pipe)) {
    error_ = std::string("cannot make a pipe: ") + std::strerror(errno);
    return false;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    error_ = std::string("cannot start ") + request.path + ": " + std::strerror(errno);
    ::close(error_pipe[0]);
    ::close(error_pipe[1]);
    return false;
  }
  if (pid == 0) startChild(request, parent, argv.data(), from, error_pipe[1]);
  ::close(error_pipe[1]);
  // Set here too, so that the group exists whichever of the two runs first.
  ::setpgid(pid, pid);
  pid_ = pid;
  int error = 0;
  ssize_t got = 0;
  // Blocks until the child has either replaced itself by exec or written an errno. The parent's
  // own write end must be closed first, or end of file would not come.
  do {
    got = ::read(error_pipe[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(error_pipe[0]);
  if (got == static_cast<ssize_t>(sizeof error)) {
    // The child is about to exit with 127; it is reaped here so that no zombie stays behind a
    // failed spawn.
    wait(-1);
    pid_ = -1;
    error_ = request.path + ": " + std::strerror(error);
    return false;
  }
  has_clock_ = ::clock_getcpuclockid(pid, &clock_) == 0;
  return true;
}

double Subprocess::cpuSeconds() const {
  // Once the child is reaped its clock can no longer be read, so the totals that wait4 stored take
  // over. Before that, a clock that cannot be read gives 0.
  if (ended_) return secondsOf(usage_.ru_utime) + secondsOf(usage_.ru_stime);
  timespec t{};
  if (!has_clock_ || clock_gettime(clock_, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

bool Subprocess::poll() {
  if (pid_ <= 0 || ended_) return ended_;
  const pid_t got = ::wait4(pid_, &status_, WNOHANG, &usage_);
  if (got == pid_) ended_ = true;
  return ended_;
}

bool Subprocess::wait(double seconds) {
  if (pid_ <= 0 || ended_) return ended_;
  // A negative time waits without end. Otherwise poll is repeated with sleeps of at most 2 ms, and
  // a time of 0 polls once.
  if (seconds < 0) {
    while (::wait4(pid_, &status_, 0, &usage_) < 0) {
      if (errno != EINTR) return false;
    }
    ended_ = true;
    return true;
  }
  const double until = monotonicSeconds() + seconds;
  while (!poll()) {
    const double left = until - monotonicSeconds();
    if (left <= 0) return false;
    const timespec pause{0, static_cast<long>(std::min(left, 0.002) * 1e9)};
    nanosleep(&pause, nullptr);
  }
  return true;
}

void Subprocess::kill() {
  // A reaped pid may be given to another process, so nothing is signalled after the end. The group
  // is killed first, then the pid itself in case the group does not exist, and wait reaps the
  // child.
  if (pid_ <= 0 || ended_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  wait(-1);
}

namespace {
std::mutex scope_mutex;
int open_scopes = 0;
}  // namespace

DescendantScope::DescendantScope() {
  const std::lock_guard<std::mutex> lock(scope_mutex);
  ++open_scopes;
}

DescendantScope::~DescendantScope() {
  const std::lock_guard<std::mutex> lock(scope_mutex);
  // endDescendants kills the children of the whole process, so it must wait for the last open
  // scope. The lock is held meanwhile, which keeps a new scope from opening during the killing.
  if (--open_scopes == 0) endDescendants();
}

void becomeSubreaper() {
  static bool done = false;
  if (done) return;
  done = true;
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

namespace {

// The children of this process, from every thread's list.
std::vector<pid_t> children() {
  std::vector<pid_t> pids;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return pids;
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/task/") + task->d_name + "/children";
    FILE* file = std::fopen(path.c_str(), "re");
    // A thread may end between the listing and the open; its entry is then skipped.
    if (file == nullptr) continue;
    long pid = 0;
    while (std::fscanf(file, "%ld", &pid) == 1) pids.push_back(static_cast<pid_t>(pid));
    std::fclose(file);
  }
  ::closedir(tasks);
  return pids;
}

pid_t parentOf(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return 0;
  char text[512] = {};
  const size_t n = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  text[n] = '\0';
  // In "42 (a) b) S 7" the last parenthesis ends the name; the state S is skipped and 7 is
  // returned. Failure gives 0, which ends the climb in isDescendant.
  const char* close = std::strrchr(text, ')');  // the name may hold anything
  long ppid = 0;
  if (close == nullptr || std::sscanf(close + 1, " %*c %ld", &ppid) != 1) return 0;
  return static_cast<pid_t>(ppid);
}

}  // namespace

void endDescendants() {
  // A round kills every child, whose own children then come to this process
  // (it is their subreaper), until none is left.
  for (int round = 0; round < 1000; ++round) {
    const std::vector<pid_t> pids = children();
    if (pids.empty()) return;
    for (const pid_t pid : pids) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
    // Reaping takes the dead out of the children lists; without it the next round would find the
    // same pids again.
    for (const pid_t pid : pids) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

bool isDescendant(pid_t pid, pid_t group) {
  if (pid <= 0) return false;
  // Membership of the group is enough, whoever the parent is now. Otherwise the parents are
  // climbed, at most 64 steps, until this process or pid 1 or below is reached.
  if (group > 0 && ::getpgid(pid) == group) return true;
  const pid_t self = ::getpid();
  for (int depth = 0; depth < 64 && pid > 1; ++depth) {
    pid = parentOf(pid);
    if (pid == self) return true;
  }
  return false;
}

}  // namespace ordtest
