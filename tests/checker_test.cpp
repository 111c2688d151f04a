/*
 * Checks how search results are judged against answer text: compare takes the next entry from a
 * TokenReader and matches it with a result, and readEntry yields an entry's values and the line of
 * its ">". The reader carries the position in the text, so successive calls on one reader consume
 * successive entries. The expected vector is scratch space that a call refills. Small block sizes
 * split tokens across block edges, so the tests exercise the reader as well as the matching.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ordtest/core/answer_checker.h"

namespace {

using namespace ordtest;

using Values = std::vector<uint32_t>;

TEST(Compare, OneCheckAgainstTheNextEntry) {
  struct Row {
    const char* name;
    std::string answers;
    Values actual;
    bool passes;
    // What compare leaves in its output, checked on a mismatch too: "> 3 1 2 ;" against {1, 2, 3}
    // fails and still yields {3, 1, 2}.
    Values expected;
  };
  const Row rows[] = {
      {"empty entry matches empty result", "> ;", {}, true, {}},
      {"empty entry against values", "> ;", {1}, false, {}},
      {"same values in order", "> 1 2 3 ;", {1, 2, 3}, true, {1, 2, 3}},
      {"order matters", "> 3 1 2 ;", {1, 2, 3}, false, {3, 1, 2}},
      {"one value more", "> 1 2 3 ;", {1, 2}, false, {1, 2, 3}},
      {"one value fewer", "> 1 ;", {1, 2}, false, {1}},
      {"labels before the entry are skipped", "case 7 : > 5 ;", {5}, true, {5}},
      {"'>' inside an entry is the value 0", "> > 4 ;", {0, 4}, true, {0, 4}},
      {"no entry at all", "", {}, true, {}},
      {"no entry left, values expected", "words only", {9}, false, {}},
      {"entry cut by the end of the file", "> 8 9", {8, 9}, true, {8, 9}},
      {"'>' glued to a value is not a start", ">5 > 6 ;", {6}, true, {6}},
      {"values convert like atoi",
       "> -1 12ab x 4294967296 ;",
       {4294967295U, 12, 0, 0},
       true,
       {4294967295U, 12, 0, 0}},
      {"white space of every kind", "\t>\r\n7\v\f8 ;\n", {7, 8}, true, {7, 8}},
  };
  for (const Row& row : rows) {
    // With three-byte blocks a token such as 4294967296, ten bytes long, spans several blocks.
    TokenReader answers(row.answers, 3);
    Values expected = {99, 98};  // emptied by every call
    EXPECT_EQ(compare(answers, expected, row.actual), row.passes) << row.name;
    EXPECT_EQ(expected, row.expected) << row.name;
  }
}

// Runs one compare per actual list and returns the outcomes.
std::vector<bool> checks(const std::string& text, const std::vector<Values>& actuals) {
  // One reader serves the whole list, so a check starts where the one before it stopped.
  TokenReader answers(text, 2);
  Values expected;
  std::vector<bool> out;
  out.reserve(actuals.size());
  for (const Values& actual : actuals) out.push_back(compare(answers, expected, actual));
  return out;
}

TEST(Compare, SuccessiveChecksConsumeSuccessiveEntries) {
  struct Row {
    const char* name;
    std::string answers;
    std::vector<Values> actuals;
    std::vector<bool> outcomes;
  };
  const Row rows[] = {
      {"entries in turn", "> 1 ; > ; > 2 3 ;", {{1}, {}, {2, 3}}, {true, true, true}},
      {"after the last entry only empty results pass",
       "> 1 ;",
       {{1}, {1}, {}},
       {true, false, true}},
      // "1;" is a value, so the first entry runs on to the next ";" and takes
      // the next entry's ">" (as 0) and its values; every later check shifts.
      {"a value glued to ';' shifts later checks",
       "> 1; > 2 ; > 3 ;",
       {{1, 0, 2}, {3}, {}},
       {true, true, true}},
  };
  for (const Row& row : rows) EXPECT_EQ(checks(row.answers, row.actuals), row.outcomes) << row.name;
}

TEST(Compare, AnEntryOfAMillionValues) {
  std::string text = ">";
  Values actual;
  for (uint32_t i = 0; i < 1000000; ++i) {
    text += ' ' + std::to_string(i * 7);
    actual.push_back(i * 7);
  }
  text += " ;";
  TokenReader answers(text);
  Values expected;
  EXPECT_TRUE(compare(answers, expected, actual));
  // Only the last value differs, 6999994 for 6999993, so a comparison that stopped early would
  // miss it.
  actual.back() += 1;
  // The first reader is already past the only entry; reusing it would fail for lack of an entry,
  // not for the changed value.
  TokenReader again(text);
  EXPECT_FALSE(compare(again, expected, actual));
}

}  // namespace

namespace {

// Reads every entry with its values and the line of its ">".
std::vector<std::pair<Values, uint64_t>> entries(const std::string& text, size_t block) {
  TokenReader answers(text, block);
  answers.trackLines();
  std::vector<std::pair<Values, uint64_t>> out;
  Values expected;
  uint64_t line = 0;
  while (readEntry(answers, expected, &line)) out.emplace_back(expected, line);
  return out;
}

// An empty entry is read in place when 128 bytes stand ahead of it; with
// blocks of one byte none is, so each is read token by token.
TEST(ReadEntry, EmptyEntriesReadInPlaceAsTokenByToken) {
  // Near misses of the plain "> ;\n": in "> ;x" the entry does not end at ";x" and runs on into
  // the following text, and ">> ;" starts no entry. The draw below relies on there being 15
  // strings.
  static constexpr const char* kEntries[] = {
      "> ;\n",   "> ;\r\n", ">\n;\n",   ">\r\n;\n", ">  ;\n",    "> ;x\n", ">; > ;\n",   "> 5 ;\n",
      "> ; ;\n", "x > ;\n", ">\n\n;\n", "> ;;\n",   "\n\n> ;\n", ">> ;\n", "> -1 12 ;\n"};
  std::mt19937 rng(5);
  for (int round = 0; round < 40; ++round) {
    std::string text;
    for (int i = 0; i < 300; ++i) text += rng() % 3 == 0 ? kEntries[rng() % 15] : "> ;\n";
    const auto want = entries(text, 1);
    // Some pieces merge or hold no entry, so fewer than 300 is normal; the bound keeps two nearly
    // empty lists from passing as equal.
    ASSERT_GT(want.size(), 250U);
    // 131 is no multiple of the four-byte "> ;\n", so block edges fall at shifting places within
    // entries.
    for (size_t block : {size_t{128}, size_t{131}, size_t{4096}}) {
      EXPECT_EQ(entries(text, block), want) << "round " << round << ", block " << block;
    }
  }
}

}  // namespace
