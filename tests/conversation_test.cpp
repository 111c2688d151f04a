// The rules of a run's conversation with its server, alone: what a reply
// must be to be believed, and when each check is told to the observer.
#include "ordtest/run/conversation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ordtest::Command;
using ordtest::Conversation;
using ordtest::Keyword;

// Notes every check it is told of, as "<check line>:<search line>:<values>",
// and every time, as "<line>=<nanoseconds>"; a check passes with one value.
struct Notes final : ordtest::RunObserver {
  bool check(const Command& check, const Command& search,
             const std::vector<uint32_t>& result) override {
    seen.push_back(std::to_string(check.line) + ":" + std::to_string(search.line) + ":" +
                   std::to_string(result.size()));
    // The value returned here decides what counts.passed holds: an empty result fails, and so does
    // one with two values.
    return result.size() == 1;
  }
  void timed(const Command& command, uint64_t nanoseconds) override {
    times.push_back(std::to_string(command.line) + "=" + std::to_string(nanoseconds));
  }
  std::vector<std::string> seen;
  std::vector<std::string> times;
};

// Sets only the keyword and the line, the two fields these tests read back; the operands keep
// their defaults.
Command at(Keyword keyword, uint64_t line) {
  Command command;
  command.keyword = keyword;
  command.line = line;
  return command;
}

// The case the rows talk about: an add (1), a check before any search (2),
// a search (3), its check (4), a second search (5), its check (6).
void send(Conversation& talk) {
  EXPECT_TRUE(talk.add(at(Keyword::kAddOrder, 1)));
  EXPECT_FALSE(talk.add(at(Keyword::kCheckCorrectness, 2)));
  EXPECT_TRUE(talk.add(at(Keyword::kSearchByDate, 3)));
  EXPECT_FALSE(talk.add(at(Keyword::kCheckCorrectness, 4)));
  EXPECT_TRUE(talk.add(at(Keyword::kSearchByDateOrdering, 5)));
  EXPECT_FALSE(talk.add(at(Keyword::kCheckCorrectness, 6)));
  // A failed ASSERT leaves only this helper, not the test that called it. syncSent records that a
  // count was asked; without it a SYNCED reply is refused.
  ASSERT_TRUE(talk.syncDue());
  talk.syncSent();
}

// Follows one untimed conversation from sending to settled, looking at the observer's notes and
// the counters on the way.
TEST(Conversation, RepliesInOrderAnswerEveryCheck) {
  Notes notes;
  ordtest::CheckCounts counts;
  Conversation talk(&notes, counts, false);
  send(talk);
  // The check before any search reads an empty result at once.
  EXPECT_EQ(notes.seen, (std::vector<std::string>{"2:0:0"}));
  EXPECT_EQ(talk.sent(), 3U);
  EXPECT_FALSE(talk.settled());
  std::vector<uint32_t> one = {7};
  EXPECT_TRUE(talk.result(2, one)) << talk.why();
  std::vector<uint32_t> two = {8, 9};
  EXPECT_TRUE(talk.result(3, two)) << talk.why();
  EXPECT_TRUE(talk.synced(3)) << talk.why();
  EXPECT_TRUE(talk.settled());
  EXPECT_EQ(notes.seen, (std::vector<std::string>{"2:0:0", "4:3:1", "6:5:2"}));
  EXPECT_EQ(counts.run, 3U);
  // Of the result sizes 0, 1 and 2, only the size 1 passes in Notes, hence one pass in three
  // checks.
  EXPECT_EQ(counts.passed, 1U);
  // The latest command is kept after SYNCED, to name a failure after it.
  EXPECT_EQ(talk.commandAt(3).line, 5U);
  // Once SYNCED is accepted, the earlier commands are forgotten, and asking for one gives kNone.
  EXPECT_EQ(talk.commandAt(1).keyword, Keyword::kNone);
}

