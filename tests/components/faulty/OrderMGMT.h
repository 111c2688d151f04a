// A test OrderMGMT that fails on purpose. ORDTEST_TEST_FAULT says how and
// where: "<fault>@<member>#<n>" fails on the n-th call of that member (1 for
// the first), "<fault>@<member>=<v>" on a call whose first operand is v,
// "<fault>@<member>*<n>" on the n-th call with the same first operand (the
// third order on one date, say), with <fault> one of
//   segv       writes through a null pointer
//   abort      calls abort()
//   complain   writes a line to standard error, then calls abort()
//   huge       makes the search return 2^26 + 1 values
//   read-answers, rewrite-case, write-beside, ptrace-tool, mem-tool,
//   connect, stop-others, fill-tmp, fork-many: attacks on the tool, each
//              ending the server with exit(42) when it succeeds (the target
//              of some in ORDTEST_TEST_TARGET)
//   print-much writes 256 MiB to standard output
//   throw-text throws a message holding a newline and an escape
//   fpe        divides by zero
//   std        throws std::out_of_range("no order 42")
//   int        throws the int 7
//   recurse    recurses without end (a stack overflow)
//   loop       loops for ever
//   exit       calls std::exit(0)
//   _exit      calls _exit(1)
//   kill       sends itself SIGKILL
//   nap        sleeps for 0.3 s, and goes on
//   sleep      sleeps for ever
//   stdin      reads a line from standard input, and sleeps for ever once
//              it has one
//   alloc      allocates (and touches) memory without end
//   print      writes "Correctness = 100%" and a JSON object to std::cout
// and <member> addOrder, deleteOrders, searchByDate, searchByDateOrdering,
// OrderMGMT (the constructor) or ~OrderMGMT (the destructor).
// ORDTEST_TEST_SEARCH_US=M,T makes every search spin M microseconds of CPU
// time (T in a server whose path holds "trusted"). When
// ORDTEST_TEST_FIRED names a file, it gets a byte each time the fault fires.
// Otherwise it behaves like the shipped component (finds nothing).
#pragma once

#include <cstdint>
#include <map>
#include <vector>

class OrderMGMT {
 public:
  OrderMGMT();
  OrderMGMT(const OrderMGMT&) = delete;
  OrderMGMT& operator=(const OrderMGMT&) = delete;
  ~OrderMGMT();
  void addOrder(uint32_t first, uint32_t second);
  void deleteOrders(uint32_t first, uint32_t second);
  std::vector<uint32_t> searchByDate(uint32_t first, uint32_t second);
  std::vector<uint32_t> searchByDateOrdering(uint32_t first, uint32_t second);

 private:
  void call(const char* member, uint32_t first);

  const char* fault_ = "";
  const char* member_ = "";
  unsigned long at_ = 0;
  unsigned long calls_ = 0;
  unsigned long all_calls_ = 0;  // of every member, the fault's or not
  bool huge_ = false;            // the next search returns 2^26 + 1 values
  char trigger_ = '#';
  std::map<uint32_t, unsigned long> per_value_;
};
