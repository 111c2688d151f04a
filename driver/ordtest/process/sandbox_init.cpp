// The sandbox's first process once the root is built: what it hides of
// the tool, and its watch over the server (what /tmp, /dev/shm and the
// processes hold, the server's end, what every process used).
#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

#include "ordtest/process/proc.h"
#include "ordtest/process/sandbox.h"

namespace ordtest {

// Where this process's command line and environment lie, for the init to
// blank them: it is a clone of the tool, and /proc/1/cmdline and environ
// would show the tool's (the case's path, the user's variables).
void SandboxPlan::findToolsText(std::array<uint64_t, 4>& text) {
  text.fill(0);
  const std::string line = readSmall("/proc/self/stat");
  // The fields after the name, which ends at the last ')', from 3 on;
  // arg_start, arg_end, env_start and env_end are 48 to 51.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return;
  const char* at = line.c_str() + close + 1;
  uint64_t read[4] = {};
  for (int number = 3; number <= 51; ++number) {
    while (*at == ' ') ++at;
    if (*at == '\0' || *at == '\n') return;
    const char* end = at;
    while (*end != ' ' && *end != '\0' && *end != '\n') ++end;
    if (number >= 48) {
      const auto [rest, error] = std::from_chars(at, end, read[number - 48]);
      if (error != std::errc() || rest != end) return;
    }
    at = end;
  }
  if (read[0] <= read[1] && read[2] <= read[3]) {
    std::copy(std::begin(read), std::end(read), text.begin());
  }
}

void SandboxPlan::hideToolsText() const {
  for (int i = 0; i < 4; i += 2) {
    if (tool_text_[i] != 0 && tool_text_[i + 1] > tool_text_[i]) {
      // An address read from /proc/self/stat: the cast is the point.
      std::memset(reinterpret_cast<void*>(tool_text_[i]), 0,  // NOLINT(performance-no-int-to-ptr)
                  static_cast<size_t>(tool_text_[i + 1] - tool_text_[i]));
    }
  }
}

namespace {

// What the sandbox's /tmp and /dev/shm hold, in bytes. Signal-safe.
uint64_t tmpHeld() {
  uint64_t bytes = 0;
  for (const char* folder : {"/tmp", "/dev/shm"}) {
    struct statfs info {};
    if (::statfs(folder, &info) == 0 && info.f_blocks >= info.f_bfree) {
      bytes +=
          static_cast<uint64_t>(info.f_blocks - info.f_bfree) * static_cast<uint64_t>(info.f_bsize);
    }
  }
  return bytes;
}

// The resident memory of every process of the sandbox but this one (their
// second fields of statm, in pages), in bytes. Signal-safe.
uint64_t residentOfAll() {
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return 0;
  uint64_t pages = 0;
  alignas(8) char entries[4096];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, proc, entries, sizeof entries);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      if (name[0] < '0' || name[0] > '9' || (name[0] == '1' && name[1] == '\0')) continue;
      char path[300];
      size_t length = 0;
      for (; length < 200 && name[length] != '\0'; ++length) path[length] = name[length];
      if (name[length] != '\0') continue;
      std::memcpy(path + length, "/statm", sizeof "/statm");
      const int fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char text[128];
      const ssize_t got = ::read(fd, text, sizeof text - 1);
      ::close(fd);
      if (got <= 0) continue;
      text[got] = '\0';
      const char* field = text;
      while (*field != '\0' && *field != ' ') ++field;
      uint64_t resident = 0;
      for (++field; *field >= '0' && *field <= '9'; ++field) {
        resident = resident * 10 + static_cast<uint64_t>(*field - '0');
      }
      pages += resident;
    }
  }
  ::close(proc);
  return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

void SandboxPlan::superviseAsInit(pid_t server, int report_fd) const {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  sigset_t child;
  sigemptyset(&child);
  sigaddset(&child, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &child, nullptr);
  SandboxReport report{};
  report.what = SandboxReport::kEnded;
  for (;;) {
    int status = 0;
    rusage usage{};
    const pid_t got = ::wait4(-1, &status, WNOHANG, &usage);
    if (got == server) {
      report.status = status;
      report.usage = usage;
      break;
    }
    if (got > 0) continue;
    if (got < 0 && errno == ECHILD) break;
    const uint64_t held = tmpHeld();
    report.tmp_peak = std::max(report.tmp_peak, held);
    if (options_.memory_bytes > 0 && held + residentOfAll() > options_.memory_bytes) {
      report.over_memory = 1;
      ::kill(-1, SIGKILL);  // in its namespace: every process but this one
    }
    const timespec pause{0, 20'000'000};
    ::sigtimedwait(&child, nullptr, &pause);
  }
  report.tmp_peak = std::max(report.tmp_peak, tmpHeld());
  // What the server left behind ends with it; what every process used is
  // then this one's children's.
  ::kill(-1, SIGKILL);
  while (::wait4(-1, nullptr, 0, nullptr) > 0 || errno == EINTR) {
  }
  rusage all{};
  ::getrusage(RUSAGE_CHILDREN, &all);
  const auto ns = [](const timeval& t) {
    return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000U +
           static_cast<uint64_t>(t.tv_usec) * 1000U;
  };
  report.all_cpu_ns = ns(all.ru_utime) + ns(all.ru_stime);
  [[maybe_unused]] const ssize_t n = ::write(report_fd, &report, sizeof report);
  _exit(0);
}

}  // namespace ordtest
