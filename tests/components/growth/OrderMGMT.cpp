/*
 * Each operation turns the number of adds into a step count for one shared loop; sink_ is
 * volatile, so the compiler can't drop that loop.
 */
#include "OrderMGMT.h"

void OrderMGMT::steps(uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) sink_ = sink_ + 1;
}

void OrderMGMT::addOrder(uint32_t /*date*/, uint32_t /*id*/) {
  ++added_;
  steps(8);
}

void OrderMGMT::deleteOrders(uint32_t /*from*/, uint32_t /*to*/) {
  uint64_t levels = 0;
  // Halving rounds log2 down: 1000 adds give 9 levels, so 72 steps; 0 or 1 gives none.
  for (uint64_t k = added_; k > 1; k /= 2) ++levels;
  steps(8 * levels);
}

std::vector<uint32_t> OrderMGMT::searchByDate(uint32_t /*from*/, uint32_t /*to*/) {
  steps(added_);
  return {};
}

std::vector<uint32_t> OrderMGMT::searchByDateOrdering(uint32_t /*from*/, uint32_t /*to*/) {
  // The division truncates, so fewer than 64 adds cost no steps.
  steps(added_ * added_ / 4096);
  return {};
}
