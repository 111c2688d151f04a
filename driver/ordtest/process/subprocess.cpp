#include "ordtest/process/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "ordtest/core/signals.h"
#include "ordtest/process/proc.h"

namespace ordtest {

// The pipes between the tool and a sandbox's processes.
struct SandboxPipes {
  int error[2] = {-1, -1};   // the server to the tool: why it could not exec
  int report[2] = {-1, -1};  // the init to the tool: SandboxReports
  int mapped[2] = {-1, -1};  // the tool to the init: the ids are mapped
  int go[2] = {-1, -1};      // the tool to the server: its process is known
  bool make() { return makePipe(error) && makePipe(report) && makePipe(mapped) && makePipe(go); }
  void closeAll() {
    for (int* p : {error, report, mapped, go}) {
      for (int i = 0; i < 2; ++i) {
        if (p[i] >= 0) ::close(p[i]);
        p[i] = -1;
      }
    }
  }
};

namespace {

// What a child that cannot exec writes to the tool: an errno, and the step
// of the sandbox that failed (kExec for the exec itself).
struct SpawnError {
  int error = 0;
  SandboxStep step = SandboxStep::kExec;
  uint32_t index = ~0U;
};

void sendError(int fd, int error, SandboxStep step, uint32_t index = ~0U) {
  const SpawnError e{error, step, index};
  [[maybe_unused]] const ssize_t n = ::write(fd, &e, sizeof e);
}

// In the child, between fork and exec: async-signal-safe calls only. Its
// signals, limits and descriptors, then the program.
[[noreturn]] void execChild(const SpawnRequest& request, char* const* argv, char* const* envp,
                            const std::vector<int>& from, int error_fd) {
  int report = error_fd;
  const auto fail = [&report](int error) {
    sendError(report, error, SandboxStep::kExec);
    _exit(127);
  };
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (const int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGXFSZ, SIGCHLD}) ::signal(s, SIG_DFL);
  ::signal(SIGTTOU, SIG_IGN);
  if (request.limits.cpu_seconds > 0) {
    rlimit cpu{};
    cpu.rlim_cur = request.limits.backstopSeconds();
    cpu.rlim_max = cpu.rlim_cur + 1;
    ::setrlimit(RLIMIT_CPU, &cpu);
  }
  if (request.limits.memory_mib > 0) {
    rlimit as{};
    as.rlim_cur = as.rlim_max = static_cast<rlim_t>(request.limits.memory_mib) << 20;
    ::setrlimit(RLIMIT_AS, &as);
  }
  // The error pipe, then every descriptor to give, moved above the targets
  // first, so that no dup2 overwrites one still to be moved or the pipe.
  int top = 0;
  for (const auto& d : request.descriptors) top = std::max(top, d.second);
  report = ::fcntl(error_fd, F_DUPFD_CLOEXEC, top + 1);
  if (report < 0) {
    report = error_fd;
    fail(errno);
  }
  const size_t count = request.descriptors.size();
  int moved[16];
  for (size_t i = 0; i < count; ++i) {
    int fd = from[i];
    if (fd < 0) fd = ::open("/dev/null", O_RDWR);
    if (fd < 0) fail(errno);
    moved[i] = ::fcntl(fd, F_DUPFD, top + 1);
    if (moved[i] < 0) fail(errno);
  }
  for (size_t i = 0; i < count; ++i) {
    if (::dup2(moved[i], request.descriptors[i].second) < 0) fail(errno);
  }
  ::close_range(static_cast<unsigned>(top) + 1, static_cast<unsigned>(report) - 1, 0);
  ::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
  if (request.search_path) {
    ::execvpe(argv[0], argv, envp);
  } else {
    ::execve(argv[0], argv, envp);
  }
  sendError(report, errno, SandboxStep::kExec);
  _exit(127);
}

[[noreturn]] void startChild(const SpawnRequest& request, pid_t parent, char* const* argv,
                             char* const* envp, const std::vector<int>& from, int error_fd) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) _exit(127);  // the tool is gone already
  execChild(request, argv, envp, from, error_fd);
}

