// A plain model of how ordtest reads and runs a test case, written the
// obvious way (whole strings, one token at a time) to check the real reader,
// interpreter and checker against. Shared by the tests and the fuzzers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline bool referenceIsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline std::vector<std::string> referenceTokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  bool in_token = false;
  for (const char c : text) {
    if (referenceIsSpace(c)) {
      if (in_token) tokens.push_back(current);
      current.clear();
      in_token = false;
    } else {
      current += c;
      in_token = true;
    }
  }
  if (in_token) tokens.push_back(current);
  return tokens;
}

// atoi with values taken modulo 2^32 (and negated modulo 2^32 after '-').
inline uint32_t referenceAtoi(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    i = 1;
  }
  uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = (value * 10 + static_cast<uint64_t>(text[i] - '0')) % (uint64_t{1} << 32);
  }
  const auto magnitude = static_cast<uint32_t>(value);
  return negative ? 0U - magnitude : magnitude;
}

struct ReferenceCall {
  std::string name;
  uint32_t first = 0;
  uint32_t second = 0;
  bool operator==(const ReferenceCall&) const = default;
};

struct ReferenceRun {
  std::vector<ReferenceCall> calls;  // every component call, in order
  uint64_t run = 0;
  uint64_t passed = 0;
};

// The searches of the model's component: empty lists, as OrderMGMT returns,
// or (echo) the operands themselves when first <= second, as EchoComponent in
// the tests returns.
inline std::vector<uint32_t> referenceSearch(bool echo, uint32_t first, uint32_t second) {
  if (echo && first <= second) return {first, second};
  return {};
}

inline ReferenceRun referenceRun(std::string_view case_text, std::string_view answer_text,
                                 bool echo) {
  const std::vector<std::string> words = referenceTokens(case_text);
  const std::vector<std::string> answers = referenceTokens(answer_text);
  size_t next_answer = 0;
  std::vector<uint32_t> result;
  ReferenceRun run;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word != "AddOrder" && word != "DeleteOrders" && word != "SearchByDate" &&
        word != "SearchByDateOrdering" && word != "CheckCorrectness") {
      continue;
    }
    if (i + 1 >= words.size()) break;  // the file ends after the keyword
    const uint32_t first = referenceAtoi(words[i + 1]);
    const uint32_t second = i + 2 < words.size() ? referenceAtoi(words[i + 2]) : first;
    i += 2;
    if (word == "CheckCorrectness") {
      std::vector<uint32_t> expected;
      while (next_answer < answers.size() && answers[next_answer] != ">") ++next_answer;
      if (next_answer < answers.size()) {
        ++next_answer;
        while (next_answer < answers.size() && answers[next_answer] != ";") {
          expected.push_back(referenceAtoi(answers[next_answer++]));
        }
        if (next_answer < answers.size()) ++next_answer;  // the ';'
      }
      ++run.run;
      if (expected == result) ++run.passed;
      continue;
    }
    run.calls.push_back({word, first, second});
    if (word == "SearchByDate" || word == "SearchByDateOrdering") {
      result = referenceSearch(echo, first, second);
    }
  }
  return run;
}
