// An OrderMGMT on an ordered multimap from date to id: every operation costs
// O(log n) in the orders held, plus what it returns or removes. The
// benchmarks' logarithmic component.
//
// Built with TREE_FAULT set to one of the names below, it has one fault of
// a kind real components have (the hunt and shrink benchmarks plant them).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <utility>
#include <vector>

class OrderMGMT {
 public:
  void addOrder(uint32_t date, uint32_t id);
  void deleteOrders(uint32_t from, uint32_t to);
  std::vector<uint32_t> searchByDate(uint32_t from, uint32_t to);
  std::vector<uint32_t> searchByDateOrdering(uint32_t from, uint32_t to);

 private:
  std::multimap<uint32_t, uint32_t> by_date_;
  // What some of the faults keep.
  std::set<std::pair<uint32_t, uint32_t>> deleted_;
  std::vector<uint32_t> cached_;
  std::pair<uint32_t, uint32_t> cached_range_{1, 0};
  uint64_t deletes_ = 0;
  bool emptied_ = false;
  uint64_t dates_ = 0;  // distinct dates held
  uint64_t deletes_in_row_ = 0;
  uint16_t adds_ = 0;
  std::deque<uint32_t> ring_;  // ID_RING: the latest 3,000 distinct ids
  std::set<uint32_t> ring_ids_;
  uint64_t datesIn(uint32_t from, uint32_t to) const;
};