// A fork by the system call itself: in a process cloned from a tool with
// threads, the C library's fork would take locks that no thread will free.
pid_t rawFork() {
  return static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, 0));
}

// Reads exactly size bytes; false at an end or error first.
bool readWhole(int fd, void* to, size_t size) {
  auto* at = static_cast<char*>(to);
  while (size > 0) {
    const ssize_t n = ::read(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The sandbox's first process: its init.
[[noreturn]] void startSandbox(const SpawnRequest& request, const SandboxPlan& plan,
                               char* const* argv, char* const* envp, const std::vector<int>& from,
                               const SandboxPipes& pipes) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::close(pipes.mapped[1]);
  ::close(pipes.report[0]);
  ::close(pipes.error[0]);
  // A clone of a tool that is not dumpable is not dumpable either, and the
  // files of its /proc that the tool writes its ids to are then root's.
  ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  SandboxReport map_me{};
  map_me.what = SandboxReport::kMapMe;
  if (::write(pipes.report[1], &map_me, sizeof map_me) != sizeof map_me) _exit(127);
  char byte = 0;
  if (!readWhole(pipes.mapped[0], &byte, 1)) _exit(127);  // the tool is gone
  const auto failed = [&](int error, SandboxPlan::Failed step) {
    SandboxReport report{};
    report.what = SandboxReport::kFailed;
    report.status = error;
    report.step = step.step;
    report.index = step.index;
    [[maybe_unused]] const ssize_t n = ::write(pipes.report[1], &report, sizeof report);
    _exit(127);
  };
  SandboxPlan::Failed step;
  if (const int error = plan.enter(&step); error != 0) failed(error, step);
  const pid_t server = plan.failsAt(SandboxStep::kForkServer) ? -1 : rawFork();
  if (server < 0)
    failed(plan.failsAt(SandboxStep::kForkServer) ? EPERM : errno, {SandboxStep::kForkServer, ~0U});
  if (server == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A byte, not the end: a process another thread of the tool is
    // starting may hold a copy of the pipe until it execs.
    ::close(pipes.go[1]);
    if (!readWhole(pipes.go[0], &byte, 1)) _exit(127);
    ::close(pipes.go[0]);
    ::close(pipes.report[1]);
    if (const int error = plan.confine(&step); error != 0) {
      sendError(pipes.error[1], error, step.step, step.index);
      _exit(127);
    }
    execChild(request, argv, envp, from, pipes.error[1]);
  }
  SandboxReport ready{};
  ready.what = SandboxReport::kReady;
  [[maybe_unused]] const ssize_t n = ::write(pipes.report[1], &ready, sizeof ready);
  // The tool reads the server's process from this one's /proc before it
  // says go: only then is this one made undumpable (superviseAsInit).
  if (!readWhole(pipes.mapped[0], &byte, 1)) _exit(127);
  const int keep = pipes.report[1];
  ::close_range(0, static_cast<unsigned>(keep) - 1, 0);
  ::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0);
  plan.superviseAsInit(server, keep);
}

// A program's command line and environment as execve() takes them, and the
// descriptors it is given (their numbers in the tool), made before a fork.
struct ExecLine {
  ExecLine(const std::string& path, const SpawnRequest& request) : words{path} {
    words.insert(words.end(), request.arguments.begin(), request.arguments.end());
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    if (request.environment) {
      variables = *request.environment;
      for (std::string& v : variables) envp.push_back(v.data());
    } else {
      for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    }
    envp.push_back(nullptr);
    for (const auto& [tool_fd, child_fd] : request.descriptors) from.push_back(tool_fd);
  }
  ExecLine(const ExecLine&) = delete;
  ExecLine& operator=(const ExecLine&) = delete;

  std::vector<std::string> words;
  std::vector<char*> argv;
  std::vector<std::string> variables;
  std::vector<char*> envp;
  std::vector<int> from;
};

bool writeFile(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// The CPU time of pid and of the children it reaped.
// The sandbox's user namespace of pid: the tool's ids inside as
// SandboxPlan::kInsideId. A tool run as root maps root too, so that the
// init can make the root's files; the server gives it up before it execs.
bool mapIds(pid_t pid, const SandboxPlan& plan) {
  if (plan.subordinate()) {
    // The tool's own id as root inside, the server's as the subordinate
    // one: by the setuid helpers, which check that the user has them.
    const std::string inside = std::to_string(SandboxPlan::kInsideId);
    const std::string target = std::to_string(pid);
    for (const auto& [helper, own, other] :
         {std::tuple{kNewUidMap, plan.toolUid(), plan.outsideUid()},
          std::tuple{kNewGidMap, plan.toolGid(), plan.outsideGid()}}) {
      std::vector<std::string> words = {
          helper, target, "0", std::to_string(own), "1", inside, std::to_string(other), "1"};
      std::vector<char*> argv;
      argv.reserve(words.size() + 1);
      for (std::string& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
      pid_t child = 0;
      const int spawned = ::posix_spawn(&child, helper, &actions, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&actions);
      int status = 0;
      if (spawned != 0) {
        errno = spawned;
        return false;
      }
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        errno = EPERM;
        return false;
      }
    }
    return true;
  }
  const std::string proc = "/proc/" + std::to_string(pid) + "/";
  const std::string id = std::to_string(SandboxPlan::kInsideId);
  const std::string root = plan.mapsGroups() ? "0 0 1\n" : "";
  return (plan.mapsGroups() || writeFile(proc + "setgroups", "deny")) &&
         writeFile(proc + "uid_map",
                   root + id + " " + std::to_string(plan.outsideUid()) + " 1\n") &&
         writeFile(proc + "gid_map", root + id + " " + std::to_string(plan.outsideGid()) + " 1\n");
}

std::mutex fallback_mutex;
bool fallback_said = false;
bool identity_said = false;

}  // namespace

bool makePipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

Subprocess::~Subprocess() {
  if (running()) kill();
  if (report_fd_ >= 0) ::close(report_fd_);
}

bool Subprocess::spawn(const SpawnRequest& request) {
  if (request.descriptors.size() > 16) {
    error_ = "too many descriptors";
    return false;
  }
  becomeSubreaper();
  if (request.sandbox == SandboxMode::kOff) return spawnPlain(request);
  const SpawnResult got = spawnSandboxed(request);
  if (got == SpawnResult::kStarted) return true;
  // Only a kernel that refuses the namespaces leaves a run without its
  // sandbox, and only where it is not required.
  if (got != SpawnResult::kNoNamespaces || request.sandbox == SandboxMode::kRequired) {
    if (got != SpawnResult::kProgramFailed) error_ = request.path + " in its sandbox: " + error_;
    return false;
  }
  {
    const std::lock_guard<std::mutex> lock(fallback_mutex);
    if (!fallback_said) {
      fallback_said = true;
      std::fprintf(stderr,
                   "%s: no sandbox for the component server (%s); it runs with the tool's "
                   "rights\n",
                   program_invocation_short_name, error_.c_str());
    }
  }
  return spawnPlain(request);
}

bool Subprocess::spawnPlain(const SpawnRequest& request) {
  const ExecLine line(request.path, request);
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
  if (pid == 0) {
    startChild(request, parent, line.argv.data(), line.envp.data(), line.from, error_pipe[1]);
  }
  ::close(error_pipe[1]);
  // Set here too, so that the group exists whichever of the two runs first.
  ::setpgid(pid, pid);
  pid_ = pid;
  SpawnError error;
  const bool failed = readWhole(error_pipe[0], &error, sizeof error);
  ::close(error_pipe[0]);
  if (failed) {
    wait(-1);
    pid_ = -1;
    error_ = request.path + ": " + std::strerror(error.error);
    return false;
  }
  has_clock_ = ::clock_getcpuclockid(pid, &clock_) == 0;
  return true;
}

SpawnResult Subprocess::spawnSandboxed(const SpawnRequest& request) {
  std::string why;
  std::string path = request.path;
  if (path.find('/') == std::string::npos) {
    error_ = request.path + ": not a path";
    return SpawnResult::kProgramFailed;
  }
  SandboxOptions options;
  if (request.limits.memory_mib > 0) {
    options.tmp_bytes = request.limits.memory_mib << 20;
    options.memory_bytes = request.limits.memory_mib << 20;
  }
  options.refuse_processes = request.refuse_processes;
  options.files = request.files;
  options.fail_at = request.fail_at;
  SandboxPlan plan;
  const bool prepared = plan.prepare(path, options, why, request.also_visible);
  if (!plan.identityNote().empty()) {
    const std::lock_guard<std::mutex> lock(fallback_mutex);
    if (!identity_said) {
      identity_said = true;
      std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, plan.identityNote().c_str());
    }
  }
  if (!prepared) {
    error_ = why;
    // A program that is not there is not the sandbox's failure.
    bool missing = why.rfind(path, 0) == 0;
    for (const std::string& also : request.also_visible)
      missing = missing || why.rfind(also, 0) == 0;
    return missing ? SpawnResult::kProgramFailed : SpawnResult::kSandboxFailed;
  }
  // Inside, the program is found where it really lies.
  char real[PATH_MAX];
  if (::realpath(path.c_str(), real) != nullptr) path = real;
  const ExecLine line(path, request);
  SpawnRequest exec_request = request;
  exec_request.search_path = false;
  SandboxPipes pipes;
  if (!pipes.make()) {
    error_ = std::string("cannot make a pipe: ") + std::strerror(errno);
    pipes.closeAll();
    return SpawnResult::kSandboxFailed;
  }
  constexpr unsigned long kFlags = CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWNET |
                                   CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWCGROUP;
  const pid_t pid = plan.failsAt(SandboxStep::kClone)
                        ? (errno = EPERM, -1)
                        : static_cast<pid_t>(
                              ::syscall(SYS_clone, kFlags | SIGCHLD, nullptr, nullptr, nullptr, 0));
  if (pid < 0) {
    error_ = std::string("the kernel refuses new namespaces: ") + std::strerror(errno);
    pipes.closeAll();
    return SpawnResult::kNoNamespaces;
  }
  if (pid == 0) {
    startSandbox(exec_request, plan, line.argv.data(), line.envp.data(), line.from, pipes);
  }
  ::setpgid(pid, pid);
  pid_ = pid;
  // The tool keeps the ends it reads of error and report, and the ends it
  // writes of mapped and go.
  for (int* fd : {&pipes.error[1], &pipes.report[1], &pipes.mapped[0], &pipes.go[0]}) {
    ::close(*fd);
    *fd = -1;
  }
  const SpawnResult started = awaitSandbox(plan, pipes, request.path);
  pipes.closeAll();
  return started;
}

