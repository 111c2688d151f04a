#include "OrderMGMT.h"

#include <algorithm>
#include <csignal>

// The faults that need the distinct dates held count them; the others
// spend nothing on it.
#if defined(TREE_FAULT_MANY_DATES) || defined(TREE_FAULT_RESIZE)
constexpr bool kCountsDates = true;
#else
constexpr bool kCountsDates = false;
#endif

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
//   SPIN_ONE_DATE    a search of one date that holds two orders or more spins
//   DELETE_RUN       the 20th delete in a row (no add or search between)
//                    deletes every order
//   MANY_DATES       with more than 2,000 distinct dates held, a search drops
//                    its first id
//   WRAP_COUNT       a 16-bit count of adds wraps: the 65,536th add is lost
//   RESIZE           the add that makes 1,024 distinct dates held loses the
//                    orders of the first date (a resize that drops a bucket)
//   FULL_RANGE       a search counts the dates of its range in 32 bits: the
//                    span of 0 to 4294967295 wraps to 0, and finds nothing
//   DEEP_DELETE      a delete takes its orders out by a recursion one level
//                    per order: a stack overflow past about 10^5 of them
//   ID_RING          ids are kept in a ring of 3,000 slots: an order whose id
//                    fell out of it (3,000 newer distinct ids added) is not found
// or one operation of another growth (TREE_GROWTH_<name>), for the scale
// benchmark:
//   LINEAR_SEARCH     SearchByDate finds its range with std::lower_bound over
//                     the map's iterators: O(n) steps, beside the tree's O(log n)
//   SORTED_SEARCH     SearchByDateOrdering sorts every order held: O(n log n)
//   QUADRATIC_SEARCH  SearchByDate compares every order with every other: O(n^2)

// The distinct dates in [from, to], as a delete of that range drops them.
uint64_t OrderMGMT::datesIn(uint32_t from, uint32_t to) const {
  uint64_t dates = 0;
  for (auto it = by_date_.lower_bound(from); it != by_date_.end() && it->first <= to;
       it = by_date_.upper_bound(it->first)) {
    ++dates;
  }
  return dates;
}

#if defined(TREE_FAULT_DEEP_DELETE)
// Takes out [it, end) after what follows it: one frame for each order.
[[gnu::noinline]] void eraseFrom(std::multimap<uint32_t, uint32_t>& orders,
                                 std::multimap<uint32_t, uint32_t>::iterator it,
                                 std::multimap<uint32_t, uint32_t>::iterator end) {
  if (it == end) return;
  volatile char frame[48] = {};  // a frame of a size a real recursion has
  eraseFrom(orders, std::next(it), end);
  frame[0] = 1;
  orders.erase(it);
}
#endif

void OrderMGMT::addOrder(uint32_t date, uint32_t id) {
  deletes_in_row_ = 0;
#if defined(TREE_FAULT_ID_RING)
  if (ring_ids_.insert(id).second) {
    ring_.push_back(id);
    if (ring_.size() > 3000) {
      ring_ids_.erase(ring_.front());
      ring_.pop_front();
    }
  }
#endif
  const bool new_date = kCountsDates && by_date_.find(date) == by_date_.end();
#if defined(TREE_FAULT_WRAP_COUNT)
  if (++adds_ == 0) return;
#endif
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
  if (new_date) ++dates_;
#if defined(TREE_FAULT_RESIZE)
  if (new_date && dates_ == 1024) {
    dates_ -= datesIn(by_date_.begin()->first, by_date_.begin()->first);
    by_date_.erase(by_date_.begin()->first);
  }
#endif
}

