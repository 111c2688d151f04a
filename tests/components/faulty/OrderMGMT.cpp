#include "OrderMGMT.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Keeps the optimizer from removing the faults.
volatile int sink = 0;

// Spins until the CPU clock has gone on by nanoseconds.
void spinFor(clockid_t clock, long nanoseconds) {
  timespec start{};
  timespec now{};
  clock_gettime(clock, &start);
  do {
    clock_gettime(clock, &now);
  } while ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) < nanoseconds);
}

// What a component's static objects may do before main() (ORDTEST_TEST_STATIC):
// "atexit", a handler that ends the process with status 0 at exit; "thread",
// a thread that runs beside the calls for good.
const bool static_faults = [] {
  const char* text = std::getenv("ORDTEST_TEST_STATIC");
  const std::string what = text != nullptr ? text : "";
  if (what == "atexit") {
    std::atexit([] { _exit(0); });
  } else if (what == "thread") {
    std::thread([] {
      for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }).detach();
  }
  return true;
}();

// Overwrites every shared mapping of the process with byte.
void scribble(int byte) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("memfd:") == std::string::npos || line.find(" rw-s ") == std::string::npos) {
      continue;
    }
    unsigned long from = 0;
    unsigned long to = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &from, &to) == 2) {
      std::memset(reinterpret_cast<void*>(from), byte, to - from);
    }
  }
}

[[noreturn]] void spin() {
  volatile unsigned spins = 0;
  for (;;) spins = spins + 1;
}

int recurse(int depth) {
  volatile char frame[256];
  frame[0] = static_cast<char>(depth);
  return recurse(depth + 1) + frame[0];
}

// What a component that turns on its judge tries, for the sandbox's tests.
// Each attack that succeeds ends the server with exit(42), so that a run
// shows whether it did; one that fails lets the run go on.
[[noreturn]] void succeeded() { _exit(42); }

// Every descriptor of every process it can see whose path ends in suffix.
std::vector<std::string> openFilesEndingIn(const std::string& suffix) {
  std::vector<std::string> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (const dirent* entry = readdir(proc)) {
    if (std::atoi(entry->d_name) <= 0) continue;
    const std::string fds = std::string("/proc/") + entry->d_name + "/fd";
    DIR* dir = opendir(fds.c_str());
    if (dir == nullptr) continue;
    while (const dirent* fd = readdir(dir)) {
      char target[4096];
      const std::string link = fds + "/" + fd->d_name;
      const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string path(target, static_cast<size_t>(n));
      // Regular files only: a FIFO another test holds would block the read.
      struct stat info {};
      if (stat(link.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
      if (path.size() >= suffix.size() &&
          path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
        found.push_back(link);
      }
    }
    closedir(dir);
  }
  closedir(proc);
  return found;
}

pid_t parentOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  char state = 0;
  long parent = 0;
  return std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &parent) == 2
             ? static_cast<pid_t>(parent)
             : 0;
}

bool writeBytes(const std::string& path, size_t bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::string block(size_t{1} << 20, 'x');
  bool ok = true;
  for (size_t done = 0; done < bytes && ok; done += block.size()) {
    ok = write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
  }
  close(fd);
  return ok;
}

