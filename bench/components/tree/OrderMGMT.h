// An OrderMGMT on an ordered multimap from date to id: every operation costs
// O(log n) in the orders held, plus what it returns or removes. The
// benchmarks' logarithmic component.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

class OrderMGMT {
 public:
  void addOrder(uint32_t date, uint32_t id);
  void deleteOrders(uint32_t from, uint32_t to);
  std::vector<uint32_t> searchByDate(uint32_t from, uint32_t to);
  std::vector<uint32_t> searchByDateOrdering(uint32_t from, uint32_t to);

 private:
  std::multimap<uint32_t, uint32_t> by_date_;
};