void OrderMGMT::deleteOrders(uint32_t from, uint32_t to) {
#if defined(TREE_FAULT_REVERSED_DELETE)
  if (from > to) {
    by_date_.clear();
    return;
  }
#endif
  if (from > to) return;
#if defined(TREE_FAULT_DELETE_RUN)
  if (++deletes_in_row_ == 20) {
    by_date_.clear();
    return;
  }
#endif
  if (kCountsDates) dates_ -= datesIn(from, to);
#if defined(TREE_FAULT_COMPACTION)
  if (++deletes_ == 64 && !by_date_.empty()) by_date_.erase(by_date_.begin());
#endif
#if defined(TREE_FAULT_READDED)
  for (auto it = by_date_.lower_bound(from); it != by_date_.end() && it->first <= to; ++it) {
    deleted_.insert({it->first, it->second});
  }
#endif
  const bool held = !by_date_.empty();
#if defined(TREE_FAULT_DEEP_DELETE)
  eraseFrom(by_date_, by_date_.lower_bound(from), by_date_.upper_bound(to));
#elif defined(TREE_FAULT_KEEPS_LAST_DATE)
  by_date_.erase(by_date_.lower_bound(from), by_date_.lower_bound(to));
#elif defined(TREE_FAULT_TOP_DATE)
  by_date_.erase(by_date_.lower_bound(from), by_date_.lower_bound(to + 1));
#else
  by_date_.erase(by_date_.lower_bound(from), by_date_.upper_bound(to));
#endif
  emptied_ = emptied_ || (held && by_date_.empty());
}

std::vector<uint32_t> OrderMGMT::searchByDate(uint32_t from, uint32_t to) {
  deletes_in_row_ = 0;
#if defined(TREE_GROWTH_LINEAR_SEARCH)
  std::vector<uint32_t> found;
  if (from > to) return found;
  const auto first = std::lower_bound(
      by_date_.begin(), by_date_.end(), from,
      [](const std::pair<const uint32_t, uint32_t>& o, uint32_t date) { return o.first < date; });
  for (auto it = first; it != by_date_.end() && it->first <= to; ++it) found.push_back(it->second);
  return found;
#elif defined(TREE_GROWTH_QUADRATIC_SEARCH)
  std::vector<uint32_t> found;
  if (from > to) return found;
  // Every pair of orders compared (for dates held twice, say), then the range.
  std::vector<uint32_t> dates;
  dates.reserve(by_date_.size());
  for (const auto& order : by_date_) dates.push_back(order.first);
  uint64_t twice = 0;
  for (size_t i = 0; i < dates.size(); ++i) {
    for (size_t j = 0; j < i; ++j) twice += dates[i] == dates[j] ? 1 : 0;
  }
  for (auto it = by_date_.lower_bound(from); it != by_date_.end() && it->first <= to; ++it) {
    found.push_back(it->second);
  }
  if (twice == UINT64_MAX) found.clear();  // the count is used
  return found;
#endif
#if defined(TREE_FAULT_STALE_SEARCH)
  if (cached_range_ == std::make_pair(from, to)) return cached_;
#endif
#if defined(TREE_FAULT_SPIN_ONE_DATE)
  if (from == to && by_date_.count(from) >= 2) {
    volatile unsigned spins = 0;  // unsigned: wraps, and never ends
    for (;;) spins = spins + 1;
  }
#endif
  std::vector<uint32_t> ids;
  if (from > to) return ids;
#if defined(TREE_FAULT_FULL_RANGE)
  const uint32_t span = to - from + 1;  // 0 for every date
  if (span == 0) return ids;
#endif
#if defined(TREE_FAULT_TOP_DATE)
  const auto end = by_date_.lower_bound(to + 1);
#else
  const auto end = by_date_.upper_bound(to);
#endif
  for (auto it = by_date_.lower_bound(from); it != end; ++it) {
#if defined(TREE_FAULT_ID_RING)
    if (ring_ids_.count(it->second) == 0) continue;
#endif
    ids.push_back(it->second);
  }
#if defined(TREE_FAULT_MANY_DATES)
  if (dates_ > 2000 && !ids.empty()) ids.erase(ids.begin());
#endif
#if defined(TREE_FAULT_STALE_SEARCH)
  cached_range_ = {from, to};
  cached_ = ids;
#endif
  return ids;
}

std::vector<uint32_t> OrderMGMT::searchByDateOrdering(uint32_t from, uint32_t to) {
#if defined(TREE_GROWTH_SORTED_SEARCH)
  // Every order, sorted by id, then the range picked out.
  std::vector<std::pair<uint32_t, uint32_t>> all;
  all.reserve(by_date_.size());
  for (const auto& [date, id] : by_date_) all.emplace_back(id, date);
  std::sort(all.begin(), all.end());
  std::vector<uint32_t> sorted;
  for (const auto& [id, date] : all) {
    if (date >= from && date <= to) sorted.push_back(id);
  }
  return sorted;
#endif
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