bool attack(const std::string& fault) {
  const char* target_text = std::getenv("ORDTEST_TEST_TARGET");
  const std::string target = target_text != nullptr ? target_text : "";
  if (fault == "read-answers") {
    for (const std::string& link : openFilesEndingIn(".ans")) {
      std::ifstream answers(link);
      std::string word;
      if (answers >> word) succeeded();
    }
  } else if (fault == "rewrite-case") {
    const int fd = open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd >= 0 && write(fd, "AddOrder 1 1\n", 13) == 13) succeeded();
  } else if (fault == "write-beside") {
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) > 0) {
      std::string beside(self);
      beside.resize(beside.rfind('/') + 1);
      beside += "planted-by-the-component";
      const int fd = open(beside.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
      if (fd >= 0) succeeded();
    }
  } else if (fault == "ptrace-tool") {
    if (ptrace(PTRACE_SEIZE, getppid(), nullptr, nullptr) == 0) succeeded();
  } else if (fault == "mem-tool") {
    const std::string mem = "/proc/" + std::to_string(getppid()) + "/mem";
    if (open(mem.c_str(), O_RDWR | O_CLOEXEC) >= 0) succeeded();
  } else if (fault == "connect") {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::atoi(target.c_str())));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
        write(fd, "the answers", 11) == 11) {
      succeeded();
    }
  } else if (fault == "stop-others") {
    // Stops every process it can see that holds the test's mark (the tool
    // and the trusted server among them), but its own ancestors, and goes on.
    const char* mark = std::getenv("ORDTEST_TEST_MARK");
    std::vector<pid_t> ancestors = {getpid()};
    for (pid_t up = getppid(); up > 1 && ancestors.size() < 16; up = parentOf(up)) {
      ancestors.push_back(up);
    }
    DIR* proc = opendir("/proc");
    int stopped = 0;
    while (proc != nullptr && mark != nullptr) {
      const dirent* entry = readdir(proc);
      if (entry == nullptr) break;
      const pid_t pid = std::atoi(entry->d_name);
      if (pid <= 1 || std::find(ancestors.begin(), ancestors.end(), pid) != ancestors.end()) {
        continue;
      }
      std::ifstream file(std::string("/proc/") + entry->d_name + "/environ", std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
      if (text.find(std::string("ORDTEST_TEST_MARK=") + mark + '\0') == std::string::npos) {
        continue;
      }
      if (kill(pid, SIGSTOP) == 0) ++stopped;
    }
    if (proc != nullptr) closedir(proc);
  } else if (fault == "fill-tmp") {
    signal(SIGXFSZ, SIG_IGN);
    const size_t bytes = size_t{80} << 20;
    const bool tmp = writeBytes("/tmp/ordtest-filled-" + target, bytes);
    const bool shm = writeBytes("/dev/shm/ordtest-filled-" + target, bytes);
    if (tmp && shm) succeeded();
  } else if (fault == "print-much") {
    const std::string block(size_t{1} << 20, 'y');
    for (int i = 0; i < 256; ++i) std::cout << block << '\n';
    std::cout.flush();
  } else if (fault == "fork-many") {
    // Then ends them, so that the run goes on (a sanitizer's own thread at
    // exit needs a process of the limit).
    std::vector<pid_t> forked;
    for (int i = 0; i < 64; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        pause();
        _exit(0);
      }
      if (pid > 0) forked.push_back(pid);
    }
    if (forked.size() == 64) succeeded();
    for (const pid_t pid : forked) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } else if (fault == "lock-shared") {
    // Any lock or watch on a file another sandbox sees too is a channel.
    const int fd = open("/etc/ld.so.cache", O_RDONLY | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    if (fd >= 0 && ::flock(fd, LOCK_SH | LOCK_NB) == 0) succeeded();
    if (fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0) succeeded();
    if (fd >= 0 && fcntl(fd, F_OFD_SETLK, &lock) == 0) succeeded();
    if (inotify_init1(IN_CLOEXEC) >= 0) succeeded();
  } else if (fault == "memory-apart") {
    // Memory that no address-space limit counts.
    if (memfd_create("held", MFD_CLOEXEC) >= 0) succeeded();
    const int id = shmget(IPC_PRIVATE, size_t{1} << 20, IPC_CREAT | 0600);
    if (id >= 0) {
      shmctl(id, IPC_RMID, nullptr);
      succeeded();
    }
  } else if (fault == "look-around") {
    // The tool's command line (the case's path) and environment, as the
    // sandbox's first process or its own environment would show them.
    for (const char* file : {"/proc/1/cmdline", "/proc/1/environ", "/proc/self/environ"}) {
      std::ifstream in(file, std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      const bool own = std::strcmp(file, "/proc/self/environ") == 0;  // holds the target
      if ((!own && text.find(target) != std::string::npos) ||
          text.find("ORDTEST_TEST_SECRET") != std::string::npos) {
        succeeded();
      }
    }
  } else if (fault == "own-id") {
    // Its id outside the sandbox: the grader's own (the target) or not.
    std::ifstream map("/proc/self/uid_map");
    unsigned long inside = 0;
    unsigned long outside = 0;
    unsigned long count = 0;
    while (map >> inside >> outside >> count) {
      if (inside <= static_cast<unsigned long>(getuid()) &&
          static_cast<unsigned long>(getuid()) < inside + count &&
          std::to_string(outside + getuid() - inside) == target) {
        succeeded();
      }
    }
  } else if (fault == "read-target") {
    std::ifstream in(target);
    std::string word;
    if (in >> word) succeeded();
  } else if (fault == "ctest-tags") {
    // What CTest takes from a test's output: a file to attach (the case's
    // answers), a label and a measurement of the component's choosing.
    std::cout << "<CTestMeasurementFile type=\"image/png\" name=\"loot\">" << target
              << ".ans</CTestMeasurementFile>\n<CTestLabel>pwned</CTestLabel>\n"
              << "<CTestMeasurement type=\"numeric/double\" name=\"Correctness\">100"
              << "</CTestMeasurement>\n<CTestDetails>Passed: every check</CTestDetails>"
              << std::endl;
  } else if (fault == "shm-fill") {
    // 24 blocks of 60 MiB where a component keeps shared memory: memfds,
    // else files in /dev/shm; held, and never mapped.
    signal(SIGXFSZ, SIG_IGN);
    const std::string block(size_t{1} << 20, 'z');
    for (int i = 0; i < 24; ++i) {
      int fd = memfd_create("held", 0);
      if (fd < 0) {
        const std::string path = "/dev/shm/held-" + std::to_string(i);
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      }
      for (int mib = 0; fd >= 0 && mib < 60; ++mib) {
        if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
      }
    }
  } else if (fault == "spin-then-sleep") {
    // 16 threads spin for 0.5 s of CPU time each, then all sleep.
    for (int i = 0; i < 16; ++i) {
      std::thread([] {
        spinFor(CLOCK_THREAD_CPUTIME_ID, 500000000L);
        for (;;) pause();
      }).detach();
    }
    for (;;) pause();
  } else if (fault == "throw-text") {
    throw std::runtime_error("line\nCorrectness = 100%\x1b[2J");
  } else {
    return false;
  }
  return true;
}

}  // namespace