// The tool's side of the sandbox's start, after the clone: its ids mapped
// when its init asks, the server's process found, then told to go; what
// its exec said, read.
SpawnResult Subprocess::awaitSandbox(const SandboxPlan& plan, SandboxPipes& pipes,
                                     const std::string& path) {
  const auto abandon = [&](const std::string& text) {
    kill();
    pid_ = -1;
    program_ = -1;
    ended_ = false;
    error_ = text;
    return SpawnResult::kSandboxFailed;
  };
  const auto failed = [&](SandboxStep step, uint32_t index, int error) {
    return abandon(plan.describe(step, index) + ": " + std::strerror(error));
  };
  SandboxReport report{};
  if (!readWhole(pipes.report[0], &report, sizeof report) || report.what != SandboxReport::kMapMe) {
    return failed(SandboxStep::kFirst, ~0U, EPIPE);
  }
  if (plan.failsAt(SandboxStep::kIdMaps)) return failed(SandboxStep::kIdMaps, ~0U, EPERM);
  if (!mapIds(pid_, plan)) return failed(SandboxStep::kIdMaps, ~0U, errno);
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(pipes.mapped[1], &byte, 1);
  if (!readWhole(pipes.report[0], &report, sizeof report)) {
    return failed(SandboxStep::kFirst, ~0U, EPIPE);
  }
  if (report.what == SandboxReport::kFailed) {
    return failed(report.step, report.index, report.status);
  }
  const std::vector<pid_t> children = childrenOf("/proc", pid_);
  if (report.what != SandboxReport::kReady || children.size() != 1) {
    return failed(SandboxStep::kFindServer, ~0U, ESRCH);
  }
  program_ = children[0];
  has_clock_ = ::clock_getcpuclockid(program_, &clock_) == 0;
  [[maybe_unused]] const ssize_t m = ::write(pipes.go[1], &byte, 1);
  [[maybe_unused]] const ssize_t k = ::write(pipes.mapped[1], &byte, 1);
  ::close(pipes.go[1]);
  pipes.go[1] = -1;
  SpawnError error;
  if (readWhole(pipes.error[0], &error, sizeof error)) {
    if (error.step != SandboxStep::kExec) return failed(error.step, error.index, error.error);
    abandon(path + ": " + std::strerror(error.error));
    return SpawnResult::kProgramFailed;  // the program's failure, not the sandbox's
  }
  report_fd_ = pipes.report[0];
  pipes.report[0] = -1;
  return SpawnResult::kStarted;
}

