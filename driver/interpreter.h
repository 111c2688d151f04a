// The command interpreter: carries out the commands of a test case against one
// OrderMGMT and checks search results against the answer file.
//
// A command is a keyword token followed by two operand tokens, whatever those
// contain (a keyword in operand position converts to 0). Tokens in command
// position that are not keywords are skipped. A test case that ends right
// after a keyword does not carry out that command; one that ends right after
// the first operand uses it as the second operand too.
#pragma once

#include <cstdint>
#include <vector>

#include "answer_checker.h"
#include "keyword.h"
#include "summary.h"
#include "token_reader.h"

// The plain checker that ordtest uses: compare() and nothing more. A checker
// is told of every search and carries out every check; ordtest-explain passes
// one that also records where each check stands.
struct PlainChecker {
  static constexpr bool kWantsLines = false;  // whether the line arguments matter
  void searched(Keyword /*keyword*/, uint32_t /*first*/, uint32_t /*second*/, uint64_t /*line*/) {}
  bool check(TokenReader& answers, std::vector<uint32_t>& expected,
             const std::vector<uint32_t>& actual, uint64_t /*line*/) {
    return compare(answers, expected, actual);
  }
};

// Carries out every command of cases against order (an OrderMGMT, or in tests
// anything with the same four member functions), checking against answers,
// and returns the number of checks run and passed. Stops early when a read of
// answers fails; the caller tells a read error from the end by failed().
template <class Component, class Checker>
CheckCounts runCommands(TokenReader& cases, TokenReader& answers, Component& order,
                        Checker& checker) {
  std::vector<uint32_t> result;
  std::vector<uint32_t> expected;
  CheckCounts counts;
  Token token;
  while (cases.next(token)) {
    const Keyword keyword = keywordOf(token);
    if (keyword == Keyword::kNone) continue;
    uint64_t line = 0;
    if constexpr (Checker::kWantsLines) line = cases.line();
    if (!cases.next(token)) break;
    if (keyword == Keyword::kCheckCorrectness) {  // its operands are read and ignored
      cases.next(token);
      ++counts.run;
      if (checker.check(answers, expected, result, line)) ++counts.passed;
      if (answers.failed()) break;
      continue;
    }
    const uint32_t first = token.value();
    const uint32_t second = cases.next(token) ? token.value() : first;
    switch (keyword) {
      case Keyword::kAddOrder:
        order.addOrder(first, second);
        break;
      case Keyword::kDeleteOrders:
        order.deleteOrders(first, second);
        break;
      case Keyword::kSearchByDate:
        result = order.searchByDate(first, second);
        checker.searched(keyword, first, second, line);
        break;
      case Keyword::kSearchByDateOrdering:
        result = order.searchByDateOrdering(first, second);
        checker.searched(keyword, first, second, line);
        break;
      default:
        break;
    }
  }
  return counts;
}
