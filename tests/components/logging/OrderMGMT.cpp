/*
 * Each method prints its own name and both operands as one line and keeps nothing between calls,
 * so the output is the sequence of calls.
 */
#include "OrderMGMT.h"

#include <iostream>

namespace {
void log(const char* name, uint32_t first, uint32_t second) {
  // std::endl flushes every line, so calls logged before a crash are not lost in the stream's
  // buffer.
  std::cout << name << ' ' << first << ' ' << second << std::endl;
}
}  // namespace

void OrderMGMT::addOrder(uint32_t first, uint32_t second) { log("addOrder", first, second); }

void OrderMGMT::deleteOrders(uint32_t first, uint32_t second) {
  log("deleteOrders", first, second);
}

std::vector<uint32_t> OrderMGMT::searchByDate(uint32_t first, uint32_t second) {
  log("searchByDate", first, second);
  return {first, second};
}

std::vector<uint32_t> OrderMGMT::searchByDateOrdering(uint32_t first, uint32_t second) {
  log("searchByDateOrdering", first, second);
  return {first, second};
}
