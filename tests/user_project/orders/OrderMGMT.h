// The user's order store: orders by date, in a multimap.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

class OrderMGMT {
 public:
  void addOrder(uint32_t date, uint32_t id);
  void deleteOrders(uint32_t from, uint32_t to);
#if defined(ORDERS_WRONG_SIGNATURE)
  std::vector<int> searchByDate(uint32_t from, uint32_t to);
#else
  std::vector<uint32_t> searchByDate(uint32_t from, uint32_t to);
#endif
  std::vector<uint32_t> searchByDateOrdering(uint32_t from, uint32_t to);

 private:
  std::multimap<uint32_t, uint32_t> by_date_;
};
