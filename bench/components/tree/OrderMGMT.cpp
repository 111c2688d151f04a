#include "OrderMGMT.h"

#include <algorithm>

void OrderMGMT::addOrder(uint32_t date, uint32_t id) { by_date_.emplace(date, id); }

void OrderMGMT::deleteOrders(uint32_t from, uint32_t to) {
  if (from > to) return;
  by_date_.erase(by_date_.lower_bound(from), by_date_.upper_bound(to));
}

std::vector<uint32_t> OrderMGMT::searchByDate(uint32_t from, uint32_t to) {
  std::vector<uint32_t> ids;
  if (from > to) return ids;
  for (auto it = by_date_.lower_bound(from), end = by_date_.upper_bound(to); it != end; ++it) {
    ids.push_back(it->second);
  }
  return ids;
}

std::vector<uint32_t> OrderMGMT::searchByDateOrdering(uint32_t from, uint32_t to) {
  std::vector<uint32_t> ids = searchByDate(from, to);
  std::sort(ids.begin(), ids.end());
  return ids;
}
