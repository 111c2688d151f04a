/*
 * Runs command text through the interpreter and checks the component calls it makes, the checks it
 * counts and the summary lines printed from those counts. Hand-written rows and random text both
 * go through runEcho, which returns the recorded calls and counts for a given block size; the
 * random runs are held to referenceRun. Separately, caseLikeText makes realistic input that
 * readCommands reads with large blocks and again with one-byte blocks, and the two readings must
 * agree. Block size must never change a result. The last tests pin percentage rounding and number
 * formatting.
 */
#include "ordtest/core/interpreter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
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
    // Entries of the form "> values ;", used up one per check in order. A check that finds no
    // entry left is compared with an empty list.
    std::string answers;
    // Checks are counted in run and passed, so they never appear among the calls.
    Calls calls;
    // A check counts once it has a first operand; a bare CheckCorrectness at the end of the text
    // leaves this at 0.
    uint64_t run;
    uint64_t passed;
  };
  // Operands arrive as 32-bit unsigned values: -1 becomes 4294967295, 12ab stops at 12, x gives 0
  // and 4294967296 wraps to 0. When the text ends after a first operand, the second repeats it, so
  // DeleteOrders 5 arrives as 5, 5. A check does not use up the search result: after SearchByDate
  // 1 2, the entry "1 2" passes and the next entry "1" fails against the same list.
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
    // Blocks of 5 bytes split the keywords, for example the 20 letters of SearchByDateOrdering, so
    // each row also tests tokens that cross block ends.
    const EchoOutcome got = runEcho(row.commands, row.answers, 5);
    EXPECT_EQ(got.calls, row.calls) << row.name;
    EXPECT_EQ(got.counts.run, row.run) << row.name;
    EXPECT_EQ(got.counts.passed, row.passed) << row.name;
  }
}

// Uses the real OrderMGMT in place of the echo component. The counts hold only if the search over
// the full 32-bit range leaves an empty result, even after AddOrder 1 2.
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
  // The variable replaces the default of 200 rounds. Text that atoi reads as 0 runs no round at
  // all.
  const int rounds = rounds_env != nullptr ? std::atoi(rounds_env) : 200;
  RandomText random(7);
  for (int round = 0; round < rounds; ++round) {
    const std::string commands = random.make(300);
    const std::string answers = random.make(200);
    // Computed once per round, outside the block loop, because the same expectation must hold for
    // every block size.
    const ReferenceRun want = referenceRun(commands, answers, true);
    for (size_t block : {size_t{1}, size_t{7}, size_t{64}, TokenReader::kDefaultBlockBytes}) {
      const EchoOutcome got = runEcho(commands, answers, block);
      ASSERT_EQ(got.calls, want.calls) << "round " << round << ", block " << block;
      ASSERT_EQ(got.counts.run, want.run) << "round " << round << ", block " << block;
      ASSERT_EQ(got.counts.passed, want.passed) << "round " << round << ", block " << block;
    }
  }
}

// Text shaped like a real case, one command a line, with what sends a
// command off the reader's fast lane sprinkled in: long white space, CRLF,
// signs, numbers of 15 to 17 digits and more, operands that are not numbers,
// words in command position, a keyword as an operand.
std::string caseLikeText(std::mt19937& rng, int commands) {
  // Gives a value from 0 to n - 1, so pick(8) == 0 holds about one time in eight. n must not be 0.
  const auto pick = [&rng](unsigned n) { return static_cast<unsigned>(rng() % n); };
  const auto number = [&]() {
    static constexpr const char* kOdd[] = {"-5",
                                           "+7",
                                           "-",
                                           "+",
                                           "12x",
                                           "x",
                                           "0000000000000042",
                                           "123456789012345",
                                           "1234567890123456",
                                           "12345678901234567",
                                           "-4294967297",
                                           "SearchByDate"};
    // The bound 12 is the length of kOdd; change both together, or new entries are never picked or
    // the index runs past the end.
    if (pick(8) == 0) return std::string(kOdd[pick(12)]);
    // The random shift of 0 to 31 bits spreads the lengths: no shift gives up to 4294967295, a
    // shift of 31 gives only 0 or 1.
    return std::to_string(rng() >> pick(32));
  };
  const auto gap = [&]() {
    static constexpr const char* kGaps[] = {"\r\n", "  ", "\t\n\n", "\r\n\n", "\v", "\n \n"};
    // Every gap holds at least one white space character, so neighbouring words never join into
    // one token. The bound 6 is the length of kGaps.
    return pick(6) == 0 ? std::string(kGaps[pick(6)]) : std::string(" ");
  };
  std::string out;
  for (int i = 0; i < commands; ++i) {
    // Neither word is a keyword, and both stand where a command is expected, so the reader must
    // skip them without losing its place.
    if (pick(40) == 0) out += (pick(2) == 0 ? "note:" : "AddOrderX") + gap();
    out += kKeywords[pick(5)];
    out += gap() + number() + gap() + number();
    out += pick(6) == 0 ? gap() : std::string("\n");
  }
  return out;
}

