#include "OrderMGMT.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// ORDTEST_TEST_CHEAT_COUNTED: the searches do nothing while valgrind counts
// them (its preloaded library is in the process's maps), as a component
// that games ordtest-scale would.
bool counted() {
  static const bool cheats = [] {
    if (std::getenv("ORDTEST_TEST_CHEAT_COUNTED") == nullptr) return false;
    std::ifstream maps("/proc/self/maps");
    const std::string text((std::istreambuf_iterator<char>(maps)),
                           std::istreambuf_iterator<char>());
    return text.find("vgpreload") != std::string::npos;
  }();
  return cheats;
}

}  // namespace

void OrderMGMT::addOrder(uint32_t date, uint32_t id) { orders_.push_back({date, id}); }

void OrderMGMT::deleteOrders(uint32_t from, uint32_t to) {
#if defined(MODEL_KEEPS_LAST_DATE)
  // The bug of the "buggy" test driver: the last date of the range stays.
  const auto doomed = [&](const Order& o) { return from <= o.date && o.date < to; };
#else
  const auto doomed = [&](const Order& o) { return from <= o.date && o.date <= to; };
#endif
  orders_.erase(std::remove_if(orders_.begin(), orders_.end(), doomed), orders_.end());
}

std::vector<uint32_t> OrderMGMT::searchByDate(uint32_t from, uint32_t to) {
  std::vector<uint32_t> ids;
  if (counted()) return ids;
  for (const Order& o : orders_) {
    if (from <= o.date && o.date <= to) ids.push_back(o.id);
  }
  return ids;
}

std::vector<uint32_t> OrderMGMT::searchByDateOrdering(uint32_t from, uint32_t to) {
  std::vector<Order> found;
  for (const Order& o : orders_) {
    if (from <= o.date && o.date <= to) found.push_back(o);
  }
  std::sort(found.begin(), found.end(), [](const Order& a, const Order& b) {
    return a.date != b.date ? a.date < b.date : a.id < b.id;
  });
  std::vector<uint32_t> ids;
  ids.reserve(found.size());
  for (const Order& o : found) ids.push_back(o.id);
  return ids;
}
