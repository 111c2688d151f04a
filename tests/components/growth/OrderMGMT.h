// An OrderMGMT whose every operation costs a known function of the number
// of orders added so far, k, and does nothing else: addOrder a constant,
// deleteOrders log2 k steps, searchByDate k steps, searchByDateOrdering
// k^2 / 4096 steps (each step one volatile add). It keeps no order and finds
// none; ordtest-scale's tests read its classes from the instructions
// counted.
#pragma once

#include <cstdint>
#include <vector>

class OrderMGMT {
 public:
  void addOrder(uint32_t date, uint32_t id);
  void deleteOrders(uint32_t from, uint32_t to);
  std::vector<uint32_t> searchByDate(uint32_t from, uint32_t to);
  std::vector<uint32_t> searchByDateOrdering(uint32_t from, uint32_t to);

 private:
  void steps(uint64_t count);

  uint64_t added_ = 0;
  volatile uint64_t sink_ = 0;
};