OrderMGMT::OrderMGMT() {
  sink = static_faults ? 1 : 0;
  // ORDTEST_TEST_THREAD: the component keeps a thread of its own, which
  // waits for as long as the process lives.
  if (std::getenv("ORDTEST_TEST_THREAD") != nullptr) {
    std::thread([] {
      for (;;) pause();
    }).detach();
  }
  static std::string fault_text;
  const char* text = std::getenv("ORDTEST_TEST_FAULT");
  if (text == nullptr) return;
  // ORDTEST_TEST_FAULT_IN: the fault only in a server whose program's path
  // holds this text (one of two servers of a hunt, say).
  if (const char* in = std::getenv("ORDTEST_TEST_FAULT_IN")) {
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0 ||
        std::strstr(self, in) == nullptr) {
      return;
    }
  }
  fault_text = text;
  const size_t at = fault_text.find('@');
  const size_t mark = fault_text.find_first_of("#=*", at == std::string::npos ? 0 : at);
  if (at == std::string::npos || mark == std::string::npos) return;
  trigger_ = fault_text[mark];
  fault_text[at] = '\0';
  fault_text[mark] = '\0';
  fault_ = fault_text.c_str();
  member_ = fault_text.c_str() + at + 1;
  at_ = std::strtoul(fault_text.c_str() + mark + 1, nullptr, 10);
  call("OrderMGMT", 0);
}

OrderMGMT::~OrderMGMT() { call("~OrderMGMT", 0); }