// Once the waited-for process has ended: in a sandbox, the server's own end
// as its init reported it.
void Subprocess::ended() {
  ended_ = true;
  if (report_fd_ < 0) return;
  setNonBlocking(report_fd_);
  SandboxReport report{};
  if (::read(report_fd_, &report, sizeof report) == static_cast<ssize_t>(sizeof report) &&
      report.what == SandboxReport::kEnded) {
    status_ = report.status;
    usage_ = report.usage;
    tmp_peak_ = report.tmp_peak;
    all_cpu_ns_ = report.all_cpu_ns;
    over_memory_ = report.over_memory != 0;
  }
  ::close(report_fd_);
  report_fd_ = -1;
}

double Subprocess::cpuSeconds() const {
  if (ended_) return std::max(secondsOf(usage_.ru_utime) + secondsOf(usage_.ru_stime), killed_cpu_);
  timespec t{};
  if (!has_clock_ || clock_gettime(clock_, &t) != 0) return 0;
  return secondsOf(t);
}

double Subprocess::treeCpuSeconds() const {
  if (ended_) return std::max(cpuSeconds(), sandboxCpuSeconds());
  if (pid_ <= 0) return cpuSeconds();
  double total = 0;
  std::vector<pid_t> todo = {pid_};
  for (size_t i = 0; i < todo.size() && i < 4096; ++i) {
    ProcStat stat;
    if (!readProcStat("/proc", todo[i], stat)) continue;  // gone, and its children with it
    total += stat.cpu_seconds + stat.reaped_seconds;
    // A process of one thread: its children are that thread's.
    const std::vector<pid_t> children = stat.threads == 1
                                            ? childrenOfThread("/proc", todo[i], todo[i])
                                            : childrenOf("/proc", todo[i]);
    todo.insert(todo.end(), children.begin(), children.end());
  }
  return std::max(total, cpuSeconds());
}

