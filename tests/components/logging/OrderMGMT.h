// A test OrderMGMT that prints every call it receives on standard output and
// whose searches return their operands, built with ordtest_add_driver to
// check what reaches a component end to end.
#pragma once

#include <cstdint>
#include <vector>

class OrderMGMT {
 public:
  void addOrder(uint32_t first, uint32_t second);
  void deleteOrders(uint32_t first, uint32_t second);
  std::vector<uint32_t> searchByDate(uint32_t first, uint32_t second);
  std::vector<uint32_t> searchByDateOrdering(uint32_t first, uint32_t second);
};
