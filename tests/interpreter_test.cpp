#include "ordtest/core/interpreter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "OrderMGMT.h"
#include "echo_component.h"
#include "ordtest/core/summary.h"
#include "random_text.h"
#include "reference_model.h"

namespace {

using namespace ordtest;

using Calls = std::vector<ReferenceCall>;

TEST(Interpreter, CarriesOutCommandsInFileOrder) {
  struct Row {
    const char* name;
    std::string commands;
    std::string answers;
    Calls calls;
    uint64_t run;
    uint64_t passed;
  };
  const Row rows[] = {
      {"each command with operands in order",
       "AddOrder 1 2 DeleteOrders 3 4 SearchByDate 5 6 SearchByDateOrdering 7 8",
       "",
       {{"AddOrder", 1, 2},
        {"DeleteOrders", 3, 4},
        {"SearchByDate", 5, 6},
        {"SearchByDateOrdering", 7, 8}},
       0,
       0},
      {"junk in command position is skipped",
       "3 title AddOrderX addorder AddOrder 9 9 ;",
       "",
       {{"AddOrder", 9, 9}},
       0,
       0},
      {"keyword in operand position is an operand",
       "AddOrder SearchByDate 7 CheckCorrectness 0 0",
       "",
       {{"AddOrder", 0, 7}},
       1,
       1},
      {"operands convert like atoi",
       "AddOrder -1 12ab DeleteOrders x 4294967296",
       "",
       {{"AddOrder", 4294967295U, 12}, {"DeleteOrders", 0, 0}},
       0,
       0},
      {"file ends after a keyword", "AddOrder 1 2 DeleteOrders", "", {{"AddOrder", 1, 2}}, 0, 0},
      {"file ends after a first operand",
       "AddOrder 1 2 DeleteOrders 5",
       "",
       {{"AddOrder", 1, 2}, {"DeleteOrders", 5, 5}},
       0,
       0},
      {"check ends the file after its first operand", "CheckCorrectness 0", "> ;", {}, 1, 1},
      {"check right at the end is not run", "CheckCorrectness", "> ;", {}, 0, 0},
      {"check before any search compares an empty list", "CheckCorrectness 0 0", "> 1 ;", {}, 1, 0},
      {"two checks after one search",
       "SearchByDate 1 2 CheckCorrectness 0 0 CheckCorrectness 0 0",
       "> 1 2 ; > 1 ;",
       {{"SearchByDate", 1, 2}},
       2,
       1},
      {"adds and deletes keep the result",
       "SearchByDate 4 5 AddOrder 0 0 DeleteOrders 0 0 CheckCorrectness 0 0",
       "> 4 5 ;",
       {{"SearchByDate", 4, 5}, {"AddOrder", 0, 0}, {"DeleteOrders", 0, 0}},
       1,
       1},
      {"a later search replaces the result",
       "SearchByDate 4 5 SearchByDateOrdering 9 1 CheckCorrectness 0 0",
       "> ;",
       {{"SearchByDate", 4, 5}, {"SearchByDateOrdering", 9, 1}},
       1,
       1},
      {"three checks, two pass",
       "CheckCorrectness 0 0 CheckCorrectness 0 0 CheckCorrectness 0 0",
       "> ; > 3 ; > ;",
       {},
       3,
       2},
  };
  for (const Row& row : rows) {
    const EchoOutcome got = runEcho(row.commands, row.answers, 5);
    EXPECT_EQ(got.calls, row.calls) << row.name;
    EXPECT_EQ(got.counts.run, row.run) << row.name;
    EXPECT_EQ(got.counts.passed, row.passed) << row.name;
  }
}

TEST(Interpreter, ShippedComponentPassesExactlyTheEmptyEntries) {
  TokenReader cases(
      std::string_view("AddOrder 1 2 SearchByDate 0 4294967295 CheckCorrectness 0 0 "
                       "SearchByDateOrdering 1 1 CheckCorrectness 0 0 "
                       "CheckCorrectness 0 0"));
  TokenReader answers(std::string_view("> ; > 1 ;"));
  OrderMGMT order;
  PlainObserver checker;
  const CheckCounts counts = runCommands(cases, answers, order, checker);
  EXPECT_EQ(counts.run, 3U);
  EXPECT_EQ(counts.passed, 2U);  // the empty entry, and the check with no entry left
}

TEST(Interpreter, MatchesReferenceModelOnRandomText) {
  const char* rounds_env = std::getenv("ORDTEST_DIFF_ROUNDS");
  const int rounds = rounds_env != nullptr ? std::atoi(rounds_env) : 200;
  RandomText random(7);
  for (int round = 0; round < rounds; ++round) {
    const std::string commands = random.make(300);
    const std::string answers = random.make(200);
    const ReferenceRun want = referenceRun(commands, answers, true);
    for (size_t block : {size_t{1}, size_t{7}, size_t{64}, TokenReader::kDefaultBlockBytes}) {
      const EchoOutcome got = runEcho(commands, answers, block);
      ASSERT_EQ(got.calls, want.calls) << "round " << round << ", block " << block;
      ASSERT_EQ(got.counts.run, want.run) << "round " << round << ", block " << block;
      ASSERT_EQ(got.counts.passed, want.passed) << "round " << round << ", block " << block;
    }
  }
}

TEST(Summary, PercentageIsWholeAndExactAtAnyScale) {
  struct Row {
    uint64_t passed;
    uint64_t run;
    uint64_t percent;
  };
  const Row rows[] = {
      {2, 3, 66},
      {1, 1, 100},
      {0, 5, 0},
      {42949673, 42949673, 100},  // passed * 100 overflows 32 bits
      {42949672, 42949673, 99},
      {4000000000ULL, 8000000000ULL, 50},
      {1ULL << 50, 1ULL << 51, 50},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(percentPassed(row.passed, row.run), row.percent) << row.passed << "/" << row.run;
  }
}

TEST(Summary, LinesAsPrinted) {
  EXPECT_EQ(correctnessLine({3, 2}), "Correctness = 66%");
  EXPECT_EQ(correctnessLine({1, 1}), "Correctness = 100%");
  EXPECT_EQ(correctnessLine({4, 0}), "Correctness = 0%");
  EXPECT_EQ(correctnessLine({0, 0}), "Correctness = n/a (no checks were run)");
  EXPECT_EQ(timeLine(0.015), "total CPU time = 0.015");
  struct Row {
    double value;
    const char* text;
  };
  const Row rows[] = {
      {2, "2"},           {0, "0"},           {0.015, "0.015"},         {1.5e-05, "1.5e-05"},
      {0.0001, "0.0001"}, {123456, "123456"}, {1234567, "1.23457e+06"}, {3.14159265, "3.14159"},
      {100, "100"}};
  for (const Row& row : rows) EXPECT_EQ(formatNumber(row.value), row.text) << row.text;
}

}  // namespace
