// A component with the member functions of OrderMGMT that records every call
// and whose searches return their operands (when first <= second), so that
// tests can see what the interpreter passes on.
#pragma once

#include <cstdint>
#include <vector>

#include "reference_model.h"

class EchoComponent {
 public:
  void addOrder(uint32_t first, uint32_t second) { calls.push_back({"AddOrder", first, second}); }
  void deleteOrders(uint32_t first, uint32_t second) {
    calls.push_back({"DeleteOrders", first, second});
  }
  std::vector<uint32_t> searchByDate(uint32_t first, uint32_t second) {
    calls.push_back({"SearchByDate", first, second});
    return referenceSearch(true, first, second);
  }
  std::vector<uint32_t> searchByDateOrdering(uint32_t first, uint32_t second) {
    calls.push_back({"SearchByDateOrdering", first, second});
    return referenceSearch(true, first, second);
  }

  std::vector<ReferenceCall> calls;
};
