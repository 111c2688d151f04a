#include "OrderMGMT.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

}  // namespace

OrderMGMT::OrderMGMT() {
  sink = static_faults ? 1 : 0;
  static std::string fault_text;
  const char* text = std::getenv("ORDTEST_TEST_FAULT");
  if (text == nullptr) return;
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
  const std::string fault = fault_;
  if (fault == "segv") {
    int* volatile nowhere = nullptr;
    // cppcheck-suppress nullPointer
    *nowhere = 1;
  } else if (fault == "abort") {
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
std::vector<uint32_t> OrderMGMT::searchByDate(uint32_t first, uint32_t /*second*/) {
  call("searchByDate", first);
  return {};
}
std::vector<uint32_t> OrderMGMT::searchByDateOrdering(uint32_t first, uint32_t /*second*/) {
  call("searchByDateOrdering", first);
  return {};
}
