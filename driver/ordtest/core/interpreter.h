// The command interpreter: carries out the commands of a test case against one
// OrderMGMT and checks search results against the answer file.
//
// A command is a keyword token followed by two operand tokens, whatever those
// contain (a keyword in operand position converts to 0). Tokens in command
// position that are not keywords are skipped. A test case that ends right
// after a keyword does not carry out that command; one that ends right after
// the first operand uses it as the second operand too.
//
// What happens around each command is up to an observer, a policy class (see
// PlainObserver): ordtest's does nothing but compare, the other programs'
// record where each command stands, time it or explain each check. The
// observer's hooks are inline, so ordtest's loop pays nothing for them.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "ordtest/core/answer_checker.h"
#include "ordtest/core/keyword.h"
#include "ordtest/core/order_component.h"
#include "ordtest/core/summary.h"
#include "ordtest/core/token_reader.h"

namespace ordtest {

// One command of a test case: its keyword, its operands as converted and the
// line of its keyword (0 unless the observer tracks lines; the operands of a
// check are converted only then).
struct Command {
  Keyword keyword = Keyword::kNone;
  uint32_t first = 0;
  uint32_t second = 0;
  uint64_t line = 0;
  uint64_t number = 0;  // its place among the case's commands, from 1 (when tracked)
};

// Reads the next command of cases into command, skipping tokens in command
// position that are not keywords; false at the end (a case that ends right
// after a keyword does not carry out that command). With kTracks, the
// command's line and its place are set; with kCheckOperands, a check's
// operands are converted (else read, and left 0 with kTracks). Without kTracks,
// the newlines of the commands read whole are not counted: the reader's
// line() is then for a reader that does not track lines.
//
// on_skipped(token) is called for every token in command position that is
// not a keyword (cases.line() is its line then).
struct IgnoreSkipped {
  void operator()(const Token& /*token*/) const {}
};

// Reads the next command in place, from the reader's lane, when it has the
// usual shape: a keyword, then two operands that are an optional sign and
// up to 16 digits, each after one or two white-space bytes ("\r\n"). Returns
// false, having taken nothing, for anything else; readCommand then reads it
// token by token. Both ways give the same command.
template <bool kTracks, bool kCheckOperands>
inline bool readLaneCommand(TokenReader& cases, Command& command) {
  const char* p = cases.lane<kTracks>();
  if (p == nullptr) return false;
  const KeywordMatch keyword = matchKeyword(p);
  if (keyword.keyword == Keyword::kNone) return false;
  uint64_t newlines = 0;  // between the keyword and the last operand
  const char* q = TokenReader::gap<kTracks>(p + keyword.length, newlines);
  if (q == nullptr) return false;
  const char* first_end;
  const char* second_end;
  if (!kCheckOperands && keyword.keyword == Keyword::kCheckCorrectness) {
    // A check's operands, when nobody reads them, are only stepped over
    // (their own branch: converting them too is slower).
    const auto skip = [](const char* t) -> const char* {
      for (const char* end = t + 1; end < t + 24; ++end) {
        if (isSpaceByte(*end)) return end;
      }
      return nullptr;
    };
    first_end = skip(q);
    if (first_end == nullptr || (q = TokenReader::gap<kTracks>(first_end, newlines)) == nullptr) {
      return false;
    }
    second_end = skip(q);
    if (second_end == nullptr) return false;
    if constexpr (kTracks) command.first = command.second = 0;
  } else {
    const Operand first = readOperand(q);
    if (first.end == nullptr || (q = TokenReader::gap<kTracks>(first.end, newlines)) == nullptr) {
      return false;
    }
    const Operand second = readOperand(q);
    if (second.end == nullptr) return false;
    command.first = first.value;
    command.second = second.value;
    second_end = second.end;
  }
  command.keyword = keyword.keyword;
  if constexpr (kTracks) {
    command.line = cases.laneLine();
    ++command.number;
  }
  cases.take<kTracks>(second_end, newlines);
  return true;
}

template <bool kTracks, bool kCheckOperands = kTracks, class OnSkipped = IgnoreSkipped>
inline bool readCommand(TokenReader& cases, Token& token, Command& command,
                        OnSkipped&& on_skipped = {}) {
  if (readLaneCommand<kTracks, kCheckOperands>(cases, command)) return true;
  for (;;) {
    if (!cases.next(token)) return false;
    command.keyword = keywordOf(token);
    if (command.keyword != Keyword::kNone) break;
    on_skipped(token);
  }
  if constexpr (kTracks) {
    command.line = cases.line();
    ++command.number;
  }
  if (!cases.next(token)) return false;
  if (!kCheckOperands && command.keyword == Keyword::kCheckCorrectness) {
    cases.next(token);  // the operands of a check are read and ignored
    if constexpr (kTracks) command.first = command.second = 0;
    return true;
  }
  command.first = token.value();
  command.second = cases.next(token) ? token.value() : command.first;
  return true;
}

// The observer ordtest uses: compare() and nothing more.
struct PlainObserver {
  // Whether commands carry their line and a check's operands.
  static constexpr bool kTracksCommands = false;
  // Called before and after the call into the component of an add, delete
  // or search, and around the checking of a check.
  void begin(const Command& /*command*/) {}
  void end(const Command& /*command*/) {}
  // Called after a search, whose result has replaced the result list.
  void searched(const Command& /*command*/) {}
  // Carries out a check: reads the next entry of answers into expected and
  // returns whether it equals actual.
  template <class Actual>
  bool check(TokenReader& answers, std::vector<uint32_t>& expected, const Actual& actual,
             const Command& /*command*/) {
    return compare(answers, expected, actual);
  }
  // Returns true to end the run after the current check.
  bool stopped() const { return false; }
};

// Makes the call of an add, a delete or a search on order; a search's values
// replace result. A check (carried out by the caller) and kNone call nothing.
// Inlined early, so that ordtest's loop compiles as if the switch stood in it.
template <class Component, class Result>
[[gnu::always_inline]] inline void callComponent(Component& order, const Command& command,
                                                 Result& result) {
  switch (command.keyword) {
    case Keyword::kAddOrder:
      order.addOrder(command.first, command.second);
      break;
    case Keyword::kDeleteOrders:
      order.deleteOrders(command.first, command.second);
      break;
    case Keyword::kSearchByDate:
      result = order.searchByDate(command.first, command.second);
      break;
    case Keyword::kSearchByDateOrdering:
      result = order.searchByDateOrdering(command.first, command.second);
      break;
    case Keyword::kCheckCorrectness:
    case Keyword::kNone:
      break;
  }
}

// Carries out every command of cases against order (an OrderMGMT, or in tests
// anything with the same four member functions), checking against answers,
// and counts the checks run and passed in counts as it goes. Stops early when
// a read of answers fails (the caller tells a read error from the end by
// failed()) or when the observer says so.
template <class Component, class Observer>
void runCommands(TokenReader& cases, TokenReader& answers, Component& order, Observer& observer,
                 CheckCounts& counts) {
  // A component's list, or the values of one called through its adapter.
  using Result = std::decay_t<decltype(order.searchByDate(uint32_t{}, uint32_t{}))>;
  if constexpr (!std::is_same_v<Result, FoundValues>) requireOrderComponent<Component>();
  Result result{};
  std::vector<uint32_t> expected;
  Token token;
  Command command;
  while (readCommand<Observer::kTracksCommands>(cases, token, command)) {
    if (command.keyword == Keyword::kCheckCorrectness) {
      observer.begin(command);
      ++counts.run;
      if (observer.check(answers, expected, result, command)) ++counts.passed;
      observer.end(command);
      if (answers.failed() || observer.stopped()) break;
      continue;
    }
    observer.begin(command);
    callComponent(order, command, result);
    observer.end(command);
    if (isSearch(command.keyword)) observer.searched(command);
  }
}

// As above, and returns the counts.
template <class Component, class Observer>
CheckCounts runCommands(TokenReader& cases, TokenReader& answers, Component& order,
                        Observer& observer) {
  CheckCounts counts;
  runCommands(cases, answers, order, observer, counts);
  return counts;
}

}  // namespace ordtest
