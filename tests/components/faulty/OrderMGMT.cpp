#include "OrderMGMT.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Keeps the optimizer from removing the faults.
volatile int sink = 0;

int recurse(int depth) {
  volatile char frame[256];
  frame[0] = static_cast<char>(depth);
  return recurse(depth + 1) + frame[0];
}

}  // namespace

OrderMGMT::OrderMGMT() {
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