struct ReadCommand {
  Command command;
  std::vector<std::pair<std::string, uint64_t>> skipped;  // words before it, with their lines
  // Covers line and number as well as the operands, so a reading that gets the values right but
  // miscounts lines still fails.
  bool operator==(const ReadCommand& o) const {
    return command.keyword == o.command.keyword && command.first == o.command.first &&
           command.second == o.command.second && command.line == o.command.line &&
           command.number == o.command.number && skipped == o.skipped;
  }
};

// Reads the whole text into a list, passing kCheckOperands on to readCommand. Words skipped after
// the last command are not in the result, since only a completed command is stored.
template <bool kCheckOperands>
std::vector<ReadCommand> readCommands(const std::string& text, size_t block) {
  TokenReader reader(text, block);
  // Switched on before the first read so that lines are counted from the start of the text.
  reader.trackLines();
  std::vector<ReadCommand> out;
  Token token;
  Command command;
  ReadCommand read;
  const auto skipped = [&](const Token& t) {
    // Copies the word into a string of its own, because the list outlives the local reader.
    read.skipped.emplace_back(std::string(t.text()), reader.line());
  };
  while (readCommand<true, kCheckOperands>(reader, token, command, skipped)) {
    read.command = command;
    out.push_back(read);
    // Without this, words skipped before one command would be listed again under the next.
    read.skipped.clear();
  }
  return out;
}

// The lane takes commands whole when at least 128 bytes stand ahead; with
// blocks of one byte no block is that long, so every command is read token
// by token (what the reader's own tests hold to the reference).
TEST(Interpreter, TheLaneReadsWhatTheTokensRead) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 rng(20261218);
  for (int round = 0; round < 60; ++round) {
    const std::string text = caseLikeText(rng, 200);
    const auto want = readCommands<true>(text, 1);
    const auto want_unconverted = readCommands<false>(text, 1);
    // caseLikeText writes 200 commands, so this stops two nearly empty readings from passing as
    // equal.
    ASSERT_GT(want.size(), 150U);
    // 128 is the smallest block that can hold the bytes the lane needs, and 129 is just past it.
    for (size_t block :
         {size_t{128}, size_t{129}, size_t{200}, size_t{1000}, TokenReader::kDefaultBlockBytes}) {
      const std::string row = "round " + std::to_string(round) + ", block " + std::to_string(block);
      const auto got = readCommands<true>(text, block);
      // Must come before the loop, which indexes want by the size of got.
      ASSERT_EQ(got.size(), want.size()) << row;
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_TRUE(got[i] == want[i])
            << row << ", command " << i << " (line " << want[i].command.line << ")";
      }
      ASSERT_TRUE(readCommands<false>(text, block) == want_unconverted) << row;
    }
  }
}

TEST(Summary, PercentageIsWholeAndExactAtAnyScale) {
  struct Row {
    uint64_t passed;
    uint64_t run;
    uint64_t percent;
  };
  // The percentage is cut, not rounded: 2 of 3 gives 66, and 42949672 of 42949673 stays at 99, so
  // 100 appears only when every check passed.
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
  // The braces give run first and passed second, the reverse of percentPassed. With run at 0 there
  // is nothing to divide by, hence the n/a line.
  EXPECT_EQ(correctnessLine({3, 2}), "Correctness = 66%");
  EXPECT_EQ(correctnessLine({1, 1}), "Correctness = 100%");
  EXPECT_EQ(correctnessLine({4, 0}), "Correctness = 0%");
  EXPECT_EQ(correctnessLine({0, 0}), "Correctness = n/a (no checks were run)");
  EXPECT_EQ(timeLine(0.015), "total CPU time = 0.015");
  struct Row {
    double value;
    const char* text;
  };
  // Six significant digits with trailing zeros dropped: 1234567 becomes 1.23457e+06. Small values
  // switch to an exponent below 0.0001.
  const Row rows[] = {
      {2, "2"},           {0, "0"},           {0.015, "0.015"},         {1.5e-05, "1.5e-05"},
      {0.0001, "0.0001"}, {123456, "123456"}, {1234567, "1.23457e+06"}, {3.14159265, "3.14159"},
      {100, "100"}};
  for (const Row& row : rows) EXPECT_EQ(formatNumber(row.value), row.text) << row.text;
}

}  // namespace