// Each row gets a fresh conversation with the same case sent, then feeds it replies until one is
// refused, and compares the reason given with the row's.
TEST(Conversation, RepliesThatBreakTheRules) {
  struct Row {
    const char* name;
    // Whether the conversation expects a time for each command; when false, even a correctly
    // numbered time is refused.
    bool timed;
    // The replies after the case is sent; the last one breaks a rule.
    std::vector<std::string> replies;
    const char* why;
  };
  // Replies are written as a kind and a command number; "times" adds how many commands the block
  // covers. So "times 1 4" claims commands 1 to 4 when only 3 were sent.
  const Row rows[] = {
      {"a result for a command that is not the search in flight",
       false,
       {"result 1"},
       "the server sent a search result for command 1, which is not the search in flight"},
      {"the second search's result first",
       false,
       {"result 3"},
       "the server sent a search result for command 3, which is not the search in flight"},
      {"a result twice",
       false,
       {"result 2", "result 2"},
       "the server sent a search result for command 2, which is not the search in flight"},
      {"SYNCED before the results",
       false,
       {"synced 3"},
       "the server said it carried out 3 commands before the result of command 2"},
      {"SYNCED twice",
       false,
       {"result 2", "result 3", "synced 3", "synced 3"},
       "the server said it carried out 3 commands, but no count was asked"},
      {"SYNCED for another count",
       false,
       {"result 2", "result 3", "synced 2"},
       "the server said it carried out 2 commands, not the 3 sent"},
      {"a time unasked",
       false,
       {"time 1"},
       "the server sent a time for command 1, not for the next one"},
      {"a time out of order",
       true,
       {"time 2"},
       "the server sent a time for command 2, not for the next one"},
      {"a time past the commands sent",
       true,
       {"time 1", "time 2", "time 3", "time 4"},
       "the server sent a time for command 4, not for the next one"},
      {"SYNCED with a command not timed",
       true,
       {"time 1", "result 2", "time 2", "result 3", "synced 3"},
       "the server did not time every command before 3"},
      {"a block of times unasked",
       false,
       {"times 1 3"},
       "the server sent a time for command 1, not for the next one"},
      {"a block that skips a command",
       true,
       {"times 1 1", "times 3 1"},
       "the server sent a time for command 3, not for the next one"},
      {"a block past the commands sent",
       true,
       {"result 2", "times 1 4"},
       "the server sent times for 4 commands from command 1, past the 3 sent"},
      {"SYNCED before the block",
       true,
       {"result 2", "result 3", "times 1 2", "synced 3"},
       "the server did not time every command before 3"},
  };
  for (const Row& row : rows) {
    Notes notes;
    ordtest::CheckCounts counts;
    Conversation talk(&notes, counts, row.timed);
    send(talk);
    std::string why;
    for (const std::string& reply : row.replies) {
      // Takes the first number, since stoul stops at the next space: "times 3 1" gives 3.
      const uint32_t n = static_cast<uint32_t>(std::stoul(reply.substr(reply.find(' ') + 1)));
      std::vector<uint32_t> values = {1};
      bool kept = true;
      if (reply.rfind("result", 0) == 0) kept = talk.result(n, values);
      // The space in "time " matters: without it, a "times" reply would match here too and be fed
      // as a single time first.
      if (reply.rfind("time ", 0) == 0) kept = talk.time(n, uint64_t{100} * n);
      if (reply.rfind("times", 0) == 0) {
        // The search from the right finds the last number, the block's length: 1 in "times 3 1".
        const size_t count = std::stoul(reply.substr(reply.rfind(' ') + 1));
        // Two words for each time, low and high; their value is of no interest here, only which
        // commands the block covers.
        const std::vector<uint32_t> words(2 * count, 100);
        kept = talk.times(n, words.data(), count);
      }
      if (reply.rfind("synced", 0) == 0) kept = talk.synced(n);
      if (!kept) {
        why = talk.why();
        break;
      }
    }
    // When no reply is refused, why stays empty and the row fails.
    EXPECT_EQ(why, row.why) << row.name;
  }
}

// Times arrive one by one here, mixed with the results. An add is timed as well as the searches,
// so three times are due before SYNCED.
TEST(Conversation, TimesComeInOrderToTheObserver) {
  Notes notes;
  ordtest::CheckCounts counts;
  Conversation talk(&notes, counts, true);
  send(talk);
  std::vector<uint32_t> values;
  EXPECT_TRUE(talk.time(1, 10)) << talk.why();
  EXPECT_TRUE(talk.time(2, 20)) << talk.why();
  EXPECT_TRUE(talk.result(2, values)) << talk.why();
  EXPECT_TRUE(talk.time(3, 30)) << talk.why();
  EXPECT_TRUE(talk.result(3, values)) << talk.why();
  EXPECT_TRUE(talk.synced(3)) << talk.why();
  EXPECT_EQ(notes.times, (std::vector<std::string>{"1=10", "3=20", "5=30"}));
  // The sum of the times accepted: 10 + 20 + 30.
  EXPECT_EQ(talk.timedNanoseconds(), 60U);
  EXPECT_TRUE(talk.settled());
}

// A server that times in blocks sends the block after the results of the
// searches in it, and before SYNCED; a time's high word counts.
TEST(Conversation, ABlockOfTimesAfterTheResults) {
  Notes notes;
  ordtest::CheckCounts counts;
  Conversation talk(&notes, counts, true);
  send(talk);
  std::vector<uint32_t> one = {7};
  EXPECT_TRUE(talk.result(2, one)) << talk.why();
  std::vector<uint32_t> two = {8, 9};
  EXPECT_TRUE(talk.result(3, two)) << talk.why();
  // The checks are told as soon as the results come, before any time or SYNCED has arrived.
  EXPECT_EQ(notes.seen, (std::vector<std::string>{"2:0:0", "4:3:1", "6:5:2"}));
  // Each time is a low word followed by a high word, so the last pair, 30 and 1, means 2^32 + 30 =
  // 4294967326 ns.
  const uint32_t words[] = {10, 0, 20, 0, 30, 1};
  EXPECT_TRUE(talk.times(1, words, 2)) << talk.why();
  // The first block covered commands 1 and 2, so the next one has to start at 3.
  EXPECT_EQ(talk.nextTime(), 3U);
  // Skips the four words of the two times already sent.
  EXPECT_TRUE(talk.times(3, words + 4, 1)) << talk.why();
  EXPECT_TRUE(talk.synced(3)) << talk.why();
  EXPECT_EQ(notes.times, (std::vector<std::string>{"1=10", "3=20", "5=4294967326"}));
  EXPECT_TRUE(talk.settled());
}

}  // namespace
