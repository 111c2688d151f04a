#include "OrderMGMT.h"

#include <algorithm>
#include <csignal>

// The planted faults, one at a time (TREE_FAULT_<name>):
//   REVERSED_DELETE  a delete whose range is reversed deletes everything
//   TOP_DATE         ranges end at to + 1, which wraps at 2^32 - 1
//   READDED          an order deleted once is not added again
//   STALE_SEARCH     a search repeated returns its first result, whatever changed
//   COMPACTION       the 64th delete also drops the first order held
//   SAME_IDS         the ordered search drops repeated ids
//   CROWDED_DATE     a date holds 1000 orders at most
//   KEEPS_LAST_DATE  a delete keeps the last date of its range
//   SIGNED_IDS       the ordered search sorts ids as signed numbers
//   REFILL_CRASH     an add to a store a delete emptied crashes (SIGSEGV)

void OrderMGMT::addOrder(uint32_t date, uint32_t id) {
#if defined(TREE_FAULT_READDED)
  if (deleted_.count({date, id}) > 0) return;
#endif
#if defined(TREE_FAULT_CROWDED_DATE)
  if (by_date_.count(date) >= 1000) return;
#endif
#if defined(TREE_FAULT_REFILL_CRASH)
  if (emptied_) std::raise(SIGSEGV);  // as a write through null would
#endif
  by_date_.emplace(date, id);
}

void OrderMGMT::deleteOrders(uint32_t from, uint32_t to) {
#if defined(TREE_FAULT_REVERSED_DELETE)
  if (from > to) {
    by_date_.clear();
    return;
  }
#endif
  if (from > to) return;
#if defined(TREE_FAULT_COMPACTION)
  if (++deletes_ == 64 && !by_date_.empty()) by_date_.erase(by_date_.begin());
#endif
#if defined(TREE_FAULT_READDED)
  for (auto it = by_date_.lower_bound(from); it != by_date_.end() && it->first <= to; ++it) {
    deleted_.insert({it->first, it->second});
  }
#endif
  const bool held = !by_date_.empty();
#if defined(TREE_FAULT_KEEPS_LAST_DATE)
  by_date_.erase(by_date_.lower_bound(from), by_date_.lower_bound(to));
#elif defined(TREE_FAULT_TOP_DATE)
  by_date_.erase(by_date_.lower_bound(from), by_date_.lower_bound(to + 1));
#else
  by_date_.erase(by_date_.lower_bound(from), by_date_.upper_bound(to));
#endif
  emptied_ = emptied_ || (held && by_date_.empty());
}

std::vector<uint32_t> OrderMGMT::searchByDate(uint32_t from, uint32_t to) {
#if defined(TREE_FAULT_STALE_SEARCH)
  if (cached_range_ == std::make_pair(from, to)) return cached_;
#endif
  std::vector<uint32_t> ids;
  if (from > to) return ids;
#if defined(TREE_FAULT_TOP_DATE)
  const auto end = by_date_.lower_bound(to + 1);
#else
  const auto end = by_date_.upper_bound(to);
#endif
  for (auto it = by_date_.lower_bound(from); it != end; ++it) ids.push_back(it->second);
#if defined(TREE_FAULT_STALE_SEARCH)
  cached_range_ = {from, to};
  cached_ = ids;
#endif
  return ids;
}

std::vector<uint32_t> OrderMGMT::searchByDateOrdering(uint32_t from, uint32_t to) {
  std::vector<uint32_t> ids = searchByDate(from, to);
#if defined(TREE_FAULT_SIGNED_IDS)
  std::sort(ids.begin(), ids.end(), [](uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a) < static_cast<int32_t>(b);
  });
#else
  std::sort(ids.begin(), ids.end());
#endif
#if defined(TREE_FAULT_SAME_IDS)
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
#endif
  return ids;
}
