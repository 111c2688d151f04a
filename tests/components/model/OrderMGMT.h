// A behaving OrderMGMT, written plainly: addOrder(date, id) keeps an order,
// deleteOrders(from, to) drops the orders dated from..to, searchByDate(from,
// to) returns the ids dated from..to in the order they were added, and
// searchByDateOrdering(from, to) the same ids ordered by date, then id. Every
// search walks all the orders, so its cost grows with what the component
// holds (what ordtest-profile must show).
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

class OrderMGMT {
 public:
  void addOrder(uint32_t date, uint32_t id);
  void deleteOrders(uint32_t from, uint32_t to);
  std::vector<uint32_t> searchByDate(uint32_t from, uint32_t to);
  std::vector<uint32_t> searchByDateOrdering(uint32_t from, uint32_t to);

 private:
  struct Order {
    uint32_t date;
    uint32_t id;
  };
  std::deque<Order> orders_;  // a deque: adds never copy what is held
};
