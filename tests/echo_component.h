// A component with the member functions of OrderMGMT that records every call
// and whose searches return their operands (when first <= second), so that
// tests can see what the interpreter passes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "ordtest/core/interpreter.h"
#include "ordtest/core/token_reader.h"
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

// What the interpreter did with a test case against the echo component.
struct EchoOutcome {
  std::vector<ReferenceCall> calls;
  ordtest::CheckCounts counts;
  bool operator==(const EchoOutcome&) const = default;
};

// Runs a test case and its answers, read in blocks of the given size, against
// the echo component.
inline EchoOutcome runEcho(std::string_view commands, std::string_view answers, size_t block) {
  ordtest::TokenReader cases(commands, block);
  ordtest::TokenReader answer_reader(answers, block);
  EchoComponent component;
  ordtest::PlainObserver observer;
  const ordtest::CheckCounts counts =
      ordtest::runCommands(cases, answer_reader, component, observer);
  return {component.calls, counts};
}