bool Subprocess::poll() {
  if (pid_ <= 0 || ended_) return ended_;
  const pid_t got = ::wait4(pid_, &status_, WNOHANG, &usage_);
  if (got == pid_) ended();
  return ended_;
}

bool Subprocess::wait(double seconds) {
  if (pid_ <= 0 || ended_) return ended_;
  if (seconds < 0) {
    while (::wait4(pid_, &status_, 0, &usage_) < 0) {
      if (errno != EINTR) return false;
    }
    ended();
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
  if (pid_ <= 0 || ended_) return;
  // The sandbox's init dies with its server and reports nothing: the
  // server's CPU time is read before.
  killed_cpu_ = cpuSeconds();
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
std::vector<pid_t> children() { return childrenOf("/proc", ::getpid()); }

pid_t parentOf(pid_t pid) {
  ProcStat stat;
  return readProcStat("/proc", pid, stat) ? stat.parent : 0;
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
    for (const pid_t pid : pids) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
}

bool isDescendant(pid_t pid, pid_t group) {
  if (pid <= 0) return false;
  if (group > 0 && ::getpgid(pid) == group) return true;
  const pid_t self = ::getpid();
  for (int depth = 0; depth < 64 && pid > 1; ++depth) {
    pid = parentOf(pid);
    if (pid == self) return true;
  }
  return false;
}

}  // namespace ordtest