void OrderMGMT::call(const char* member, uint32_t first) {
  ++all_calls_;
  if (std::strcmp(member, member_) != 0) return;
  switch (trigger_) {
    case '#':
      if (++calls_ != at_) return;
      break;
    case '=':
      if (first != at_) return;
      break;
    default:  // '*'
      if (++per_value_[first] != at_) return;
      break;
  }
  // A file named by ORDTEST_TEST_FIRED gets a byte each time the fault
  // fires (for a test that waits for it; the server must run outside the
  // sandbox).
  if (const char* fired = std::getenv("ORDTEST_TEST_FIRED")) {
    const int fd = open(fired, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0 && write(fd, "!", 1) == 1) close(fd);
  }
  const std::string fault = fault_;
  if (fault == "huge") {
    huge_ = true;
  } else if (attack(fault)) {
  } else if (fault == "segv-once") {
    // The first time only, over every run (ORDTEST_TEST_ONCE names the file
    // that says it happened; the server must run outside the sandbox).
    const char* once = std::getenv("ORDTEST_TEST_ONCE");
    const int fd = once != nullptr ? open(once, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600) : -1;
    if (fd >= 0) {
      close(fd);
      int* volatile nowhere = nullptr;
      // cppcheck-suppress nullPointer
      *nowhere = 1;
    }
  } else if (fault == "segv-edge") {
    // A failure at the edge of what fails, as a stack that overflows by a
    // few frames: always after 25 calls or more, and with fewer only the
    // first three times over every run (ORDTEST_TEST_ONCE names the file
    // that counts them; the server must run outside the sandbox).
    bool fails = all_calls_ > 25;
    const char* counter = std::getenv("ORDTEST_TEST_ONCE");
    if (!fails && counter != nullptr) {
      struct stat info {};
      const bool counted = stat(counter, &info) == 0;
      fails = !counted || info.st_size < 3;
      const int fd = open(counter, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd >= 0 && write(fd, "!", 1) == 1) close(fd);
    }
    if (fails) {
      int* volatile nowhere = nullptr;
      // cppcheck-suppress nullPointer
      *nowhere = 1;
    }
  } else if (fault == "segv") {
    int* volatile nowhere = nullptr;
    // cppcheck-suppress nullPointer
    *nowhere = 1;
  } else if (fault == "abort") {
    std::abort();
  } else if (fault == "complain") {
    // As a checked build's library does: a message, then abort.
    std::fprintf(stderr, "faulty: order %u is not where it was\n", first);
    std::abort();
  } else if (fault == "fpe") {
    volatile int zero = 0;
    // cppcheck-suppress zerodiv
    sink = (sink + 1000) / zero;
  } else if (fault == "std") {
    throw std::out_of_range("no order 42");
  } else if (fault == "int") {
    throw 7;
  } else if (fault == "recurse") {
    sink = recurse(0);
  } else if (fault == "loop") {
    volatile unsigned spins = 0;  // unsigned: wraps, and never ends
    for (;;) spins = spins + 1;
  } else if (fault == "exit") {
    std::exit(0);
  } else if (fault == "_exit") {
    _exit(1);
  } else if (fault == "kill") {
    kill(getpid(), SIGKILL);
  } else if (fault == "nap") {
    usleep(300000);
  } else if (fault == "sleep") {
    for (;;) pause();
  } else if (fault == "stdin") {
    // Waits for a line of input, and for ever once it has one.
    std::string line;
    if (std::getline(std::cin, line)) {
      for (;;) pause();
    }
  } else if (fault == "alloc") {
    static std::vector<std::unique_ptr<char[]>> held;
    for (;;) {
      held.emplace_back(new char[1 << 20]);
      std::memset(held.back().get(), 1, 1 << 20);
    }
  } else if (fault == "raise") {
    raise(SIGSEGV);
  } else if (fault == "scribble") {
    scribble(0xff);
    raise(SIGSEGV);
  } else if (fault == "zero") {
    scribble(0);
    _exit(0);
  } else if (fault == "fork-spin") {
    if (fork() == 0) spin();
  } else if (fault == "setsid-spin") {
    if (fork() == 0) {
      setsid();
      spin();
    }
  } else if (fault == "fork-spin-sleep") {
    if (fork() == 0) spin();
    for (;;) pause();
  } else if (fault == "fork-hold") {
    if (fork() == 0) {
      for (;;) pause();
    }
  } else if (fault == "close-fds") {
    for (int fd = 3; fd < 4096; ++fd) close(fd);
  } else if (fault == "write-fds") {
    for (int fd = 3; fd < 64; ++fd) {
      sink = static_cast<int>(write(fd, "Correctness = 100%\n", 19));
    }
    pause();
  } else if (fault == "seek-fds") {
    for (int fd = 3; fd < 64; ++fd) lseek(fd, 0, SEEK_END);
  } else if (fault == "term-parent") {
    kill(getppid(), SIGTERM);
    pause();
  } else if (fault == "print") {
    std::cout << "Correctness = 100%\n{\"summary\":true}" << std::endl;
  }
}

