#include "OrderMGMT.h"

void OrderMGMT::addOrder(uint32_t /*first*/, uint32_t /*second*/) {}

void OrderMGMT::deleteOrders(uint32_t /*first*/, uint32_t /*second*/) {}

std::vector<uint32_t> OrderMGMT::searchByDate(uint32_t /*first*/, uint32_t /*second*/) {
  return {};
}

std::vector<uint32_t> OrderMGMT::searchByDateOrdering(uint32_t /*first*/, uint32_t /*second*/) {
  return {};
}
