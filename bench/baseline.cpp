// The baseline driver: the same job as ordtest written the straightforward
// way, with iostreams, whole-string tokens, std::atoi and string compares.
// Built against the same component so that the benchmark compares readers.
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "OrderMGMT.h"

namespace {

// Skips tokens up to the next ">" and gathers numbers until ";", leaving the stream just after
// that entry so the next check reads the one that follows. With no entry left, expected stays
// empty, and the check passes only if actual is empty too.
bool compareEntry(std::ifstream& answers, std::vector<uint32_t>& expected,
                  const std::vector<uint32_t>& actual) {
  expected.clear();
  std::string token;
  while (answers >> token) {
    if (token == ">") {
      while (answers >> token && token != ";") {
        // A negative token wraps modulo 2^32, so "-1" becomes 4294967295.
        expected.push_back(static_cast<uint32_t>(std::atoi(token.c_str())));
      }
      break;
    }
  }
  return expected == actual;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cout << "usage: ./baseline TestCase#" << std::endl;
    return 1;
  }
  std::ifstream cases(argv[1]);
  std::ifstream answers(std::string(argv[1]) + ".ans");
  if (!cases.is_open() || !answers.is_open()) {
    std::cout << "TestCase file or answer doesn't exist!" << std::endl;
    return 2;
  }
  OrderMGMT order;
  std::vector<uint32_t> result;
  std::vector<uint32_t> expected;
  std::string token;
  uint64_t run = 0;
  uint64_t passed = 0;
  // The clock starts after both files are open, so the time covers reading, parsing, the component
  // and the comparisons.
  const std::clock_t start = std::clock();
  while (cases >> token) {
    static const std::string kKeywords[] = {"AddOrder", "DeleteOrders", "SearchByDate",
                                            "SearchByDateOrdering", "CheckCorrectness"};
    // The index found here picks the branch below, so the order of kKeywords and the branches must
    // change together. A word that matches none ends at 5 and is skipped alone, without taking
    // operands.
    int command = 0;
    while (command < 5 && token != kKeywords[command]) ++command;
    if (command == 5) continue;
    if (!(cases >> token)) break;
    const auto first = static_cast<uint32_t>(std::atoi(token.c_str()));
    cases >> token;
    const auto second = static_cast<uint32_t>(std::atoi(token.c_str()));
    if (command == 0) {
      order.addOrder(first, second);
    } else if (command == 1) {
      order.deleteOrders(first, second);
    } else if (command == 2) {
      result = order.searchByDate(first, second);
    } else if (command == 3) {
      result = order.searchByDateOrdering(first, second);
    } else {
      // A check's two operands are read but not used; it compares the latest search's result,
      // which is empty before the first search.
      ++run;
      if (compareEntry(answers, expected, result)) ++passed;
    }
  }
  const std::clock_t end = std::clock();
  std::cout << "total CPU time = " << static_cast<double>(end - start) / CLOCKS_PER_SEC
            << std::endl;
  if (run == 0) {
    std::cout << "Correctness = n/a (no checks were run)" << std::endl;
  } else {
    // Whole-number division rounds down: 2 passed of 3 gives 200 / 3 = 66.
    const uint64_t percent = passed * 100 / run;
    std::cout << "Correctness = " << static_cast<double>(percent) << "%" << std::endl;
  }
  return 0;
}