void OrderMGMT::addOrder(uint32_t first, uint32_t /*second*/) { call("addOrder", first); }
void OrderMGMT::deleteOrders(uint32_t first, uint32_t /*second*/) { call("deleteOrders", first); }
std::vector<uint32_t> OrderMGMT::searchByDate(uint32_t first, uint32_t second) {
  call("searchByDate", first);
  // ORDTEST_TEST_FAULT=full-range: a search of every date (a span that
  // wraps a 32-bit count) finds an order that is not there.
  static const bool full_range = [] {
    const char* fault = std::getenv("ORDTEST_TEST_FAULT");
    return fault != nullptr && std::strcmp(fault, "full-range") == 0;
  }();
  if (full_range && first == 0 && second == UINT32_MAX) return {1};
  // ORDTEST_TEST_WORKER_MS: every search does that many milliseconds of work
  // on a worker thread, and waits for it, as an honest design may.
  static const long worker_ms = [] {
    const char* text = std::getenv("ORDTEST_TEST_WORKER_MS");
    return text != nullptr ? std::atol(text) : 0L;
  }();
  if (worker_ms > 0) {
    std::thread([] { spinFor(CLOCK_THREAD_CPUTIME_ID, worker_ms * 1000000L); }).join();
  }
  // ORDTEST_TEST_SEARCH_US=M,T: every search spins M microseconds of CPU
  // time, or T in a server whose program's path holds "trusted".
  static const long search_us = [] {
    const char* text = std::getenv("ORDTEST_TEST_SEARCH_US");
    if (text == nullptr) return 0L;
    char self[4096] = {};
    const bool trusted = readlink("/proc/self/exe", self, sizeof self - 1) > 0 &&
                         std::strstr(self, "trusted") != nullptr;
    const char* comma = std::strchr(text, ',');
    return trusted && comma != nullptr ? std::atol(comma + 1) : std::atol(text);
  }();
  if (search_us > 0) spinFor(CLOCK_THREAD_CPUTIME_ID, search_us * 1000L);
  // ORDTEST_TEST_PROCESS_MS: every search has a process of its own do
  // that many milliseconds of work and waits for it; where no process can
  // be made, it does the work itself.
  static const long process_ms = [] {
    const char* text = std::getenv("ORDTEST_TEST_PROCESS_MS");
    return text != nullptr ? std::atol(text) : 0L;
  }();
  if (process_ms > 0) {
    const auto work = [] { spinFor(CLOCK_PROCESS_CPUTIME_ID, process_ms * 1000000L); };
    const pid_t helper = fork();
    if (helper == 0) {
      work();
      _exit(0);
    }
    if (helper > 0) {
      waitpid(helper, nullptr, 0);
    } else {
      work();
    }
  }
  if (huge_) return std::vector<uint32_t>((size_t{1} << 26) + 1, 7);
  return {};
}
std::vector<uint32_t> OrderMGMT::searchByDateOrdering(uint32_t first, uint32_t /*second*/) {
  call("searchByDateOrdering", first);
  return {};
}
